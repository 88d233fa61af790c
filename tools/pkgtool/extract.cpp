// pkgtool extract: one module's bytes, as the updater would copy them to the
// device (for a module given twice, the later entry's).
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/layout.h"
#include "tools/common/atomic_file.h"
#include "tools/common/cli.h"
#include "tools/common/module_args.h"
#include "tools/common/package_check.h"
#include "tools/pkgtool/commands.h"

static const char WHO[] = "pkgtool extract";

void pkgtool_extract_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool extract PKG MODULE OUT\n\n"
            "Writes the bytes the updater would copy for MODULE (boot hard oem rckn rcfs\n"
            "kn logo fs) to OUT, or to standard output for OUT '-'.  For a module the\n"
            "package holds twice, that is the later entry.  OUT appears whole or not at\n"
            "all.  Exit status 1 when the package is damaged or does not hold MODULE.\n");
}

// Sends `size` bytes of `package` from `offset` to `sink`.
template <typename Sink>
static int copy_range(FILE* package, int64_t offset, int64_t size, Sink sink, std::string* error)
{
    if (fseeko(package, (off_t)offset, SEEK_SET) != 0) {
        *error = strerror(errno);
        return -1;
    }
    std::vector<char> buffer(1 << 20);
    while (size > 0) {
        size_t want = size < (int64_t)buffer.size() ? (size_t)size : buffer.size();
        size_t got = fread(buffer.data(), 1, want, package);
        if (got == 0) {
            *error = "the package ends inside the module";
            return -1;
        }
        if (sink(buffer.data(), got, error) != 0)
            return -1;
        size -= (int64_t)got;
    }
    return 0;
}

static int write_stdout(const char* data, size_t size, std::string* error)
{
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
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

    UpdatePackageInfoGetter reader;
    PackageCheck check;
    if (package_check(path, reader, &check, &error) != 0)
        return cli_failure(WHO, error);
    if (check.readResult < 0)
        return cli_failure(WHO, path + " is damaged: " + check.problems[0]);
    const UpdatePackageInfoGetter::Package& record = reader.GetPackage(module);
    // A module the package does not carry keeps the record's zero offset.
    if (record.offset == 0)
        return cli_failure(WHO, path + " holds no " + name + " module");

    FILE* package = open_package_file(path, &error);
    if (package == NULL)
        return cli_failure(WHO, error);
    int rc;
    if (outPath == "-") {
        rc = copy_range(package, record.offset, record.size, write_stdout, &error);
    } else {
        AtomicFile out;
        rc = out.open(outPath, &error);
        if (rc == 0)
            rc = copy_range(
                package, record.offset, record.size,
                [&](const char* data, size_t size, std::string* e) { return out.write(data, size, e); },
                &error);
        if (rc == 0)
            rc = out.commit(&error);
    }
    fclose(package);
    if (rc != 0)
        return cli_failure(WHO, error);
    return CLI_OK;
}
