// pkgtool create: a package from module files.  Entries go in module order,
// whatever the order of the arguments, after the 40-byte header and its
// extension, which holds the package's manifest (firmware/package_info.h),
// signed when asked.  A rollback index, revoked keys or card files make the
// manifest format 2; without them it stays format 1, byte for byte.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <sodium.h>

#include "firmware/crypto.h"
#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "fixtures/module_compress.h"
#include "fixtures/package_bytes.h"
#include "firmware/package_verify.h"
#include "tools/common/atomic_file.h"
#include "tools/common/cli.h"
#include "tools/common/key_files.h"
#include "tools/common/module_args.h"
#include "tools/common/module_read.h"
#include "tools/common/package_check.h"
#include "tools/common/trust_view.h"
#include "fixtures/package_signing.h"
#include "platform/platform.h"
#include "tools/pkgtool/commands.h"
#include "updater/update_rules.h"

// Put before this command's messages and notes.
static const char WHO[] = "pkgtool create";
enum { ZSTD_LEVEL_MAX = 19 };  // beyond, zstd's levels take far longer for little

// The limits in the text come from the constants the checks use, in the order of the %d marks. The
// table at the end asks module_room, the same function open_module_file refuses by, so help and
// check cannot drift apart.
void pkgtool_create_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool create OUT MODULE=FILE[@VERSION] ... [--sign KEY]\n"
            "                      [--rollback-index N] [--revoke PUB ...]\n"
            "                      [--card-file FILE ...] [--compress[=MODULE,...]] [--level N]\n"
            "                      [--piece-size BYTES] [--base OLD.img [--thin]]\n\n"
            "Writes the package OUT: the header with the package's manifest (every\n"
            "entry's size, version and SHA-256, and empty signature slots), then one\n"
            "entry per module, in the order the updater takes them, whatever the order\n"
            "given.  --sign KEY fills the first slot with a signature of the Ed25519\n"
            "private key KEY (PEM); pkgtool sign adds more.\n\n"
            "  --rollback-index N  the package's rollback index, 0 to 4294967295 (0 when\n"
            "                      not given).  A device that trusts keys refuses a\n"
            "                      package whose index is below the highest one it\n"
            "                      completed; raise it with a release that mends a hole.\n"
            "  --revoke PUB        revokes the key (or keys) of the PEM public key file\n"
            "                      PUB, at most %d keys in all: a device that completes\n"
            "                      this package takes no signature of them from then on.\n"
            "                      A package may not revoke the key that signs it.\n"
            "  --card-file FILE    lists FILE (wfconf.ini, a waveform file) by its base\n"
            "                      name, as it lies in the update folder beside the\n"
            "                      package, with its size and SHA-256, at most %d files.\n"
            "                      A device that trusts keys runs the waveform step only\n"
            "                      on card files the package lists, and only when they\n"
            "                      match.\n"
            "  Without these the manifest has format 1, as ever; with any of them format\n"
            "  2, which updaters that know only format 1 refuse.\n\n"
            "--compress stores modules in pieces, each piece a zstd frame of its own, by\n"
            "default kn, logo and fs: the\n"
            "modules written after the restart of a two-stage update, by the updater of\n"
            "the new recovery system.  --compress=MODULE,... names the modules.  An\n"
            "updater that predates compressed modules passes over them (and in factory\n"
            "mode writes none of them); pkgtool says when a device running one would be\n"
            "left without a module.  A module that does not get smaller is stored as it\n"
            "is.  --level N: the zstd level, 1 to %d (%d by default: fast).  A table of\n"
            "the pieces' SHA-256 lets the updater keep every piece the device holds\n"
            "already and read from the card only the frames of the others.\n"
            "--piece-size BYTES: a power of two from 4096 to 262144 (262144 by default).\n"
            "--base OLD.img (the previous release's full package, as shipped) adds a\n"
            "plan: where a device holding OLD finds the bytes of each piece it does not\n"
            "hold in place, so it copies them instead of reading their frames.  --thin\n"
            "leaves out the frames such a device does not need, and of a piece it finds\n"
            "in part carries a partial frame: the 4 KiB blocks it has nowhere.  Those\n"
            "few frames are compressed at level %d unless --level says otherwise (for a\n"
            "400 MiB file system, 10 s instead of 1).  A device that lacks a piece then\n"
            "refuses the package, writing nothing.\n\n"
            "MODULE   boot hard oem rckn rcfs kn logo fs, each at most once\n"
            "VERSION  a decimal number from -2147483648 to 2147483647; 0 when left out.\n"
            "         The updater writes boot, hard, oem, rckn and rcfs only when the\n"
            "         version differs from the device's table (or in factory mode); a\n"
            "         blank device holds 0.  kn, logo and fs are written whatever their\n"
            "         version.  For a file name holding '@', give the version: the last\n"
            "         '@' starts it.\n\n"
            "Refused, with OUT left as it was: an unknown or repeated module, a bad\n"
            "VERSION or rollback index, a card file whose base name the device would\n"
            "not take, two of one base name or too many (status 2); a file that cannot\n"
            "be read, an empty one (the updater never writes a module of size 0: leave\n"
            "the module out) or one larger than its room on the device, more keys to\n"
            "revoke than a manifest holds, or the signing key among them, an OUT that\n"
            "is not a regular file or is one of the files given (status 1).\n\n"
            "room on the device, in bytes:\n",
            PACKAGE_MANIFEST_MAX_REVOKED, PACKAGE_MANIFEST_MAX_CARD_FILES, ZSTD_LEVEL_MAX,
            MODULE_COMPRESS_LEVEL, ZSTD_LEVEL_MAX);
    for (int m = 0; m < MODULE_COUNT; ++m)
        fprintf(out, "  %-5s %-21s %10u\n", g_modulePlaces[m].tag, g_modulePlaces[m].name,
                module_room(m));
}

