// The update package and its reader.
//
// File layout (integers signed 32-bit little-endian, positions from byte 0):
//   0       36  header bytes not examined
//   36       4  extension length E
//   40       E  header extension, passed over
//   40 + E      index: entries back to back up to the end of the file
// Entry:
//   0  4  module tag ("boot", "hard", "oem", "rckn", "rcfs", "kn", "logo", "fs")
//   4  4  version
//   8  4  size S
//   12 S  module data
// An entry's offset is the position of its first data byte.
//
// Compressed modules.  A module may be stored as one zstd frame, in an entry
// of its own kind: its tag is 'z' followed by the first three letters of the
// module's ("zboo", "zhar", "zoem", "zrck", "zrcf", "zkn", "zlog", "zfs"),
// which begins like no module's tag, so a reader that knows nothing of
// compression (it matches a module by the first bytes of its tag) passes
// over the entry by its size, as over any entry it does not know.  The
// entry's size S is the size of its stored data, which begins with a head:
//   0      4  method, 1: zstd (PACKAGE_METHOD_ZSTD)
//   4      4  the module's size M, the bytes written to the device
//   8  S - 8  one zstd frame with a content checksum, decompressing to
//             exactly M bytes, with a window of at most
//             PACKAGE_ZSTD_WINDOW_MAX bytes, and nothing after it
// A package may carry compressed modules with or without a manifest.  A
// manifest lists a compressed entry like any other, with its stored size S
// and the SHA-256 of its S stored bytes, so the check reads and digests the
// stored bytes only, and its format stays 1 (or 2): a device whose updater
// predates compression takes the package, writes the modules stored as they
// are and passes over the compressed ones.
//
// Modules in pieces (what pkgtool create --compress makes).  A module is cut
// into pieces of one size, 2^L bytes (L from PACKAGE_PIECE_LOG_MIN to
// PACKAGE_PIECE_LOG_MAX: 4 KiB to 256 KiB), counted from the module's first
// byte (not from any position on the device); the last piece is what
// remains.  Each piece is stored as a zstd frame of its own, so the updater
// reads from the card only the frames of pieces the device does not hold.
// Such a module takes two entries, the table first:
//   table entry, tag 't' and the module's first letters ("tfs", "tkn"):
//     0   4  the module's size M
//     4   4  L
//     8   4  piece count P = ceil(M / 2^L), 1 or more
//    12   4  the size S of the frames entry's data
//    16   4  plan extent count X, 0 to PACKAGE_PLAN_EXTENTS_MAX (0: no plan)
//    20   4  base version: the version of the module the plan was made
//            against (pkgtool create --base); 0 without a plan
//    24   4  flags: 1 (PACKAGE_TABLE_THIN) the frames of the pieces the
//            plan covers, and of those a device holding the base keeps,
//            are left out; 2 (PACKAGE_TABLE_BACKWARD) the module is written
//            from its end, 256 KiB at a time, so that a plan whose sources
//            lie before their pieces (a file system laid out anew after a
//            file that grew) finds them unwritten (a device that copies
//            no piece on itself writes it forwards all the same); no other
//            bit is set
//    28   4  zero
//    32  68P one record per piece, in module order:
//              0  4  its frame's size F, 1 to PACKAGE_PIECE_FRAME_MAX; 0
//                    (a thin package only) a frame left out
//              4 32  SHA-256 of the frame's F bytes (proves bytes read
//                    from the card); zero for a frame left out
//             36 32  SHA-256 of the piece's module bytes (proves bytes the
//                    device already holds)
//   then, with a plan, where a device holding the base finds the bytes of a
//   piece it does not hold in place:
//          4P   per piece, its extent count (0: none; the extents of a
//               piece cover it in order, without a gap)
//          40X  the extents, piece by piece:
//                 0  4  where its bytes lie, from the place's first byte
//                       (never bytes that are all zeros: a device takes
//                       such a source for none)
//                       (0xffffffff: zeros, read from nowhere;
//                       0xfffffffe, a thin package only: the next bytes
//                       of the piece's own frame)
//                 4  4  its length, 1 to 2^L
//                 8 32  SHA-256 of its bytes (zero for zeros and for
//                       bytes of the frame): a copy is proven source by
//                       source
//          A piece whose extents take bytes of its frame (the blocks a
//          device holding the base has nowhere) has a frame that
//          decompresses to exactly the sum of those extents' lengths,
//          taken in order: its frame is partial, smaller than the piece,
//          and the piece is gathered from the device, zeros and those
//          bytes, then proven whole against its piece's SHA-256.
//   frames entry, tag 'p' and the module's first letters ("pfs", "pkn"):
//     0   4  method, 2: pieces (PACKAGE_METHOD_PIECES)
//     4   4  M
//     8      the frames back to back, piece 0 first: each a zstd frame with
//            its content size and a checksum, decompressing to exactly its
//            piece (a partial frame: to the bytes its plan takes from it);
//            8 + the sum of the F is S
// No reader that predates pieces knows either tag: it passes over both by
// their sizes.  The manifest lists both entries like any other, with the
// SHA-256 of all their data, so an updater that predates pieces checks them
// as it checks every entry (and writes neither).  This updater digests the
// table entry alone: the signed table proves every frame and every piece,
// so the check reads only the frames the update uses.  A frames entry
// without its table before it, or whose table does not match it, refuses
// the package.
//
// Manifest.  A package signed by its maker carries a manifest as its whole
// header extension (E is exactly the manifest's length).  A reader that
// passes over the extension finds the index where it always is, so a signed
// package installs on a device that knows nothing of manifests.
//   40 + 0      8  magic "PKGMNFST"
//   40 + 8      4  manifest format version, 1
//   40 + 12     4  digest algorithm, 1: SHA-256
//   40 + 16     4  entry count N, 0 to PACKAGE_MANIFEST_MAX_ENTRIES
//   40 + 20     4  signature slot count S, 1 to PACKAGE_MANIFEST_MAX_SLOTS
//   40 + 24     4  package length: the file ends right after the last entry
//   40 + 28     4  zero
//   40 + 32  48 N  one record per index entry, in file order:
//                    0  4  tag, as in the entry
//                    4  4  version
//                    8  4  size S
//                   12  4  offset of the entry's first data byte
//                   16 32  SHA-256 of the entry's S data bytes
//   40 + 32 + 48 N   72 S  signature slots:
//                    0  8  key id: the first 8 bytes of SHA-256 of the
//                          32-byte Ed25519 public key
//                    8 64  Ed25519 signature
//                  an unused slot is all zero bytes
// The signatures are over the package's first 40 + 32 + 48 N bytes: the
// header and the manifest up to its slots.  Filling a slot therefore moves
// nothing and changes nothing that is signed.
//
// Manifest format 2 carries what a device keeps in its trust record (a
// rollback index and revoked keys) and the update card's other files.  They
// stand between the entries and the slots, so the entries lie where format 1
// has them and everything new is signed:
//   40 + 32 + 48 N         16  trust head:
//                                0  4  rollback index
//                                4  4  revoked key count R, 0 to
//                                      PACKAGE_MANIFEST_MAX_REVOKED
//                                8  4  card file count C, 0 to
//                                      PACKAGE_MANIFEST_MAX_CARD_FILES
//                               12  4  zero
//   then                    8 R  the revoked keys' ids
//   then                  104 C  card files (wfconf.ini, waveform files):
//                                0 64  base name as it lies in the update
//                                      folder, NUL-filled: 1 to 63 bytes,
//                                      printable, no '/', not "." or ".."
//                               64  4  size
//                               68  4  zero
//                               72 32  SHA-256 of the file
//   then                   72 S  signature slots, as in format 1
// The signatures are over everything before the slots.  pkgtool writes
// format 1 whenever a package has none of these (index 0, no revoked key,
// no card file), so that devices which know only format 1 take it.
#pragma once

