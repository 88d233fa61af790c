/*
 * Points descriptor 1 at a temporary file while the call runs, flushing stdio before each switch
 * so buffered text stays on its own side.
 */
#include "tests/common/capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/common/sandbox.h"

std::string capture_stdout(const std::function<void()>& call)
{
    char path[] = "/tmp/updater-stdout-XXXXXX";
    int fd = mkstemp(path);
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    call();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string out = read_file(path);
    unlink(path);
    return out;
}
