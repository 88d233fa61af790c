// The writer's source of a module's bytes: a compressed module decompressed
// piece by piece, and every way a frame can fail to be the module its entry
// records, each found before a byte of the piece it spoils is handed out.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string.h>

#include <string>
#include <vector>

#include "firmware/copy_check.h"
#include "firmware/layout.h"
#include "firmware/module_pieces.h"
#include "firmware/module_source.h"
#include "firmware/package_verify.h"
#include "firmware/crypto.h"
#include "firmware/package_info.h"
#include "firmware/piece_table.h"
#include "fixtures/module_compress.h"
#include "fixtures/package_bytes.h"
#include "fixtures/package_signing.h"
#include "fixtures/stdout_capture.h"
#include "tests/common/sandbox.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_bytes.h"

namespace {

struct Reading {
    std::vector<int> results;  // of each piece, up to the first failure
    std::string bytes;         // handed out
    std::string out;           // printed
};

// Reads `moduleSize` bytes of `stored` through the source in pieces of
// `piece` bytes, as the writer does, stopping at the first failure; the
// source reads further ahead from the `furtherAt`th take on, as it does
// once the writer stops reading the device ahead.
Reading read_through(const std::string& stored, int moduleSize, size_t piece,
                     int method = PACKAGE_METHOD_ZSTD, int furtherAt = -1, const PieceTable* pieces = nullptr)
{
    Reading r;
    FILE* f = tmpfile();
    fwrite(stored.data(), 1, stored.size(), f);
    rewind(f);
    r.out = stdout_captured([&] {
        ModuleOrigin origin = {method, (int)stored.size(), stored_proof_unchecked()};
        origin.pieces = pieces;
        ModuleSource source(origin, f, moduleSize);
        for (int64_t left = moduleSize; left > 0;) {
            size_t n = left < (int64_t)piece ? (size_t)left : piece;
            if ((int)r.results.size() == furtherAt)
                source.ReadFurther();
            unsigned char* bytes = nullptr;
            int rc = source.Take(n, &bytes);
            r.results.push_back(rc);
            if (rc < 0)
                break;
            r.bytes.append((const char*)bytes, n);
            left -= (int64_t)n;
        }
    });
    fclose(f);
    return r;
}

// A module in pieces as pkgtool makes it: `stored` is its frames entry's
// data, `table` its table as the update decided it on a device that holds
// none of it (every frame from the card, none kept from the check).
struct InPieces {
    std::string stored;
    PieceTable table;
    std::vector<PieceRecord> records;

    InPieces(const std::string& module, int pieceLog)
    {
        PiecesOptions o;
        o.pieceLog = pieceLog;
        std::string tableData, error;
        PiecesMade made;
        int rc = module_compress_pieces(
            (const unsigned char*)module.data(), module.size(), o, nullptr,
            [&](const char* b, size_t n, std::string*) { stored.append(b, n); return 0; }, &tableData, &made,
            &error);
        EXPECT_EQ(rc, 0) << error;
        memset(&table, 0, sizeof table);
        table.moduleSize = (int32_t)module.size();
        table.pieceLog = (uint32_t)pieceLog;
        table.count = made.pieces;
        table.framesSize = (int32_t)stored.size();
        table.framesOffset = 8;  // past the frames entry's head
        uint32_t at = 0;
        for (uint32_t k = 0; k < made.pieces; ++k) {
            const char* r = tableData.data() + 32 + PACKAGE_PIECE_RECORD_SIZE * k;
            PieceRecord record = {};
            memcpy(&record.frameSize, r, 4);
            record.frameAt = at;
            memcpy(record.frameSha256, r + 4, PACKAGE_DIGEST_SIZE);
            memcpy(record.pieceSha256, r + 36, PACKAGE_DIGEST_SIZE);
            record.from = PIECE_CARD;
            at += record.frameSize;
            records.push_back(record);
        }
        table.piece = records.data();
        std::string zeros((size_t)1 << pieceLog, '\0');
        sha256(zeros.data(), zeros.size(), table.zeroSha256[0]);
        sha256(zeros.data(), piece_length(table, table.count - 1), table.zeroSha256[1]);
    }
    Reading ReadThrough(size_t take) const
    {
        return read_through(stored, table.moduleSize, take, PACKAGE_METHOD_PIECES, -1, &table);
    }
    // Frame `k`'s bytes in `stored`.
    size_t FrameAt(uint32_t k) const { return (size_t)table.framesOffset + records[k].frameAt; }
};

}  // namespace