#include <stdint.h>
#include <stdio.h>

enum {
    PACKAGE_HEADER_SIZE = 40,
    PACKAGE_EXTENSION_LENGTH_AT = 36,
    PACKAGE_ENTRY_HEAD_SIZE = 12,
    // Most entries an index may hold.  A package carries its eight modules
    // and perhaps a few entries of other kinds; thousands of them are a
    // damaged or hostile file, and each would cost a line of log (40 million
    // empty entries fit in 480 MB).  An index with more is refused.
    PACKAGE_ENTRIES_MAX = 1024,
    PACKAGE_MANIFEST_VERSION = 1,
    PACKAGE_MANIFEST_VERSION_TRUST = 2,  // with the trust head and card files
    PACKAGE_MANIFEST_SHA256 = 1,
    PACKAGE_MANIFEST_MAX_ENTRIES = 32,
    PACKAGE_MANIFEST_MAX_SLOTS = 4,
    // As many as a device's trust record holds.
    PACKAGE_MANIFEST_MAX_REVOKED = 16,
    PACKAGE_MANIFEST_MAX_CARD_FILES = 16,
    PACKAGE_CARD_NAME_SIZE = 64,
    PACKAGE_KEY_ID_SIZE = 8,
    PACKAGE_SIGNATURE_SIZE = 64,
    PACKAGE_DIGEST_SIZE = 32,
    // A compressed module's stored data (see above).
    PACKAGE_COMPRESSED_HEAD_SIZE = 8,
    PACKAGE_METHOD_STORED = 0,  // as the reader reports a module stored as it is
    PACKAGE_METHOD_ZSTD = 1,
    PACKAGE_METHOD_PIECES = 2,
    // A module in pieces (see above).
    PACKAGE_TABLE_HEAD_SIZE = 32,
    PACKAGE_PIECE_RECORD_SIZE = 68,
    PACKAGE_PLAN_EXTENT_SIZE = 40,
    PACKAGE_TABLE_THIN = 1,
    PACKAGE_TABLE_BACKWARD = 2,
    // A plan of more extents than one per 4 KiB block of the largest
    // module is no plan pkgtool makes.
    PACKAGE_PLAN_EXTENTS_MAX = 1 << 19,
    PACKAGE_PIECE_LOG_MIN = 12,
    PACKAGE_PIECE_LOG_MAX = 18,
    PACKAGE_PIECE_MAX = 1 << PACKAGE_PIECE_LOG_MAX,
    // The largest frame of a piece: zstd's bound for a piece of
    // PACKAGE_PIECE_MAX bytes that does not compress, and a little room.
    PACKAGE_PIECE_FRAME_MAX = PACKAGE_PIECE_MAX + PACKAGE_PIECE_MAX / 128 + 1024,
    // The largest zstd window the updater decompresses with: the
    // decompressor's memory is about this much (README).
    PACKAGE_ZSTD_WINDOW_LOG_MAX = 23,
    PACKAGE_ZSTD_WINDOW_MAX = 1 << PACKAGE_ZSTD_WINDOW_LOG_MAX,
};

