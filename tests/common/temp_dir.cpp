/*
 * Makes a uniquely named folder under /tmp and deletes it with its contents on destruction, unless
 * KEEP_SANDBOX is set in the environment.
 */
#include "tests/common/temp_dir.h"

#include "tests/common/sandbox.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

TempDir::TempDir(const char* prefix)
{
    std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr)
        throw std::runtime_error("cannot make " + templ);
    m_dir = std::filesystem::canonical(templ).string();
}

TempDir::~TempDir()
{
    if (getenv("KEEP_SANDBOX") == nullptr)
        remove();
}

bool TempDir::remove()
{
    if (m_dir.empty())
        return true;
    // The error_code overload reports failure without throwing; m_dir is then kept, so remove()
    // can be called again.
    std::error_code error;
    std::filesystem::remove_all(m_dir, error);
    if (error)
        return false;
    m_dir.clear();
    return true;
}

std::string TempDir::put(const std::string& name, const std::string& bytes) const
{
    write_file(path(name), bytes);
    return path(name);
}
