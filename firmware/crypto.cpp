#include "firmware/crypto.h"

#include <errno.h>
#include <unistd.h>

// OpenSSL 3.0 marks its low-level digest calls deprecated in favour of EVP,
// which would bring its providers into the static updater (about 2 MB).
// This file asks for the 1.1.1 interface, where they are not deprecated:
// the warning stays out of the build here, and only here.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256::state), "Sha256 holds OpenSSL's SHA256_CTX");
static_assert(alignof(SHA256_CTX) <= alignof(Sha256), "Sha256 is aligned for SHA256_CTX");
static_assert(SHA256_DIGEST_LENGTH == SHA256_BYTES, "SHA-256 digests are 32 bytes");

static SHA256_CTX* context(Sha256* s)
{
    return reinterpret_cast<SHA256_CTX*>(s->state);
}

// The calls below cannot fail for a valid context (they return 1), so
// their results are not passed on.
void sha256_init(Sha256* s)
{
    SHA256_Init(context(s));
}

void sha256_update(Sha256* s, const void* data, size_t length)
{
    SHA256_Update(context(s), data, length);
}

void sha256_final(Sha256* s, unsigned char digest[SHA256_BYTES])
{
    SHA256_Final(digest, context(s));
}

void sha256(const void* data, size_t length, unsigned char digest[SHA256_BYTES])
{
    Sha256 s;
    sha256_init(&s);
    sha256_update(&s, data, length);
    sha256_final(&s, digest);
}

// The chaining value is SHA-256's eight state words, stored big-endian as
// a digest is; resuming puts them back with the count of bytes hashed.
void sha256_chain_value(const Sha256* s, unsigned char value[SHA256_BYTES])
{
    const SHA256_CTX* c = reinterpret_cast<const SHA256_CTX*>(s->state);
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            value[4 * i + b] = (unsigned char)(c->h[i] >> (24 - 8 * b));
}

void sha256_resume(Sha256* s, const unsigned char value[SHA256_BYTES], uint64_t hashed)
{
    SHA256_CTX* c = context(s);
    SHA256_Init(c);
    if (hashed == 0)
        return;
    for (int i = 0; i < 8; ++i)
        c->h[i] = (SHA_LONG)value[4 * i] << 24 | (SHA_LONG)value[4 * i + 1] << 16 |
                  (SHA_LONG)value[4 * i + 2] << 8 | value[4 * i + 3];
    uint64_t bits = hashed * 8;
    c->Nl = (SHA_LONG)bits;
    c->Nh = (SHA_LONG)(bits >> 32);
}

long long sha256_of_file(int from, int to, long long most, unsigned char digest[SHA256_BYTES])
{
    Sha256 s;
    sha256_init(&s);
    unsigned char buffer[16 * 1024];
    long long total = 0;
    while (most < 0 || total <= most) {
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        if (to >= 0 && write(to, buffer, (size_t)got) != got)
            return -1;
        sha256_update(&s, buffer, (size_t)got);
        total += got;
    }
    sha256_final(&s, digest);
    return total;
}