#define PACKAGE_MANIFEST_MAGIC "PKGMNFST"
// A plan extent of zeros, and one of the next bytes of the piece's own
// (partial) frame, in a thin table only (see above).
static const uint32_t PACKAGE_PLAN_ZEROS = 0xffffffffu;
static const uint32_t PACKAGE_PLAN_FRAME = 0xfffffffeu;

// Byte images of the manifest's parts (integers little-endian, as in memory
// on the reader and on a PC).
struct PackageManifestHead {
    char magic[8];
    uint32_t version;
    uint32_t digest;
    uint32_t entries;
    uint32_t slots;
    uint32_t length;
    uint32_t zero;
};

struct PackageManifestEntry {
    char tag[4];
    int32_t version;
    int32_t size;
    int32_t offset;
    unsigned char sha256[PACKAGE_DIGEST_SIZE];
};

struct PackageManifestSlot {
    unsigned char keyId[PACKAGE_KEY_ID_SIZE];
    unsigned char signature[PACKAGE_SIGNATURE_SIZE];
};

struct PackageManifestTrustHead {
    uint32_t rollbackIndex;
    uint32_t revoked;
    uint32_t cardFiles;
    uint32_t zero;
};

struct PackageManifestCardFile {
    char name[PACKAGE_CARD_NAME_SIZE];
    uint32_t size;
    uint32_t zero;
    unsigned char sha256[PACKAGE_DIGEST_SIZE];
};

static_assert(sizeof(PackageManifestHead) == 32, "manifest head is 32 bytes");
static_assert(sizeof(PackageManifestEntry) == 48, "manifest entry is 48 bytes");
static_assert(sizeof(PackageManifestSlot) == 72, "signature slot is 72 bytes");
static_assert(sizeof(PackageManifestTrustHead) == 16, "trust head is 16 bytes");
static_assert(sizeof(PackageManifestCardFile) == 104, "card file record is 104 bytes");

// A little-endian 32-bit field of the package.
inline uint32_t package_le32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The bytes of a format 2 manifest's trust part (its head, R revoked ids
// and C card files); 0 for format 1.
inline long package_trust_size(uint32_t version, long revoked, long cardFiles)
{
    if (version < PACKAGE_MANIFEST_VERSION_TRUST)
        return 0;
    return (long)sizeof(PackageManifestTrustHead) + revoked * PACKAGE_KEY_ID_SIZE +
           cardFiles * (long)sizeof(PackageManifestCardFile);
}

// The manifest's length, which is the header extension's, for N entries, S
// slots and a trust part of `trust` bytes; the signed bytes of such a
// package are its first package_signed_size(N, trust) bytes.
inline long package_manifest_size(long entries, long slots, long trust = 0)
{
    return (long)sizeof(PackageManifestHead) + entries * (long)sizeof(PackageManifestEntry) +
           trust + slots * (long)sizeof(PackageManifestSlot);
}
inline long package_signed_size(long entries, long trust = 0)
{
    return PACKAGE_HEADER_SIZE + package_manifest_size(entries, 0, trust);
}

