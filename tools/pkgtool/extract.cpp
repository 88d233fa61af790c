// pkgtool extract: one module's bytes, as the updater would copy them to the
// device (for a module given twice, the later entry's; a compressed one
// decompressed).
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/layout.h"
#include "firmware/manifest.h"
#include "firmware/module_source.h"
#include "fixtures/stdout_capture.h"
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
            "package holds twice, that is the later entry; a compressed module comes out\n"
            "decompressed, its frame checked as the updater checks it.  OUT appears whole\n"
            "or not at all.  Exit status 1 when the package is damaged or does not hold\n"
            "MODULE, or when OUT is not a regular file or is PKG itself (OUT is left as\n"
            "it was).\n");
}

// Sends the module's bytes to `sink` as the updater's writer takes them
// from its source: a compressed module decompressed, with the device's own
// checks of its frame.
template <typename Sink>
static int copy_module(FILE* package, int64_t offset, const UpdatePackageInfoGetter::Stored& stored,
                       int64_t size, Sink sink, std::string* error)
{
    if (fseeko(package, (off_t)offset, SEEK_SET) != 0) {
        *error = strerror(errno);
        return -1;
    }
    // The tool reads the package as it is: pkgtool verify proves it.
    ModuleOrigin origin = {stored.method, stored.size, stored_proof_unchecked()};
    ModuleSource source(origin, package, (int)size);
    // A proof block at a time: the source hands each out where it lies.
    const int64_t piece = PROOF_BLOCK;
    int rc = 0;
    while (size > 0 && rc == 0) {
        size_t want = size < piece ? (size_t)size : (size_t)piece;
        int read = 0;
        unsigned char* bytes = nullptr;
        // The source says on standard output why a frame fails.
        std::string said = stdout_captured([&] { read = source.Take(want, &bytes); });
        if (read < 0) {
            *error = read == SOURCE_DAMAGED ? last_line(said)
                     : read == SOURCE_NO_MEMORY ? "no memory to read the module"
                                                : "the package ends inside the module";
            rc = -1;
        } else if (sink((const char*)bytes, want, error) != 0) {
            rc = -1;
        }
        size -= (int64_t)want;
    }
    return rc;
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
    const UpdatePackageInfoGetter::Stored& stored = reader.GetStored(module);
    // A module the package does not carry keeps the record's zero offset.
    if (record.offset == 0)
        return cli_failure(WHO, path + " holds no " + name + " module");

    if (outPath != "-" && output_check(outPath, {{path, "the package"}}, &error) != 0)
        return cli_failure(WHO, error);
    FILE* package = open_package_file(path, &error);
    if (package == NULL)
        return cli_failure(WHO, error);
    int rc;
    if (outPath == "-") {
        rc = copy_module(package, record.offset, stored, record.size, write_stdout, &error);
    } else {
        AtomicFile out;
        rc = out.open(outPath, &error);
        if (rc == 0)
            rc = copy_module(
                package, record.offset, stored, record.size,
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
