#include "firmware/digest.h"

#include <string.h>

static const uint64_t PRIME1 = 0x9E3779B185EBCA87ull;
static const uint64_t PRIME2 = 0xC2B2AE3D27D4EB4Full;

static inline uint64_t rotl(uint64_t x, int r)
{
    return (x << r) | (x >> (64 - r));
}

static inline uint64_t load64(const unsigned char* p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Eight independent lanes of multiply-add-rotate: the CPU runs them side by
// side, one multiplication per 8 bytes.  Each step is a bijection of its
// lane for a given word and of the word for a given lane, so one changed
// word always changes the digest.
static inline void fold(Digest* d, const unsigned char* p)
{
    for (int i = 0; i < 8; ++i)
        d->lane[i] = rotl(d->lane[i] + load64(p + 8 * i) * PRIME2, 31);
}

void digest_init(Digest* d)
{
    d->lane[0] = PRIME1 + PRIME2;
    d->lane[1] = PRIME2;
    d->lane[2] = 0;
    d->lane[3] = (uint64_t)0 - PRIME1;
    for (int i = 4; i < 8; ++i)
        d->lane[i] = d->lane[i - 4] ^ PRIME1;
    d->tailBytes = 0;
    d->total = 0;
}

void digest_update(Digest* d, const void* data, size_t length)
{
    const unsigned char* p = (const unsigned char*)data;
    d->total += length;
    if (d->tailBytes > 0) {
        size_t take = 64 - d->tailBytes;
        if (take > length)
            take = length;
        memcpy(d->tail + d->tailBytes, p, take);
        d->tailBytes += take;
        p += take;
        length -= take;
        if (d->tailBytes < 64)
            return;
        fold(d, d->tail);
        d->tailBytes = 0;
    }
    for (; length >= 64; p += 64, length -= 64)
        fold(d, p);
    memcpy(d->tail, p, length);
    d->tailBytes = length;
}

uint64_t digest_final(const Digest* d)
{
    uint64_t h = rotl(d->lane[0], 1) + rotl(d->lane[1], 7) + rotl(d->lane[2], 12) +
                 rotl(d->lane[3], 18) + rotl(d->lane[4], 23) + rotl(d->lane[5], 27) +
                 rotl(d->lane[6], 33) + rotl(d->lane[7], 41);
    h ^= d->total * PRIME1;
    for (size_t i = 0; i < d->tailBytes; ++i)
        h = rotl(h ^ (d->tail[i] * PRIME2), 11) * PRIME1;
    h ^= h >> 33;
    h *= PRIME2;
    h ^= h >> 29;
    return h;
}
