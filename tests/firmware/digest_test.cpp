// The medium check compares digests of what was read from the package with
// what the device gives back, fed in other pieces: the split must not matter,
// a changed byte must.
#include <gtest/gtest.h>

#include <string>

#include "firmware/digest.h"

static uint64_t digest_in_pieces(const std::string& bytes, size_t piece)
{
    Digest d;
    digest_init(&d);
    for (size_t i = 0; i < bytes.size(); i += piece)
        digest_update(&d, bytes.data() + i, std::min(piece, bytes.size() - i));
    return digest_final(&d);
}

TEST(Digest, SameBytesAnySplit)
{
    std::string bytes;
    for (int i = 0; i < 100003; ++i)
        bytes += (char)(i * 131 + (i >> 7));
    uint64_t whole = digest_in_pieces(bytes, bytes.size());
    for (size_t piece : {1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 512u, 4096u, 65536u})
        EXPECT_EQ(digest_in_pieces(bytes, piece), whole) << piece;
}

TEST(Digest, EveryByteCounts)
{
    std::string bytes(4096 + 13, '\0');
    uint64_t zero = digest_in_pieces(bytes, 512);
    for (size_t at : {0u, 1u, 31u, 32u, 63u, 64u, 2048u, 4096u, 4108u}) {
        std::string changed = bytes;
        changed[at] = 1;
        EXPECT_NE(digest_in_pieces(changed, 512), zero) << at;
    }
    // Lost bytes at the end, or an extra zero byte, count too.
    EXPECT_NE(digest_in_pieces(bytes.substr(0, bytes.size() - 1), 512), zero);
    EXPECT_NE(digest_in_pieces(bytes + '\0', 512), zero);
    // Swapped blocks are not the same content.
    std::string a(64, 'a'), b(64, 'b');
    EXPECT_NE(digest_in_pieces(a + b, 64), digest_in_pieces(b + a, 64));
    // Nor are two swapped words that one lane takes one after the other.
    std::string gap(56, '\0');
    std::string words = std::string(8, 'x') + gap + std::string(8, 'y') + gap;
    std::string swapped = std::string(8, 'y') + gap + std::string(8, 'x') + gap;
    EXPECT_NE(digest_in_pieces(words, 512), digest_in_pieces(swapped, 512));
}
