// An output file that appears whole or not at all.  The bytes go to an
// unnamed file in OUT's own folder (O_TMPFILE), flushed to the medium and
// then linked in place: whatever stops the program before, SIGKILL and a
// power cut included, nothing is left behind and OUT is as it was.  Where
// the file system has no unnamed files, they go to OUT.tmp-XXXXXX beside
// it, renamed over OUT at the end; a run that fails, or is stopped by
// SIGINT, SIGTERM or SIGHUP, removes that file (SIGKILL cannot be caught).
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

// A file a command reads while it writes OUT, and what it is to the user:
// {"maker.key", "the signing key"}.
typedef std::pair<std::string, std::string> ReadFile;

// Whether OUT may be put in place: nothing is there yet, or a regular file
// (or a link to one) that is none of `inputs` (judged by device and inode,
// so a hard link or a link to one of them counts as that file).  Putting a
// file in place renames over whatever OUT names: a device node or a FIFO
// would become a regular file, an input would be lost.  0, or -1 with
// *error ("cannot put the file in place as OUT: ...").
int output_check(const std::string& path, const std::vector<ReadFile>& inputs, std::string* error);

class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();  // removes the temporary file unless committed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file beside `path`, when output_check takes it
    // (without inputs: the command checks those).  0, or -1 with *error.  One
    // AtomicFile at a time may be open in a process (the signal handler
    // knows one temporary file).
    int open(const std::string& path, std::string* error);
    // 0, or -1 with *error.
    int write(const void* data, size_t size, std::string* error);
    int write(const std::string& bytes, std::string* error) { return write(bytes.data(), bytes.size(), error); }
    // Flushes, closes and puts the file in place as the path given to open.
    // 0, or -1 with *error (the temporary file is then gone).
    int commit(std::string* error);

    // A path the bytes written so far can be read back by, until commit.
    const std::string& temp_path() const { return m_temp; }

private:
    void discard();
    // discard(), then -1 with *error saying `what` and why (errno).
    int give_up(std::string* error, const std::string& what);
    int link_in_place();

    std::string m_path;
    std::string m_temp;     // the named temporary file, or /proc/self/fd/N of the unnamed one
    bool m_named = false;   // m_temp is a name in the folder, to remove
    int m_fd = -1;
};