class UpdatePackageInfoGetter {
public:
    struct Package {
        char tag[4];  // as read, no NUL
        int32_t version;
        int32_t size;
        int32_t offset;  // file position of the module's first data byte
        Package();
    };

    // How a module's data is stored in the package: as it is (method
    // PACKAGE_METHOD_STORED, `size` the module's), or compressed or in
    // pieces (`size` the entry's stored bytes, head and frames).
    struct Stored {
        int32_t method;
        int32_t size;
    };

    struct VarnockUpdate {
        unsigned char bytes[PACKAGE_HEADER_SIZE];  // only bytes 36-39 are read
        VarnockUpdate();
    };

    UpdatePackageInfoGetter();
    ~UpdatePackageInfoGetter();

    // Walks the index of the package on `file`, which stands at its first
    // byte.  1: a well-formed package.  Negative: a package that must not
    // reach the writer (one line printed names what is wrong).
    enum InitResult {
        PACKAGE_BAD_HEADER = -1,      // the header is cut short, or its extension length
                                      // is negative or runs past the end of the file
                                      // (or the file is 2 GiB or more)
        PACKAGE_ENTRY_CUT = -2,       // an entry is cut short by the end of the file
        PACKAGE_NEGATIVE_SIZE = -3,   // an entry's size is negative
        PACKAGE_DATA_PAST_END = -4,   // an entry's data runs past the end of the file
        PACKAGE_TOO_MANY_ENTRIES = -5,  // the index goes on past PACKAGE_ENTRIES_MAX entries
        PACKAGE_BAD_COMPRESSED = -6,  // a compressed entry's head is cut short, names an
                                      // unknown method or a negative module size
    };
    int Init(FILE* file);

    int GetBootVersion();
    int GetBootSize();
    int GetBootOffset();
    int GetHardInfoVersion();
    int GetHardInfoSize();
    int GetHardInfoOffset();
    int GetOEMInfoVersion();
    int GetOEMInfoSize();
    int GetOEMInfoOffset();
    int GetRecKernelVersion();
    int GetRecKernelSize();
    int GetRecKernelOffset();
    int GetRecFileSystemVersion();
    int GetRecFileSystemSize();
    int GetRecFileSystemOffset();
    int GetKernelVersion();
    int GetKernelSize();
    int GetKernelOffset();
    int GetLogoVersion();
    int GetLogoSize();
    int GetLogoOffset();
    int GetFileSystemVersion();
    int GetFileSystemSize();
    int GetFileSystemOffset();
    // The record of one module (ModuleKind), for the host tools.  For a
    // compressed module its size is the module's, its offset that of the
    // entry's stored data (the head), its tag the entry's ("zkn").
    const Package& GetPackage(int module);
    // How that module is stored, for the writer's source and the host tools.
    const Stored& GetStored(int module);

    void _GetLeftValue(Package& record, int& running, FILE* file);

private:
    // A compressed module's entry, whose tag is in `record`; the stream
    // stands on its version.  1, or an InitResult (a line printed).
    int ReadCompressed(Package& record, Stored& stored, int& running, FILE* file, long long at,
                       long long fileSize);

    Package m_packages[8];  // in module order
    Stored m_stored[8];     // beside them: how each is stored
};

static_assert(sizeof(UpdatePackageInfoGetter::Package) == 16, "package record is 16 bytes");
static_assert(sizeof(UpdatePackageInfoGetter::VarnockUpdate) == 40, "package header is 40 bytes");

// The module an index tag names (ModuleKind), stored as it is or
// compressed, or -1 for none.
int package_module_of_tag(const char tag[4]);
// Whether the tag is that of a compressed module ("zkn").
int package_tag_compressed(const char tag[4]);
// A module's compressed tag, four bytes, zero-filled.
void package_compressed_tag(int module, char tag[4]);
// Whether the tag is that of a module's frames entry in pieces ("pfs").
int package_tag_pieces(const char tag[4]);
void package_pieces_tag(int module, char tag[4]);
// The module whose piece table the tag names ("tfs"), or -1.
int package_table_module_of_tag(const char tag[4]);
void package_table_tag(int module, char tag[4]);

// A tag as people can read it in a complaint: printable letters as they
// are, every other byte as \xNN (at most 16 characters and a NUL).
const char* package_tag_text(const char tag[4], char out[20]);