// One slot per module, found by its number. parse_module_arg fills the argument's parts,
// choose_compressed sets `compress`, open_module_file sets `fd` and `size`, and
// compress_module_file replaces both with the stored form. An empty `arg` means the module was not
// given. Nothing closes `fd` by itself: pkgtool_create does at its end.
struct ModuleFile {
    std::string arg;  // as given, for messages
    std::string path;
    int32_t version = 0;
    bool versionGiven = false;
    // -1 until the file is open; the later steps skip a module by this value.
    int fd = -1;
    // Signed 32 bits, as the entry's size field is written.
    int32_t size = 0;  // the bytes of its entry's data: the frames entry's when compressed
    bool compress = false;
    std::string table;  // compressed: the data of its table entry, which goes first
};

// A tag of four characters has no terminator, so the length is looked for within the four bytes
// only.
static std::string tag_string(const char tag[4])
{
    return std::string(tag, strnlen(tag, 4));
}

// The tag of the module's entry (the frames entry, when compressed).
static std::string entry_tag(int module, const ModuleFile& f)
{
    char tag[4];
    if (!f.compress)
        return g_modulePlaces[module].tag;
    package_pieces_tag(module, tag);
    return tag_string(tag);
}

// A compressed module takes two entries: this one, with the piece table, and right after it the
// frames under entry_tag.
static std::string table_tag(int module)
{
    char tag[4];
    package_table_tag(module, tag);
    return tag_string(tag);
}

static std::string sha256_of_string(const std::string& bytes)
{
    Sha256 state;
    sha256_init(&state);
    sha256_update(&state, bytes.data(), bytes.size());
    unsigned char digest[SHA256_BYTES];
    sha256_final(&state, digest);
    // The raw digest bytes, which may hold zeros, so the length is passed along.
    return std::string((const char*)digest, sizeof digest);
}

// MODULE=FILE[@VERSION] into `files`, indexed by module.  "" or a complaint.
static std::string parse_module_arg(const std::string& arg, std::vector<ModuleFile>& files)
{
    // The first '=' ends the module's name; later ones belong to the file name.
    size_t equals = arg.find('=');
    if (equals == std::string::npos)
        return "'" + arg + "' is not MODULE=FILE[@VERSION]";
    std::string name = arg.substr(0, equals);
    int module = module_of_name(name);
    if (module < 0)
        return "unknown module '" + name + "' in '" + arg + "' (modules: " + module_names() + ")";
    ModuleFile& f = files[module];
    // The slot's `arg` doubles as the mark that the module was seen, so it is set before anything
    // else is parsed.
    if (!f.arg.empty())
        return "module " + name + " is given twice ('" + f.arg + "' and '" + arg + "')";
    f.arg = arg;
    f.path = arg.substr(equals + 1);
    size_t at = f.path.rfind('@');
    if (at != std::string::npos) {
        std::string version = f.path.substr(at + 1);
        if (parse_version(version, &f.version) != 0)
            return "bad version '" + version + "' in '" + arg +
                   "': a decimal number from -2147483648 to 2147483647 (a file name holding"
                   " '@' needs its @VERSION)";
        f.versionGiven = true;
        f.path.erase(at);
    }
    // Tested after the version is cut off, which also catches "boot=@3".
    if (f.path.empty())
        return "no file in '" + arg + "'";
    return "";
}

