// Test fixtures: a sandbox device in a fresh temporary folder, the built
// updater run in it, and small file helpers.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures/sandbox_device.h"
#include "tests/common/temp_dir.h"

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// `length` bytes of the file at `offset` (fewer at its end).
std::string read_range(const std::string& path, uint64_t offset, size_t length);
void write_range(const std::string& path, uint64_t offset, const std::string& bytes);
bool file_exists(const std::string& path);

// Runs a program with arguments, its output captured, standard input,
// output and error its only descriptors; `env` entries (NAME=VALUE) are
// added to this process's environment.  `program` is the
// file run when argv[0] is only the name the program should see.
// The environment entry that turns LeakSanitizer off, the rest of
// ASAN_OPTIONS kept: it stops the process with ptrace at exit, which fails
// in a process already traced (strace, devsim's card count; sanitizer
// builds only).
std::string asan_options_without_leak_check();

RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}, const std::string& input = "",
                      const std::string& program = "");

// run_program of `program` with `args` after it.
RunResult run_tool(const char* program, const std::vector<std::string>& args);

// The banner's build date and time replaced by fixed text, so output can be
// compared byte for byte: "Jun  8 2011" -> "DATE", "04:03:07" -> "TIME".
std::string scrub_build_stamp(const std::string& text);

// A sandbox for the panel alone: a small eMMC, the panel as given.
inline SandboxOptions small_device(int width = 600, int height = 800, int bitsPerPixel = 16)
{
    SandboxOptions o;
    o.blocks = 8192;  // the eMMC plays no part here
    o.panelWidth = width;
    o.panelHeight = height;
    o.bitsPerPixel = bitsPerPixel;
    return o;
}

// A sandbox whose eMMC has `blocks` blocks, the rest as by default.
inline SandboxOptions emmc_of(uint32_t blocks)
{
    SandboxOptions o;
    o.blocks = blocks;
    return o;
}

class Sandbox {
public:
    explicit Sandbox(const SandboxOptions& options = SandboxOptions());
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return m_root; }
    std::string path(const std::string& rel) const { return m_root + "/" + rel; }
    std::string read(const std::string& rel) const { return read_file(path(rel)); }
    void write(const std::string& rel, const std::string& bytes) const;

    // Runs build/updater with UPDATER_ROOT set to this sandbox; argv[0] is
    // "updater".
    RunResult run_updater(const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) const;

    // Makes this process use the sandbox as its platform root (for
    // in-process tests); the destructor puts the environment back.
    void enter();

private:
    TempDir m_dir;
    std::string m_root;
    bool m_entered = false;
    std::string m_savedPath;
};

// The updater's argv[0] in every test run.
extern const char* const kUpdaterName;
