// An output file that appears whole or not at all: the bytes go to
// OUT.tmp-XXXXXX in OUT's own folder, are flushed to the medium and then
// renamed over OUT.  A run that fails, or is stopped by SIGINT, SIGTERM or
// SIGHUP, removes the temporary file and leaves OUT as it was.
#pragma once

#include <stddef.h>

#include <string>

class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();  // removes the temporary file unless committed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file beside `path`.  0, or -1 with *error.  One
    // AtomicFile at a time may be open in a process (the signal handler
    // knows one temporary file).
    int open(const std::string& path, std::string* error);
    // 0, or -1 with *error.
    int write(const void* data, size_t size, std::string* error);
    int write(const std::string& bytes, std::string* error) { return write(bytes.data(), bytes.size(), error); }
    // Flushes, closes and renames the file over the path given to open.
    // 0, or -1 with *error (the temporary file is then gone).
    int commit(std::string* error);

    const std::string& temp_path() const { return m_temp; }

private:
    void discard();

    std::string m_path;
    std::string m_temp;
    int m_fd = -1;
};