// Opens the module's file and checks it against the module's room.  "" or
// a complaint.
static std::string open_module_file(int module, ModuleFile& f)
{
    struct stat st;
    int notRegular;
    f.fd = open_regular_file(f.path.c_str(), &st, &notRegular);
    if (f.fd < 0 && notRegular)
        return "cannot read " + f.path + " (" + g_modulePlaces[module].tag +
               "): not a regular file";
    if (f.fd < 0)
        return "cannot read " + f.path + " (" + g_modulePlaces[module].tag + "): " + strerror(errno);
    // A size of 0 is refused here, and compress_module_file counts on that: mmap does not take a
    // length of 0.
    if (st.st_size == 0)
        return f.path + " (" + g_modulePlaces[module].tag +
               ") is empty: the updater never writes a module of size 0 (leave it out)";
    // Compared as 64 bits, before the size is narrowed to the entry's 32. After a complaint `fd`
    // stays open in the slot, and pkgtool_create closes it with the others.
    if ((uint64_t)st.st_size > module_room(module))
        return f.path + " (" + g_modulePlaces[module].tag + ", " + std::to_string(st.st_size) +
               " bytes) is larger than the " + g_modulePlaces[module].name + " room on the device (" +
               std::to_string(module_room(module)) + " bytes)";
    f.size = (int32_t)st.st_size;
    return "";
}

// Hands the f.size bytes of the module's file to `use` piece by piece.
// 0, or -1 with *error.
static int read_module(const ModuleFile& f,
                       const std::function<int(const char*, size_t, std::string*)>& use,
                       std::string* error)
{
    // Reads on from the descriptor's present position, so every pass needs the file at its first
    // byte; digest_module puts it back there for the next one.
    std::vector<char> buffer(1 << 20);
    int64_t left = f.size;
    while (left > 0) {
        // Never asks for more than is left: a file that grew since it was opened is cut at the
        // size already taken for its entry.
        size_t want = left < (int64_t)buffer.size() ? (size_t)left : buffer.size();
        ssize_t got = read(f.fd, buffer.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        // An end of file before f.size bytes is an error, since the manifest and the entry's head
        // both state that size.
        if (got <= 0) {
            *error = "cannot read " + f.path + ": " +
                     (got < 0 ? strerror(errno) : "it became shorter while being read");
            return -1;
        }
        // A failing `use` has set *error itself and ends the reading.
        if (use(buffer.data(), (size_t)got, error) != 0)
            return -1;
        left -= got;
    }
    return 0;
}

// Copies exactly f.size bytes of the module's file into the package.
static int copy_module(const ModuleFile& f, AtomicFile& out, std::string* error)
{
    // Does not seek: it relies on package_head having digested the same file and left it at its
    // start.
    return read_module(
        f, [&](const char* data, size_t n, std::string* e) { return out.write(data, n, e); }, error);
}

// SHA-256 of the module's file, which is left at its first byte again.
static int digest_module(const ModuleFile& f, std::string* sha256, std::string* error)
{
    Sha256 state;
    sha256_init(&state);
    if (read_module(f,
                    [&](const char* data, size_t n, std::string*) {
                        sha256_update(&state, data, n);
                        return 0;
                    },
                    error) != 0)
        return -1;
    unsigned char digest[SHA256_BYTES];
    sha256_final(&state, digest);
    sha256->assign((const char*)digest, sizeof digest);
    // Without this, copy_module would begin at the end of the file and report that it became
    // shorter.
    if (lseek(f.fd, 0, SEEK_SET) != 0) {
        *error = "cannot read " + f.path + " again: " + strerror(errno);
        return -1;
    }
    return 0;
}

// The header and the manifest of the package, signed with `key` when given.
static int package_head(const std::vector<ModuleFile>& files, const ManifestTrust& trust,
                        const KeyPair* key, std::string* head, std::string* error)
{
    // The items have to follow the order in which write_package writes the entries: by module, and
    // for a compressed one the table before the frames.
    std::vector<ManifestItem> items;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        const ModuleFile& f = files[m];
        if (f.fd < 0)
            continue;
        if (f.compress)
            items.push_back({table_tag(m), f.version, (int32_t)f.table.size(), sha256_of_string(f.table)});
        // For a compressed module, size and SHA-256 are those of the stored frames, not of the
        // module's own bytes, because `fd` and `size` stand for the scratch file by now.
        ManifestItem item = {entry_tag(m, f), f.version, f.size, ""};
        if (digest_module(f, &item.sha256, error) != 0)
            return -1;
        items.push_back(item);
    }
    *head = package_bytes({}, manifest_bytes(items, PACKAGE_DEFAULT_SLOTS, trust));
    // Signed last, when header and manifest are complete; 0 is the first signature slot.
    if (key != NULL)
        package_sign_in_memory(head, *key, 0);
    return 0;
}

