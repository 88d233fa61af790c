// pkgtool extract: one module's bytes, as the updater would copy them to the
// device (for a module given twice, the later entry's; a compressed one
// decompressed).
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/layout.h"
#include "tools/common/atomic_file.h"
#include "tools/common/cli.h"
#include "tools/common/module_args.h"
#include "tools/common/module_read.h"
#include "tools/pkgtool/commands.h"

// Finds one module in a package by its name and copies its bytes to a file or to standard output.
// pkgtool_extract settles the arguments, the module and the output path first, and only then
// starts reading. package_module_read passes the data to a callback, either write_stdout or a
// lambda that writes into an AtomicFile. Both callbacks report failure by a nonzero result with
// text in the error string, and that text is what cli_failure gets.
static const char WHO[] = "pkgtool extract";

void pkgtool_extract_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool extract PKG MODULE OUT\n\n"
            "Writes the bytes the updater would copy for MODULE (boot hard oem rckn rcfs\n"
            "kn logo fs) to OUT, or to standard output for OUT '-'.  For a module the\n"
            "package holds twice, that is the later entry; a compressed module comes out\n"
            "decompressed, its frame checked as the updater checks it.  OUT appears whole\n"
            "or not at all.  Exit status 1 when the package is damaged or does not hold\n"
            "MODULE, or when OUT is not a regular file or is PKG itself (OUT is left as\n"
            "it was).\n");
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped: if 4 of 10
// bytes are taken, the next call starts at data + 4 with size 6. A size of 0 writes nothing and
// succeeds.
static int write_stdout(const char* data, size_t size, std::string* error)
{
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        // A signal came before any byte was written, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 is a failure too, since looping on it might never end.
        if (n <= 0) {
            *error = std::string("cannot write to standard output: ") + strerror(errno);
            return -1;
        }
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

static const CliArgTable ARGUMENTS = {WHO, pkgtool_extract_usage, {}, {}, 3, 3, NULL,
                                      "PKG, MODULE and OUT are needed"};

int pkgtool_extract(int argc, char** argv)
{
    CliArgs args;
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    std::string error;
    const std::string& path = args.positional[0];
    const std::string& name = args.positional[1];
    const std::string& outPath = args.positional[2];
    int module = module_of_name(name);
    if (module < 0)
        return cli_usage_error(WHO, pkgtool_extract_usage,
                               "unknown module '" + name + "' (modules: " + module_names() + ")");

    PackageModule found;
    // Negative is a failure described in error; positive means the package was read but has no
    // such module, so the message is made here.
    int rc = package_module_find(path, module, &found, &error);
    if (rc < 0)
        return cli_failure(WHO, error);
    if (rc > 0)
        return cli_failure(WHO, path + " holds no " + name + " module");
    // This has to come before the output is opened, so that an OUT naming the package itself is
    // refused while nothing has been touched. '-' is not a path and skips it.
    if (outPath != "-" && output_check(outPath, {{path, "the package"}}, &error) != 0)
        return cli_failure(WHO, error);
    if (outPath == "-") {
        rc = package_module_read(path, module, write_stdout, &error);
    } else {
        AtomicFile out;
        rc = out.open(outPath, &error);
        if (rc == 0)
            rc = package_module_read(
                path, module,
                [&](const char* data, size_t size, std::string* e) { return out.write(data, size, e); },
                &error);
        // Reached only when the whole module was read and written; after an earlier failure the
        // file goes out of scope uncommitted.
        if (rc == 0)
            rc = out.commit(&error);
    }
    if (rc != 0)
        return cli_failure(WHO, error);
    return CLI_OK;
}
