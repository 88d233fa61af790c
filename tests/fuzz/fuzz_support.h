// What the fuzz targets share: a broken promise stops the run with a message
// (libFuzzer then keeps the input), and standard output goes to memory so a
// target can read what the code printed without touching a file.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define FUZZ_CHECK(condition, what)                                                       \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, what); \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

// Standard output of one call, as bytes.  glibc's stdout is an ordinary
// variable, so pointing it at a memory stream catches every printf without a
// system call.  Output beyond the buffer is dropped; `complete` says whether
// any was.
class StdoutToMemory {
public:
    StdoutToMemory()
    {
        fflush(stdout);
        m_saved = stdout;
        m_stream = fmemopen(s_buffer, sizeof s_buffer, "w");
        if (m_stream != NULL)
            stdout = m_stream;
    }
    ~StdoutToMemory() { Finish(); }

    // Ends the capture and gives what was printed.
    const std::string& Finish()
    {
        if (m_stream != NULL) {
            fflush(m_stream);
            long length = ftell(m_stream);
            fclose(m_stream);
            m_stream = NULL;
            stdout = m_saved;
            m_text.assign(s_buffer, length > 0 ? (size_t)length : 0);
            m_complete = (size_t)length < sizeof s_buffer - 1;
        }
        return m_text;
    }
    bool complete() const { return m_complete; }

private:
    static char s_buffer[1 << 20];
    FILE* m_saved;
    FILE* m_stream;
    std::string m_text;
    bool m_complete = false;
};

inline char StdoutToMemory::s_buffer[1 << 20];

// Lines of `text` that start with `prefix`.
inline int CountLinesStarting(const std::string& text, const char* prefix)
{
    int count = 0;
    size_t length = strlen(prefix);
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, length, prefix) == 0)
            ++count;
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return count;
}

inline bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