// Where the machine has more than one core, a thread to a core (up to
// four) decompresses a module in pieces, each claiming the next slot: the writer still gets every piece
// whole and in the module's order, however it takes them.
TEST(ModuleSource, PiecesComeOutWholeAndInOrder)
{
    struct Case {
        size_t size;
        int pieceLog;
        size_t take;
    } cases[] = {
        {1, 12, 512},
        {ModuleSource::SLOT_BYTES, 18, FS_CHUNK},
        {20 * ModuleSource::SLOT_BYTES + 4097, 12, FS_CHUNK},
        {20 * ModuleSource::SLOT_BYTES + 5, 18, 512},
        {9 * ModuleSource::SLOT_BYTES - 3, 16, 4096 + 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, pieces of 2^" + std::to_string(c.pieceLog) +
                     ", takes of " + std::to_string(c.take));
        std::string module = compressible(c.size, (int)c.size);
        InPieces in(module, c.pieceLog);
        // Again and again: the threads finish their slots in every order.
        for (int run = 0; run < 4; ++run) {
            Reading r = in.ReadThrough(c.take);
            EXPECT_TRUE(r.bytes == module);
            EXPECT_EQ(r.out, "");
        }
    }
}

// A frame that fails its proof or its decompression, in either thread's
// slots: the take that reaches its slot fails, every byte before that slot
// is handed out and none from it on, though the other thread may have
// filled later slots already.
TEST(ModuleSource, AFaultyPieceFailsAtItsPlace)
{
    const size_t slot = ModuleSource::SLOT_BYTES;
    const std::string module = compressible(12 * slot + 100, 11);
    for (uint32_t damaged : {0u, 1u, 2u, 5u, 12u})
        for (bool proven : {false, true}) {
            SCOPED_TRACE("slot " + std::to_string(damaged) + (proven ? ", digest made to match" : ""));
            InPieces in(module, 16);
            // The second of the slot's four pieces.
            uint32_t k = damaged * 4 + (damaged < 12 ? 1 : 0);
            size_t at = in.FrameAt(k) + in.records[k].frameSize / 2;
            in.stored[at] = (char)(in.stored[at] ^ 0x5a);
            if (proven)  // a frame signed as it is, which does not decompress
                sha256(in.stored.data() + in.FrameAt(k), in.records[k].frameSize, in.records[k].frameSha256);
            for (int run = 0; run < 4; ++run) {
                Reading r = in.ReadThrough(FS_CHUNK);
                ASSERT_FALSE(r.results.empty());
                EXPECT_EQ(r.results.back(), proven ? SOURCE_DAMAGED : SOURCE_CHANGED);
                EXPECT_EQ(r.bytes.size(), damaged * slot);
                EXPECT_TRUE(r.bytes == module.substr(0, damaged * slot));
                if (proven)
                    EXPECT_EQ(r.out.rfind("bad compressed module: the frame of piece " + std::to_string(k), 0), 0u)
                        << r.out;
                else
                    EXPECT_EQ(r.out, "");
            }
        }
}

TEST(ModuleSource, CompressedModulesComeOutWhole)
{
    struct Case {
        size_t size;
        size_t piece;
        int level;
    } cases[] = {
        {1, 512, 3},           {512, 512, 3},         {100000, 512, 1},
        {3 * FS_CHUNK + 5, FS_CHUNK, 3}, {2 * FS_CHUNK, FS_CHUNK, 19},
        {1234567, 4096 + 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece) +
                     ", level " + std::to_string(c.level));
        std::string module = compressible(c.size, (int)c.size);
        CompressOptions o;
        o.level = c.level;
        std::string stored = compressed_module_bytes(module, o);
        Reading r = read_through(stored, (int)c.size, c.piece);
        EXPECT_TRUE(r.bytes == module);
        EXPECT_EQ(r.out, "");
    }
    // A module stored as it is comes as it lies, in pieces within a slot
    // and reaching over one.
    Reading plain = read_through("as it lies", 10, 3, PACKAGE_METHOD_STORED);
    EXPECT_EQ(plain.bytes, "as it lies");
    std::string stored = compressible(3 * FS_CHUNK + 5, 4);
    for (size_t piece : {(size_t)SECTOR_SIZE, (size_t)FS_CHUNK, (size_t)4096 + 7}) {
        SCOPED_TRACE(piece);
        EXPECT_TRUE(read_through(stored, (int)stored.size(), piece, PACKAGE_METHOD_STORED).bytes == stored);
    }
    // Reading further ahead from the start, or from a take in the middle
    // of a slot or at its end, changes nothing of what comes out.
    std::string longer = compressible(9 * FS_CHUNK + 3, 5);
    for (size_t piece : {(size_t)FS_CHUNK, (size_t)4096 + 7})
        for (int at : {0, 1, 2, 64, 65}) {
            SCOPED_TRACE(std::to_string(piece) + " from take " + std::to_string(at));
            EXPECT_TRUE(read_through(longer, (int)longer.size(), piece, PACKAGE_METHOD_STORED, at).bytes ==
                        longer);
        }
}

