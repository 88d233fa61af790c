// The piece tables as the check reads them: a plan's extents of a piece's
// own frame stand only in a thin table, and only for a piece whose frame the
// package carries.
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "firmware/package_verify.h"
#include "firmware/piece_table.h"
#include "fixtures/module_compress.h"
#include "fixtures/package_bytes.h"
#include "fixtures/package_signing.h"
#include "fixtures/stdout_capture.h"
#include "tests/common/test_bytes.h"

namespace {

const int kPieceLog = 16;
const size_t kPiece = (size_t)1 << kPieceLog;

// The check's verdict on `entries`: 1, or -1 with `reason`.
int verify(const std::vector<PackageEntry>& entries, std::string* reason)
{
    std::string bytes = manifest_package_bytes(entries);
    FILE* file = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), file);
    rewind(file);
    TrustedKeys none;
    none.count = 0;
    PackageVerdict verdict;
    int rc = 0;
    stdout_captured([&] { rc = package_verify(file, none, NULL, 0, NULL, &verdict); });
    *reason = verdict.reason;
    package_verdict_free(&verdict);
    fclose(file);
    return rc;
}

}  // namespace

TEST(PieceTable, FrameExtentsStandOnlyForAFrameAThinTableCarries)
{
    // A release that changed one block of every piece: a thin package
    // carries a partial frame of each; or of all but the first, which the
    // base holds in place.
    std::string old = compressible(4 * kPiece, 31);
    PiecesOptions o;
    o.pieceLog = kPieceLog;
    PieceBase base = {(const unsigned char*)old.data(), old.size(), 1, true, FS_CHUNK};
    auto thin = [&](bool first) {
        std::string module = old;
        for (size_t k = first ? 0 : 1; k < 4; ++k)
            module.replace(k * kPiece + 8192, 4096, pattern(4096, 40 + (int)k));
        return pieces_entries(MODULE_FILE_SYSTEM, 2, module, o, &base);
    };
    const size_t counts = PACKAGE_TABLE_HEAD_SIZE + 4 * PACKAGE_PIECE_RECORD_SIZE;
    struct Case {
        const char* what;
        bool first;
        std::function<void(std::vector<PackageEntry>*)> damage;
        const char* reason;  // NULL: taken
    } cases[] = {
        {"as made", true, [](std::vector<PackageEntry>*) {}, NULL},
        {"the table not thin", true,
         [](std::vector<PackageEntry>* e) { put_le32(&(*e)[0].data, 24, 0); },
         "bad package: extent 1 of the plan of the file system module is out of range"},
        {"the frame of a piece left out", false,
         [&](std::vector<PackageEntry>* e) {
             // Piece 1's frame (the first the package carries) taken out.
             std::string& table = (*e)[0].data;
             uint32_t size = package_le32((const unsigned char*)table.data() + PACKAGE_TABLE_HEAD_SIZE +
                                          PACKAGE_PIECE_RECORD_SIZE);
             put_le32(&table, PACKAGE_TABLE_HEAD_SIZE + PACKAGE_PIECE_RECORD_SIZE, 0);
             table.replace(PACKAGE_TABLE_HEAD_SIZE + PACKAGE_PIECE_RECORD_SIZE + 4, 32, std::string(32, '\0'));
             put_le32(&table, 12, (uint32_t)((*e)[1].data.size() - size));
             (*e)[1].data.erase(PACKAGE_COMPRESSED_HEAD_SIZE, size);
         },
         "bad package: the plan of piece 1 of the file system module takes bytes of a frame the package"
         " leaves out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PackageEntry> entries = thin(c.first);
        ASSERT_GT(entries[0].data.size(), counts);
        c.damage(&entries);
        std::string reason;
        int rc = verify(entries, &reason);
        if (c.reason == NULL) {
            EXPECT_EQ(rc, 1) << reason;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(reason, c.reason);
        }
    }
}