// What reaches OUT is what the updater accepts, judged by the updater: a
// device without a key, and one trusting the signing key.
static int check_written(const std::string& path, const KeyPair* key, std::string* error)
{
    UpdatePackageInfoGetter reader;
    PackageCheck check;
    // -1 means that the check could not be carried out; a package that was checked and refused
    // comes back through check.accepted, with its first problem as the message.
    if (package_check(path, reader, &check, error) != 0)
        return -1;
    if (!check.accepted) {
        *error = "the package came out wrong: " +
                 (check.problems.empty() ? std::string("refused") : check.problems[0]);
        return -1;
    }
    // Notes do not stop the package: they tell what an updater that predates compressed modules
    // would do with it.
    for (const std::string& note : check.olderUpdaterNotes)
        fprintf(stderr, "%s: note: %s\n", WHO, note.c_str());
    // A device trusting the key checks all a keyless one checks, and the
    // signature besides.
    TrustedKeys keys;
    keys.count = 0;
    if (key != NULL) {
        keys.count = 1;
        memcpy(keys.key[0].key, key->pub, sizeof key->pub);
        key_id_of(key->pub, keys.key[0].id);
    }
    FILE* file = fopen(path.c_str(), "r");
    if (file == NULL) {
        *error = std::string("the package came out wrong: ") + strerror(errno);
        return -1;
    }
    PackageVerdict verdict;
    int rc = package_verify(file, keys, NULL, 0, NULL, &verdict);
    fclose(file);
    package_verdict_free(&verdict);
    if (rc < 0) {
        *error = "the package came out wrong: " + std::string(verdict.reason);
        return -1;
    }
    return 0;
}

// The modules --compress names ("" or "=LIST"): by default those written
// after the restart.  "" or a complaint.
static std::string choose_compressed(const CliArgs& args, std::vector<ModuleFile>& files)
{
    // A bare --compress is only a flag, so it has no entry in `values`; --compress=LIST has one.
    // Without either, no module is marked.
    if (args.values.count("--compress") == 0) {
        if (args.has("--compress"))
            for (int m = 0; m < MODULE_COUNT; ++m)
                files[m].compress = !ModuleInFirstStage(m);
        return "";
    }
    // The added comma ends the last name like the others: "kn,logo" becomes "kn,logo,", which
    // gives "kn" from 0 to 2 and "logo" from 3 to 7.
    std::string list = args.values.at("--compress") + ",";
    for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
        std::string name = list.substr(at, comma - at);
        int module = module_of_name(name);
        if (module < 0)
            return "unknown module '" + name + "' in --compress (modules: " + module_names() + ")";
        // Naming a module that was not given does no harm: its slot has no open file and is passed
        // over later.
        files[module].compress = true;
    }
    return "";
}

