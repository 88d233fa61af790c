#include "firmware/copy_check.h"

#include <stdlib.h>
#include <string.h>

// The armed module: where its data is read up to, and the block last
// proven.  The module source asks for whole blocks, which are proven where
// they are read; a block is read into `buffer` only for a caller that asks
// for less than a whole block.
static bool s_armed = false;
static const ProofChain* s_chain = NULL;
static int s_entry = -1;
static int64_t s_size = 0;
static int64_t s_at = 0;          // bytes of the module handed out
static int64_t s_blockAt = 0;     // module position of the block in `buffer`
static size_t s_blockBytes = 0;   // its length, 0: none there
static unsigned char* s_buffer = NULL;

void copy_check_arm(const ProofChain* chain, int entry, int size)
{
    s_armed = true;
    s_chain = chain;
    s_entry = entry;
    s_size = size;
    s_at = 0;
    s_blockAt = 0;
    s_blockBytes = 0;
}

void copy_check_disarm(void)
{
    s_armed = false;
    free(s_buffer);
    s_buffer = NULL;
    s_blockBytes = 0;
}

// Reads the block that begins at the module's position s_at into `to` and
// proves it.  Its length, or a CopyReadResult.
static long read_proven_block(FILE* package, unsigned char* to)
{
    if (s_chain == NULL || s_entry < 0 || s_at >= s_size)
        return COPY_READ_CHANGED;
    int64_t left = s_size - s_at;
    size_t bytes = left < PROOF_BLOCK ? (size_t)left : (size_t)PROOF_BLOCK;
    if (fread(to, 1, bytes, package) != bytes)
        return COPY_READ_SHORT;
    uint32_t block = (uint32_t)(s_at / PROOF_BLOCK);
    bool last = s_at + (int64_t)bytes == s_size;
    if (!proof_block_matches(*s_chain, (uint32_t)s_entry, block, to, bytes, last)) {
        // What the card served instead must not be taken for checked bytes.
        memset(to, 0, bytes);
        return COPY_READ_CHANGED;
    }
    return (long)bytes;
}

int copy_check_read(FILE* package, void* to, size_t length)
{
    if (!s_armed)
        return fread(to, 1, length, package) == length ? 1 : COPY_READ_SHORT;
    unsigned char* out = (unsigned char*)to;
    while (length > 0) {
        int64_t buffered = s_blockAt + (int64_t)s_blockBytes - s_at;
        if (s_blockBytes > 0 && buffered > 0) {
            size_t n = length < (size_t)buffered ? length : (size_t)buffered;
            memcpy(out, s_buffer + (s_at - s_blockAt), n);
            out += n;
            length -= n;
            s_at += (int64_t)n;
            continue;
        }
        int64_t left = s_size - s_at;
        size_t whole = left < PROOF_BLOCK ? (size_t)left : (size_t)PROOF_BLOCK;
        if (length >= whole && left > 0) {
            // A whole block asked for: proven where it is read.
            long got = read_proven_block(package, out);
            if (got < 0)
                return (int)got;
            out += got;
            length -= (size_t)got;
            s_at += got;
            s_blockBytes = 0;
            continue;
        }
        if (s_buffer == NULL && (s_buffer = (unsigned char*)malloc(PROOF_BLOCK)) == NULL)
            return COPY_READ_SHORT;
        long got = read_proven_block(package, s_buffer);
        if (got < 0) {
            s_blockBytes = 0;
            return (int)got;
        }
        s_blockAt = s_at;
        s_blockBytes = (size_t)got;
    }
    return 1;
}
