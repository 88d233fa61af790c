// A fresh folder of one test's own under /tmp, removed with everything in
// it when the test is done.  Set KEEP_SANDBOX to keep it for a look after a
// failure.  Always /tmp, not $TMPDIR: the folder may become a sandbox root,
// which takes only a few characters.
#pragma once

#include <string>

class TempDir {
public:
    // The folder is /tmp/PREFIX-XXXXXX, its real path (no links on the way).
    explicit TempDir(const char* prefix = "updater-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& dir() const { return m_dir; }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    // Writes a file of `bytes` into the folder; its path.
    std::string put(const std::string& name, const std::string& bytes) const;
    // Removes the folder now; true when it and everything in it are gone.
    bool remove();

private:
    std::string m_dir;
};