// Each fault is met in the piece that holds the first byte it spoils, or
// before the first byte for what the frame's header already says; nothing
// of that piece is handed out, nor anything after it.  A frame that
// decompresses without a fault but to other bytes is met by its checksum,
// before the module's last piece.
TEST(ModuleSource, FaultyFramesFailWhereTheyAreFound)
{
    const int size = 6 * FS_CHUNK + 100;
    const std::string module = compressible(size, 7);
    const std::string good = compressed_module_bytes(module);
    auto with_head = [](const std::string& frame, int32_t moduleSize) {
        return le32_bytes(PACKAGE_METHOD_ZSTD) + le32_bytes(moduleSize) + frame;
    };
    const std::string frame = good.substr(PACKAGE_COMPRESSED_HEAD_SIZE);

    std::string reservedBlock = good;
    size_t fifth = compressed_block_at(good, 5);  // module bytes from 5 x 128 KiB
    reservedBlock[fifth] = (char)((reservedBlock[fifth] & ~6) | 6);
    std::string flippedChecksum = good;
    flippedChecksum.back() ^= 1;
    CompressOptions bigWindow;
    bigWindow.windowLog = PACKAGE_ZSTD_WINDOW_LOG_MAX + 1;
    bigWindow.contentSize = false;
    CompressOptions unsized;
    unsized.contentSize = false;
    CompressOptions unchecked;
    unchecked.checksum = false;
    std::string longer = compressed_module_bytes(module + "tail", unsized);
    std::string shorter = compressed_module_bytes(module.substr(0, size - 1), unsized);

    struct Case {
        const char* name;
        std::string stored;
        int64_t failsAt;  // the module byte the fault spoils first
        int result;
        const char* says;
        int recorded;  // the module's size as the entry's head says and the reader took it
    } cases[] = {
        {"a reserved block type", reservedBlock, 5 * 128 * 1024, SOURCE_DAMAGED,
         "bad compressed module: zstd: ", size},
        {"the checksum flipped", flippedChecksum, size - 1, SOURCE_DAMAGED,
         "bad compressed module: zstd: Restored data doesn't match checksum", size},
        {"a window too large", compressed_module_bytes(module, bigWindow), 0, SOURCE_DAMAGED,
         "bad compressed module: its zstd frame asks for a window of 16777216 bytes, more than the"
         " 8388608 this updater decompresses with\n", size},
        {"the header's size is not the entry's", with_head(frame, size - 1), 0, SOURCE_DAMAGED,
         "bad compressed module: its zstd frame holds 1572964 bytes, its entry records 1572963\n",
         size - 1},
        {"longer than recorded", with_head(longer.substr(8), size), size - 1, SOURCE_DAMAGED,
         "bad compressed module: it decompresses to more than the 1572964 bytes its entry records\n", size},
        {"shorter than recorded", with_head(shorter.substr(8), size), size - 1, SOURCE_DAMAGED,
         "bad compressed module: it decompresses to 1572963 bytes, its entry records 1572964\n", size},
        {"cut in its third block", good.substr(0, compressed_block_at(good, 2) + 10), 2 * 128 * 1024,
         SOURCE_DAMAGED, "bad compressed module: its data ends inside the zstd frame", size},
        {"cut before its checksum", good.substr(0, good.size() - 2), size - 1, SOURCE_DAMAGED,
         "bad compressed module: its data ends inside the zstd frame", size},
        {"bytes after the frame", good + "junk", size - 1, SOURCE_DAMAGED,
         "bad compressed module: 4 bytes follow its zstd frame\n", size},
        {"no checksum", compressed_module_bytes(module, unchecked), 0, SOURCE_DAMAGED,
         "bad compressed module: its zstd frame carries no checksum\n", size},
        {"not a zstd frame", with_head(std::string(1000, 'x'), size), 0, SOURCE_DAMAGED,
         "bad compressed module: its data is not a zstd frame\n", size},
        {"a head the reader did not read", with_head(frame, size + 1), 0, SOURCE_CHANGED, "", size},
    };
    for (size_t piece : {(size_t)FS_CHUNK, (size_t)SECTOR_SIZE}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Reading r = read_through(c.stored, c.recorded, piece);
            ASSERT_FALSE(r.results.empty());
            EXPECT_EQ(r.results.back(), c.result);
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
            // What was handed out is the module's, and ends before the
            // piece the fault spoils; at most one 256 KiB slot before it is
            // held back.
            EXPECT_TRUE(r.bytes == module.substr(0, r.bytes.size()));
            EXPECT_LE((int64_t)r.bytes.size(), c.failsAt / (int64_t)piece * (int64_t)piece);
            EXPECT_GT((int64_t)r.bytes.size() + FS_CHUNK, c.failsAt / FS_CHUNK * FS_CHUNK);
        }
    }
}

