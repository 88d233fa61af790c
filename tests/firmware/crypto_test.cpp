// SHA-256 as the device and the tools compute it, against sha256sum: around
// the 64-byte block (the message's length takes the last 8 bytes of a block,
// so 55 and 56 bytes need one and two blocks), fed whole and in pieces that
// cross the block boundaries.  In the ARM build these run once more under
// qemu-arm for each of OpenSSL's ARM code paths, on a CPU that has it
// (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "firmware/crypto.h"
#include "tests/common/sandbox.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_bytes.h"

#if defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>

// The capabilities OpenSSL's start-up found (OPENSSL_cpuid_setup), with the
// bits of its crypto/arm_arch.h: ARMV7_NEON 1 << 0, ARMV8_SHA256 1 << 4.
extern "C" unsigned int OPENSSL_armcap_P;
#endif

namespace {

std::string hex(const unsigned char* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// What sha256sum prints for `data`.
std::string sha256sum(const std::string& data)
{
    TempDir dir;
    std::string path = dir.put("data", data);
    RunResult r = run_program({"/usr/bin/sha256sum", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
}

std::string digest_in_pieces(const std::string& data, size_t piece)
{
    Sha256 s;
    sha256_init(&s);
    for (size_t at = 0; at < data.size(); at += piece)
        sha256_update(&s, data.data() + at, data.size() - at < piece ? data.size() - at : piece);
    unsigned char digest[SHA256_BYTES];
    sha256_final(&s, digest);
    return hex(digest, sizeof digest);
}

}  // namespace

TEST(Sha256, SameAsSha256sumAroundTheBlockSizes)
{
    const size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 4095, 4096, 4097, (1 << 20) + 1};
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string data = pattern(n, (int)n + 1);
        std::string want = sha256sum(data);
        unsigned char digest[SHA256_BYTES];
        sha256(data.data(), data.size(), digest);
        EXPECT_EQ(hex(digest, sizeof digest), want);
        for (size_t piece : {1, 63, 64, 65, 4097}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            if (piece == 1 && n > 4096)
                continue;  // a million calls say nothing the others do not
            EXPECT_EQ(digest_in_pieces(data, piece), want);
        }
    }
}

#if defined(__arm__)
// OpenSSL took its code path from the kernel's hardware capabilities, also
// in this static program; SHA256_PATH, when set, names the one this CPU
// must have got.
TEST(Sha256, PathPickedAtStartUp)
{
    bool neon = (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
    bool sha2 = (getauxval(AT_HWCAP2) & HWCAP2_SHA2) != 0;
    EXPECT_EQ((OPENSSL_armcap_P & 1u) != 0, neon) << "OPENSSL_armcap_P " << OPENSSL_armcap_P;
    EXPECT_EQ((OPENSSL_armcap_P & (1u << 4)) != 0, neon && sha2) << "OPENSSL_armcap_P " << OPENSSL_armcap_P;
    const char* want = getenv("SHA256_PATH");
    if (want != nullptr) {
        std::string path = (OPENSSL_armcap_P & (1u << 4)) ? "armv8" : (OPENSSL_armcap_P & 1u) ? "neon" : "armv4";
        EXPECT_EQ(path, want) << "OPENSSL_armcap_P " << OPENSSL_armcap_P;
    }
}
#endif
