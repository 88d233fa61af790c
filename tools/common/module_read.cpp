#include "tools/common/module_read.h"

#include <errno.h>
#include <string.h>

#include "firmware/manifest.h"
#include "firmware/module_source.h"
#include "firmware/package_verify.h"
#include "fixtures/stdout_capture.h"
#include "tools/common/package_check.h"

// The reader's records of the package, its piece tables proven with a
// verdict of a device without a key.  0, 1 (no such module), or -1.
static int open_module(const std::string& path, int moduleKind, UpdatePackageInfoGetter& reader,
                       PackageVerdict* verdict, bool* verdictTaken, std::string* error)
{
    PackageCheck check;
    *verdictTaken = false;
    if (package_check(path, reader, &check, error) != 0)
        return -1;
    if (check.readResult < 0) {
        *error = path + " is damaged: " + check.problems[0];
        return -1;
    }
    if (reader.GetPackage(moduleKind).offset == 0)
        return 1;  // a module the package does not carry keeps the zero offset
    if (reader.GetStored(moduleKind).method != PACKAGE_METHOD_PIECES)
        return 0;
    FILE* file = open_package_file(path, error);
    if (file == NULL)
        return -1;
    TrustedKeys none;
    none.count = 0;
    int rc = package_verify(file, none, NULL, 0, NULL, verdict);
    fclose(file);
    *verdictTaken = true;
    if (rc < 0 || !verdict->pieces.present[moduleKind]) {
        *error = path + " is damaged: " + (rc < 0 ? verdict->reason : "its module in pieces has no table");
        return -1;
    }
    return 0;
}

int package_module_find(const std::string& path, int moduleKind, PackageModule* module, std::string* error)
{
    UpdatePackageInfoGetter reader;
    PackageVerdict verdict;
    bool taken;
    int rc = open_module(path, moduleKind, reader, &verdict, &taken, error);
    if (rc == 0) {
        module->version = reader.GetPackage(moduleKind).version;
        module->size = reader.GetPackage(moduleKind).size;
        module->method = reader.GetStored(moduleKind).method;
        if (taken) {
            module->pieceLog = (int)verdict.pieces.table[moduleKind].pieceLog;
            module->thin = (verdict.pieces.table[moduleKind].flags & PACKAGE_TABLE_THIN) != 0;
        }
    }
    if (taken)
        package_verdict_free(&verdict);
    return rc;
}

int package_module_read(const std::string& path, int moduleKind,
                        const std::function<int(const char*, size_t, std::string*)>& sink, std::string* error)
{
    UpdatePackageInfoGetter reader;
    PackageVerdict verdict;
    bool taken;
    int rc = open_module(path, moduleKind, reader, &verdict, &taken, error);
    if (rc != 0) {
        if (taken)
            package_verdict_free(&verdict);
        if (rc > 0)
            *error = path + " holds no " + g_modulePlaces[moduleKind].tag + " module";
        return -1;
    }
    FILE* package = open_package_file(path, error);
    const UpdatePackageInfoGetter::Package& record = reader.GetPackage(moduleKind);
    const UpdatePackageInfoGetter::Stored& stored = reader.GetStored(moduleKind);
    rc = package == NULL ? -1 : 0;
    if (rc == 0 && fseeko(package, (off_t)record.offset, SEEK_SET) != 0) {
        *error = strerror(errno);
        rc = -1;
    }
    // The tool reads the package as it is (pkgtool verify proves it); a
    // module in pieces by its table, with no device: every frame from the
    // package.
    ModuleOrigin origin = {stored.method, stored.size, stored_proof_unchecked(),
                           taken ? &verdict.pieces.table[moduleKind] : NULL, "", -1};
    ModuleSource* source = rc == 0 ? new ModuleSource(origin, package, record.size) : NULL;
    // A proof block at a time: the source hands each out where it lies.
    for (int64_t size = record.size; size > 0 && rc == 0;) {
        size_t want = size < PROOF_BLOCK ? (size_t)size : (size_t)PROOF_BLOCK;
        int read = 0;
        unsigned char* bytes = nullptr;
        // The source says on standard output why a frame fails.
        std::string said = stdout_captured([&] { read = source->Take(want, &bytes); });
        if (read < 0) {
            *error = read == SOURCE_DAMAGED      ? last_line(said)
                     : read == SOURCE_NO_MEMORY ? "no memory to read the module"
                     : read == SOURCE_CHANGED   ? (said.empty() ? "a frame is not the one its piece table lists"
                                                                : last_line(said))
                                                : "the package ends inside the module";
            rc = -1;
        } else if (sink((const char*)bytes, want, error) != 0) {
            rc = -1;
        }
        size -= (int64_t)want;
    }
    delete source;
    if (package != NULL)
        fclose(package);
    if (taken)
        package_verdict_free(&verdict);
    return rc;
}