// The module's file compressed into a scratch file, which then stands for
// it: f.fd its stored form, f.size its length, with a plan against `base`
// when given.  One that does not get smaller is left as it is, with a note
// (never in a thin package).  0, or -1 with *error.
static int compress_module_file(int module, ModuleFile& f, const PiecesOptions& options,
                                const PieceBase* base, std::string* error)
{
    // tmpfile's file has no name to clean up; it goes away with its last descriptor.
    FILE* scratch = tmpfile();
    if (scratch == NULL) {
        *error = std::string("cannot make a scratch file to compress into: ") + strerror(errno);
        return -1;
    }
    // Mapping leaves the descriptor's position alone, so a module that ends up stored as it is can
    // still be read from its first byte.
    void* mapped = mmap(NULL, (size_t)f.size, PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (mapped == MAP_FAILED) {
        *error = "cannot read " + f.path + ": " + strerror(errno);
        fclose(scratch);
        return -1;
    }
    int64_t stored = 0;
    PiecesMade made;
    int rc = module_compress_pieces(
        (const unsigned char*)mapped, (size_t)f.size, options, base,
        [&](const char* data, size_t n, std::string* e) {
            // Counts the frames' bytes as they are written; the table goes into f.table and is
            // added when the sizes are compared.
            stored += (int64_t)n;
            if (fwrite(data, 1, n, scratch) == n)
                return 0;
            *e = std::string("cannot write the compressed ") + g_modulePlaces[module].tag + ": " +
                 strerror(errno);
            return -1;
        },
        &f.table, &made, error);
    munmap(mapped, (size_t)f.size);
    // The frames are read back through a descriptor, past stdio's buffer, so they must have left
    // it. A full disk may show only here.
    if (rc == 0 && fflush(scratch) != 0) {
        *error = "cannot compress " + f.path + ": " + strerror(errno);
        rc = -1;
    }
    bool thin = base != NULL && base->thin;
    // Pieces cost a table and one more entry head besides the frames, and all of it has to be
    // smaller than the file. With 5000 bytes, 4900 of frames and a table of 100 do not pay. A thin
    // package skips the test and keeps its pieces in any case.
    if (rc != 0 || (!thin && stored + (int64_t)f.table.size() + PACKAGE_ENTRY_HEAD_SIZE >= f.size)) {
        if (rc == 0)
            fprintf(stderr, "%s: note: %s does not get smaller as zstd (%lld bytes): stored as it is\n",
                    WHO, g_modulePlaces[module].tag, (long long)stored);
        fclose(scratch);
        // Back to a plain entry: entry_tag and package_head go by `compress`, and f.fd and f.size
        // have not been touched yet. rc is 0 for a module merely left as it is, -1 for a failure.
        f.compress = false;
        f.table.clear();
        return rc;
    }
    if (base != NULL)
        fprintf(stderr,
                "%s: note: %s: %u pieces; a device holding the base keeps %u, copies %u from its own"
                " places%s\n",
                WHO, g_modulePlaces[module].tag, made.pieces, made.kept, made.planned,
                thin ? (", and the package leaves out " + std::to_string(made.framesLeftOut) + " frames" +
                        (made.partial > 0 ? " and carries " + std::to_string(made.partial) +
                                                " partial frames (" + std::to_string(made.partialBytes) +
                                                " bytes of the module)"
                                          : std::string()))
                           .c_str()
                     : "");
    // From here on the slot describes the frames. The original's size has served for the mapping
    // and the comparison and is no longer needed.
    f.size = (int32_t)stored;
    close(f.fd);
    // The duplicate keeps the nameless file alive after fclose. It shares the position, which
    // writing left at the end, hence the seek to 0.
    f.fd = dup(fileno(scratch));
    fclose(scratch);
    if (f.fd < 0 || lseek(f.fd, 0, SEEK_SET) != 0) {
        *error = std::string("cannot read the compressed module back: ") + strerror(errno);
        return -1;
    }
    return 0;
}

// The base release's module `module` (--base OLD.img) into *bytes, and its
// version.  1, 0 when the base has no such module, or -1 with *error: a
// base that cannot be read, or is thin, or (for `thin`) whose module is not
// in pieces of `pieceLog`.
static int read_base_module(const std::string& path, int module, int pieceLog, bool thin, std::string* bytes,
                            int32_t* version, std::string* error)
{
    PackageModule found;
    int rc = package_module_find(path, module, &found, error);
    // package_module_find gives 0 for a module it found, so a positive result is the base without
    // this module, which is no error.
    if (rc != 0)
        return rc < 0 ? -1 : 0;
    if (found.thin) {
        *error = "the base " + path + " is a thin package: build against the full package that was shipped";
        return -1;
    }
    // Only a thin package insists on equal pieces. Any other may take a base stored in another
    // way, since the plan is made from the module's bytes. pieceLog 18 stands for 262144 bytes.
    if (thin && (found.method != PACKAGE_METHOD_PIECES || found.pieceLog != pieceLog)) {
        *error = "the base's " + std::string(g_modulePlaces[module].tag) +
                 " module is not in pieces of " + std::to_string(1 << pieceLog) +
                 " bytes: a thin package needs a base of the same pieces";
        return -1;
    }
    *version = found.version;
    bytes->clear();
    // The size is known, so the buffer grows once instead of being copied again and again while
    // the pieces arrive.
    bytes->reserve((size_t)found.size);
    // Turns the reader's 0 for success into this function's 1 for "found".
    return package_module_read(
               path, module,
               [&](const char* data, size_t n, std::string*) {
                   bytes->append(data, n);
                   return 0;
               },
               error) == 0
               ? 1
               : -1;
}

static int write_package(const std::string& outPath, const std::vector<ModuleFile>& files,
                         const ManifestTrust& trust, const KeyPair* key)
{
    std::string error, head;
    AtomicFile out;
    // The head comes first because it needs every module's digest; an input that cannot be read
    // fails here before the output is opened.
    if (package_head(files, trust, key, &head, &error) != 0 || out.open(outPath, &error) != 0 ||
        out.write(head, &error) != 0)
        return cli_failure(WHO, error);
    // The same walk and the same skips as in package_head; a difference would leave the manifest
    // describing other entries than those that follow.
    for (int m = 0; m < MODULE_COUNT; ++m) {
        const ModuleFile& f = files[m];
        if (f.fd < 0)
            continue;
        std::string tag = entry_tag(m, f);
        // Tags fill four bytes in the package, the short ones with zeros: "kn" becomes 'k', 'n',
        // 0, 0.
        tag.resize(4, '\0');
        std::string table;
        // The table's entry is complete, head and data, and is written in one piece before the
        // head of the frames. For a plain module it stays empty and adds nothing.
        if (f.compress) {
            table = table_tag(m);
            table.resize(4, '\0');
            table += le32_bytes(f.version) + le32_bytes((int32_t)f.table.size()) + f.table;
        }
        if (out.write(table + tag + le32_bytes(f.version) + le32_bytes(f.size), &error) != 0 ||
            copy_module(f, out, &error) != 0)
            return cli_failure(WHO, error);
    }

    // The check reads the temporary file, and the commit follows only when it passes, so a package
    // the updater would refuse does not take OUT's place.
    if (check_written(out.temp_path(), key, &error) != 0 || out.commit(&error) != 0)
        return cli_failure(WHO, error);
    return CLI_OK;
}

// --rollback-index's value: decimal digits only, 0 to 2^32 - 1.  0, or -1.
static int parse_rollback_index(const std::string& text, uint32_t* index)
{
    // The digit test keeps out signs and spaces, which strtoull would accept. Ten digits cannot
    // overflow 64 bits, so the range test is exact: 4294967295 passes, 4294967296 does not.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    unsigned long long value = strtoull(text.c_str(), NULL, 10);
    if (value > UINT32_MAX)
        return -1;
    *index = (uint32_t)value;
    return 0;
}

// The card files' names as the manifest will list them: their base names,
// each one the device's reader takes, none twice, not the package's own.
// "" or a complaint.
static std::string card_names_problem(const std::string& outPath, const std::vector<std::string>& paths)
{
    // Looks at names only and opens nothing, so a bad one is a usage error before any key or
    // module is read.
    if (paths.size() > PACKAGE_MANIFEST_MAX_CARD_FILES)
        return "a package lists at most " + std::to_string(PACKAGE_MANIFEST_MAX_CARD_FILES) +
               " card files, not " + std::to_string(paths.size());
    // Without a slash, rfind gives npos, and npos + 1 is 0: the whole path is the name.
    std::string outName = outPath.substr(outPath.rfind('/') + 1);
    for (size_t k = 0; k < paths.size(); ++k) {
        std::string name = paths[k].substr(paths[k].rfind('/') + 1);
        std::string problem = card_name_problem(name);
        if (!problem.empty())
            return "bad card file '" + paths[k] + "': " + problem;
        if (name == outName)
            return "the card file '" + paths[k] + "' has the package's own name";
        // Compares with the earlier paths only, so each pair is met once: "a/wfconf.ini" and
        // "b/wfconf.ini" clash although the files differ.
        for (size_t j = 0; j < k; ++j)
            if (paths[j].substr(paths[j].rfind('/') + 1) == name)
                return "two card files named " + name + " ('" + paths[j] + "' and '" + paths[k] +
                       "'): the update folder holds one";
    }
    return "";
}

// The key ids of every key in the --revoke files, each once, into `trust`;
// none of them the signing key's.  0, or -1 with *error.
static int revoked_ids(const std::vector<std::string>& paths, const KeyPair* key, ManifestTrust* trust,
                       std::string* error)
{
    // Filled only when the package is signed; the comparison below asks for `key` first and so
    // never reads it unset.
    unsigned char signer[PACKAGE_KEY_ID_SIZE];
    if (key != NULL)
        key_id_of(key->pub, signer);
    for (const std::string& path : paths) {
        TrustedKeys keys;
        // Starts empty for each file, so the loop below sees this file's keys only.
        keys.count = 0;
        if (read_public_keys(path, &keys, error) != 0)
            return -1;
        for (int k = 0; k < keys.count; ++k) {
            std::string id((const char*)keys.key[k].id, PACKAGE_KEY_ID_SIZE);
            char text[KEY_ID_TEXT_SIZE];
            if (key != NULL && memcmp(keys.key[k].id, signer, sizeof signer) == 0) {
                *error = std::string("a package may not revoke the key that signs it (key id ") +
                         key_id_text(signer, text) + ", in " + path + ")";
                return -1;
            }
            bool known = false;
            // Ids are compared, not files, so a key found in two files takes up one place in the
            // manifest.
            for (const std::string& r : trust->revoked)
                known = known || r == id;
            if (!known)
                trust->revoked.push_back(id);
        }
    }
    // Counted after all files are read and repeats are dropped: only distinct keys use up the
    // limit.
    if (trust->revoked.size() > PACKAGE_MANIFEST_MAX_REVOKED) {
        *error = "a package revokes at most " + std::to_string(PACKAGE_MANIFEST_MAX_REVOKED) +
                 " keys (as many as a device's record holds); the --revoke files hold " +
                 std::to_string(trust->revoked.size());
        return -1;
    }
    return 0;
}

// --compress stands in both lists, as a flag and as an option with a value; choose_compressed
// tells the two apart. OUT and at least one module make up the minimum of 2.
static const CliArgTable ARGUMENTS = {WHO, pkgtool_create_usage, {"--compress", "--thin"},
                                      {"--sign", "--rollback-index", "--compress", "--level", "--piece-size",
                                       "--base"}, 2,
                                      CLI_ANY, "no OUT and no module given", "no module given"};

// Goes from cheap checks to costly work: arguments, then keys, then the input files, then
// compression, and the output last. Wrong usage returns through cli_usage_error, a file or key
// that fails through cli_failure. Once the key has been read, each way out wipes its seed, so a
// new early return has to do the same.
int pkgtool_create(int argc, char** argv)
{
    CliArgs args;
    std::string error;
    // Taken out before the table's split, which keeps one value an option.
    std::vector<std::string> revokes, cardPaths;
    if (cli_take_values(&argc, argv, "--revoke", &revokes, &error) != 0 ||
        cli_take_values(&argc, argv, "--card-file", &cardPaths, &error) != 0)
        return cli_usage_error(WHO, pkgtool_create_usage, error);
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;

    ManifestTrust trust;
    if (args.values.count("--rollback-index") &&
        parse_rollback_index(args.values["--rollback-index"], &trust.rollbackIndex) != 0)
        return cli_usage_error(WHO, pkgtool_create_usage,
                               "bad rollback index '" + args.values["--rollback-index"] +
                                   "': a decimal number from 0 to 4294967295");
    std::string complaint = card_names_problem(args.positional[0], cardPaths);
    if (!complaint.empty())
        return cli_usage_error(WHO, pkgtool_create_usage, complaint);

    // libsodium has to be initialised before its functions are used, and the keys and digests
    // below need it.
    if (crypto_start() < 0)
        return cli_failure(WHO, "libsodium cannot start");
    KeyPair key;
    bool signing = args.values.count("--sign") > 0;
    if (signing && read_private_key(args.values["--sign"], &key, &error) != 0)
        return cli_failure(WHO, error);
    // `signing` decides whether the key is passed on at all; without --sign `key` was never filled
    // and must not be compared.
    if (revoked_ids(revokes, signing ? &key : NULL, &trust, &error) != 0) {
        sodium_memzero(key.seed, sizeof key.seed);
        return cli_failure(WHO, error);
    }

    std::vector<ModuleFile> files(MODULE_COUNT);
    // Position 0 is OUT, so the modules start at 1. parse_module_arg puts each in its module's
    // slot, which is what makes the order given irrelevant.
    for (size_t k = 1; k < args.positional.size(); ++k) {
        complaint = parse_module_arg(args.positional[k], files);
        if (!complaint.empty()) {
            sodium_memzero(key.seed, sizeof key.seed);
            return cli_usage_error(WHO, pkgtool_create_usage, complaint);
        }
    }
    // From here to the report below, each check runs only while `complaint` is empty, so the first
    // problem found is the one told.
    complaint = choose_compressed(args, files);
    // A thin package's frames are few and small: the highest level costs
    // seconds and brings it down by an eighth.
    int level = args.has("--thin") ? (int)ZSTD_LEVEL_MAX : MODULE_COMPRESS_LEVEL;
    if (complaint.empty() && args.values.count("--level") && !args.has("--compress") &&
        args.values.count("--compress") == 0)
        complaint = "--level is the level of --compress, which is not given";
    // parse_version serves as the decimal reader here and stores straight into `level`; the range
    // is looked at only when it succeeded.
    if (complaint.empty() && args.values.count("--level") &&
        (parse_version(args.values["--level"], &level) != 0 || level < 1 || level > ZSTD_LEVEL_MAX))
        complaint = "--level takes a zstd level from 1 to " + std::to_string(ZSTD_LEVEL_MAX) +
                    ", not '" + args.values["--level"] + "'";
    int pieceLog = MODULE_PIECE_LOG;
    if (complaint.empty() && args.values.count("--piece-size")) {
        int32_t bytes = 0;
        // 0 marks "no match", since the exponents tried start at PACKAGE_PIECE_LOG_MIN. 65536
        // matches 1 << 16 and gives 16; 5000 matches none and is refused.
        pieceLog = 0;
        if (parse_version(args.values["--piece-size"], &bytes) == 0)
            for (int log = PACKAGE_PIECE_LOG_MIN; log <= PACKAGE_PIECE_LOG_MAX; ++log)
                if (bytes == 1 << log)
                    pieceLog = log;
        if (pieceLog == 0)
            complaint = "--piece-size takes a power of two from 4096 to 262144, not '" +
                        args.values["--piece-size"] + "'";
        else if (!args.has("--compress") && args.values.count("--compress") == 0)
            complaint = "--piece-size is the piece size of --compress, which is not given";
    }
    if (complaint.empty() && args.values.count("--base") && !args.has("--compress") &&
        args.values.count("--compress") == 0)
        complaint = "--base plans the modules of --compress, which is not given";
    // Together with the check before it, this makes --thin depend on --base and --base on
    // --compress.
    if (complaint.empty() && args.has("--thin") && args.values.count("--base") == 0)
        complaint = "--thin leaves out what a device holding the base has: it needs --base OLD.img";
    if (!complaint.empty()) {
        sodium_memzero(key.seed, sizeof key.seed);
        return cli_usage_error(WHO, pkgtool_create_usage, complaint);
    }

    // Nothing OUT names is lost: no device node, no file the package is made of.
    std::vector<ReadFile> inputs;
    // Each path goes with a description of its part in the package. Only modules that were given
    // are listed.
    for (int m = 0; m < MODULE_COUNT; ++m)
        if (!files[m].arg.empty())
            inputs.push_back({files[m].path, std::string("the ") + g_modulePlaces[m].tag + " module's file"});
    if (signing)
        inputs.push_back({args.values["--sign"], "the signing key"});
    for (const std::string& path : revokes)
        inputs.push_back({path, "a key file to revoke"});
    for (const std::string& path : cardPaths)
        inputs.push_back({path, "a card file"});
    // Has to come before anything is opened for writing.
    if (output_check(args.positional[0], inputs, &error) != 0) {
        sodium_memzero(key.seed, sizeof key.seed);
        return cli_failure(WHO, error);
    }

    // Problems with module and card files are gathered instead of stopping at the first, so one
    // run reports them all; the flag then keeps the later loops and the writing from starting.
    int failed = 0;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        if (files[m].arg.empty())
            continue;
        complaint = open_module_file(m, files[m]);
        if (!complaint.empty()) {
            cli_failure(WHO, complaint);
            failed = 1;
        }
    }
    for (const std::string& path : cardPaths) {
        ManifestTrust::CardFile record;
        // The record is taken from the file as it is now; a card file changed afterwards no longer
        // matches the manifest.
        if (card_file_record(path, &record, &error) == 0) {
            trust.cardFiles.push_back(record);
        } else {
            cli_failure(WHO, error);
            failed = 1;
        }
    }
    for (int m = 0; m < MODULE_COUNT && !failed; ++m) {
        // The updater's own rule says whether version 0 against a blank
        // table means "never written".
        const ModuleFile& f = files[m];
        // Runs before compression, while f.size is still the module's own size. An explicit @0
        // gets no note, since it was chosen.
        if (f.fd >= 0 && !f.versionGiven &&
            ModuleDecide(m, 0, f.size, 0, 0) == DECISION_SKIP_SAME_VERSION)
            fprintf(stderr,
                    "%s: note: %s has no @VERSION and gets 0; outside factory mode a device"
                    " whose table holds 0 (a blank one) skips it\n",
                    WHO, g_modulePlaces[m].tag);
    }
    PiecesOptions pieces;
    pieces.level = level;
    pieces.pieceLog = pieceLog;
    bool thin = args.has("--thin");
    for (int m = 0; m < MODULE_COUNT && !failed; ++m) {
        if (files[m].fd < 0 || !files[m].compress)
            continue;
        std::string baseBytes;
        // Borrows its bytes from baseBytes, which lives for this turn of the loop and so outlasts
        // the compression.
        PieceBase base = {NULL, 0, 0, thin, (size_t)g_modulePlaces[m].chunk};
        int found = 0;
        if (args.values.count("--base"))
            found = read_base_module(args.values["--base"], m, pieceLog, thin, &baseBytes, &base.version, &error);
        // Set only after the base has been read, because filling the string can move its storage.
        base.bytes = (const unsigned char*)baseBytes.data();
        base.size = baseBytes.size();
        // A module the base does not have is compressed without a plan. It then gets no thin
        // treatment either, since compress_module_file takes that from the base, and its frames
        // are all there.
        if (found < 0 || compress_module_file(m, files[m], pieces, found > 0 ? &base : NULL, &error) != 0)
            failed = cli_failure(WHO, error);
    }
    // The only call that writes OUT, reached when no input failed. The key is still needed in it,
    // for signing and for the check, so the seed is wiped after it.
    status = failed ? CLI_FAILED : write_package(args.positional[0], files, trust, signing ? &key : NULL);
    sodium_memzero(key.seed, sizeof key.seed);
    // Covers all outcomes: plain files, the scratch files that replaced them, and those opened but
    // then refused.
    for (ModuleFile& f : files)
        if (f.fd >= 0)
            close(f.fd);
    return status;
}
