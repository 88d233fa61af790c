/*
 * Runs a call with descriptor 1 pointed at a temporary file, then restores it and returns what was
 * written; a helper picks the last filled line from such text.
 */
#include "tools/common/stdout_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

std::string stdout_captured(const std::function<void()>& call)
{
    // Text already buffered belongs to the old output and must leave before the switch.
    fflush(stdout);
    FILE* sink = tmpfile();
    int saved = dup(STDOUT_FILENO);
    if (sink == NULL || saved < 0) {
        // Nowhere to put it: better lost than mixed into the tool's output.
        int null = open("/dev/null", O_WRONLY);
        if (saved >= 0 && null >= 0)
            dup2(null, STDOUT_FILENO);
        call();
        fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
        if (null >= 0)
            close(null);
        if (sink != NULL)
            fclose(sink);
        return "";
    }
    dup2(fileno(sink), STDOUT_FILENO);
    call();
    // Flushed before the restore, or the call's last lines would go to the real output.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string text;
    rewind(sink);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, sink)) > 0)
        text.append(buf, n);
    fclose(sink);
    return text;
}

std::string last_line(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n')
        --end;
    // For "a\nb\n" end is 3, the search finds 1, and "b" is returned.
    size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    start = (start == std::string::npos) ? 0 : start + 1;
    return end > start ? text.substr(start, end - start) : "";
}