// The writer asks once more after a failure only by mistake; the source
// keeps saying the failure and hands out nothing.
TEST(ModuleSource, AFailureStays)
{
    std::string stored = compressed_module_bytes(compressible(3 * FS_CHUNK, 9));
    stored.resize(stored.size() / 2);
    FILE* f = tmpfile();
    fwrite(stored.data(), 1, stored.size(), f);
    rewind(f);
    std::vector<int> results;
    std::vector<bool> handedOut;
    stdout_captured([&] {
        ModuleOrigin origin = {PACKAGE_METHOD_ZSTD, (int)stored.size(), stored_proof_unchecked()};
        ModuleSource source(origin, f, 3 * FS_CHUNK);
        for (int k = 0; k < 4; ++k) {
            unsigned char* bytes = nullptr;
            results.push_back(source.Take(FS_CHUNK, &bytes));
            handedOut.push_back(bytes != nullptr);
        }
    });
    fclose(f);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_LT(results[2], 0);
    EXPECT_EQ(results[3], results[2]);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(handedOut[k], results[k] > 0) << k;
}

// A thin package's partial frame, which the check did not keep: the write
// reads it from the card again and gathers its piece from the device, every
// source proven again.  A source or the frame changed after the check fails
// the piece, with nothing of it handed out.
TEST(ModuleSource, APartialFrameIsProvenAgainWithItsSources)
{
    const int pieceLog = 16;
    const size_t piece = (size_t)1 << pieceLog;
    std::string old = compressible(4 * piece, 21), module = old;
    module.replace(piece + 4096, 4096, pattern(4096, 22));  // found nowhere on the device
    PiecesOptions o;
    o.pieceLog = pieceLog;
    PieceBase base = {(const unsigned char*)old.data(), old.size(), 1, true, FS_CHUNK};
    std::string package = manifest_package_bytes(pieces_entries(MODULE_FILE_SYSTEM, 2, module, o, &base));
    struct Case {
        const char* what;
        size_t deviceAt;  // where the device's bytes change after the check (0: nowhere)
        bool frame;       // the frame changes on the card after the check
        int result;
    } cases[] = {
        {"nothing changed", 0, false, 1},
        {"a source on the device changed", piece + 100, false, SOURCE_CHANGED},
        {"the frame changed on the card", 0, true, SOURCE_CHANGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("partial-frame");
        std::string device = dir.put("p2", old), card = dir.put("update.img", package);
        FILE* file = fopen(card.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        TrustedKeys none;
        none.count = 0;
        PackageVerdict verdict;
        int verified = 0;
        stdout_captured([&] { verified = package_verify(file, none, NULL, 0, NULL, &verdict); });
        ASSERT_EQ(verified, 1) << verdict.reason;
        PieceTable& t = verdict.pieces.table[MODULE_FILE_SYSTEM];
        char reason[REASON_SIZE];
        ASSERT_EQ(piece_table_decide(file, &t, "file system", device.c_str(), 0, NULL, reason), 1) << reason;
        EXPECT_EQ(t.kept, 3u);
        EXPECT_EQ(t.card, 1u);
        EXPECT_EQ(t.partial, 1u);
        EXPECT_EQ(t.piece[1].from, PIECE_PARTIAL);
        EXPECT_LT(t.cardBytes, 4096 + 64);  // the frame of one 4 KiB block, not of the piece
        if (c.deviceAt > 0)
            write_range(device, c.deviceAt, "garbage");
        if (c.frame) {
            write_range(card, (size_t)t.framesOffset + t.piece[1].frameAt + 20, "garbage");
        }
        PiecesBytes bytes(fileno(file), &t, device.c_str(), 0, (int)module.size());
        ASSERT_EQ(bytes.Start(), 1);
        std::string made(module.size(), '\0');
        int rc = bytes.Read(&made[0], 4 * piece);
        EXPECT_EQ(rc, c.result) << bytes.Reason();
        if (rc == 1) {
            EXPECT_TRUE(made == module);
        }
        if (c.deviceAt > 0) {
            EXPECT_STREQ(bytes.Reason(), "the device's bytes of piece 1 changed since the check, and the package"
                                         " does not carry its frame");
        }
        fclose(file);
        package_verdict_free(&verdict);
    }
}
