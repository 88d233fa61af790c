/*
 * Hands out one module's stored bytes in order, proving them block by block against the chain
 * recorded when the package was checked. Read and Pass share m_at, which also gives the number of
 * the block to prove, so either may follow the other at a block boundary. While a buffered block
 * is partly used, the package's stream stands at that block's end, ahead of m_at.
 */
#include "firmware/copy_check.h"

#include <stdlib.h>
#include <string.h>

StoredProof stored_proof_checked(const ProofChain* chain, int entry)
{
    StoredProof proof = {true, chain, entry};
    return proof;
}

StoredProof stored_proof_unchecked(void)
{
    StoredProof proof = {false, NULL, -1};
    return proof;
}

CopyCheck::CopyCheck(FILE* package, const StoredProof& proof, int64_t size)
    : m_package(package), m_proof(proof), m_size(size), m_at(0), m_blockAt(0), m_blockBytes(0),
      m_buffer(NULL)
{
}

CopyCheck::~CopyCheck()
{
    free(m_buffer);
}

long CopyCheck::ReadProvenBlock(unsigned char* to)
{
    if (m_proof.chain == NULL || m_proof.entry < 0 || m_at >= m_size)
        return COPY_READ_CHANGED;
    int64_t left = m_size - m_at;
    size_t bytes = left < PROOF_BLOCK ? (size_t)left : (size_t)PROOF_BLOCK;
    if (fread(to, 1, bytes, m_package) != bytes)
        return COPY_READ_SHORT;
    uint32_t block = (uint32_t)(m_at / PROOF_BLOCK);
    // The chain holds the entry's final digest for its last block and a chaining value for the
    // others, so the comparison must know which one this is.
    bool last = m_at + (int64_t)bytes == m_size;
    if (!proof_block_matches(*m_proof.chain, (uint32_t)m_proof.entry, block, to, bytes, last)) {
        // What the card served instead must not be taken for checked bytes.
        memset(to, 0, bytes);
        return COPY_READ_CHANGED;
    }
    return (long)bytes;
}

int CopyCheck::Read(void* to, size_t length)
{
    // Neither m_at nor m_size plays a part here, so an unchecked read is not stopped at the
    // module's end.
    if (!m_proof.checked)
        return fread(to, 1, length, m_package) == length ? 1 : COPY_READ_SHORT;
    unsigned char* out = (unsigned char*)to;
    while (length > 0) {
        // With a block buffered from 0 and m_at at 100, all but its first 100 bytes remain.
        int64_t buffered = m_blockAt + (int64_t)m_blockBytes - m_at;
        if (m_blockBytes > 0 && buffered > 0) {
            size_t n = length < (size_t)buffered ? length : (size_t)buffered;
            memcpy(out, m_buffer + (m_at - m_blockAt), n);
            out += n;
            length -= n;
            m_at += (int64_t)n;
            continue;
        }
        int64_t left = m_size - m_at;
        size_t whole = left < PROOF_BLOCK ? (size_t)left : (size_t)PROOF_BLOCK;
        // The buffer is drained here, so m_at is on a block boundary; a short last block counts as
        // whole.
        if (length >= whole && left > 0) {
            // A whole block asked for: proven where it is read.
            long got = ReadProvenBlock(out);
            if (got < 0)
                return (int)got;
            out += got;
            length -= (size_t)got;
            m_at += got;
            m_blockBytes = 0;
            continue;
        }
        if (m_buffer == NULL && (m_buffer = (unsigned char*)malloc(PROOF_BLOCK)) == NULL)
            return COPY_READ_SHORT;
        // Also reached when no data is left: asking beyond m_size ends in COPY_READ_CHANGED.
        long got = ReadProvenBlock(m_buffer);
        if (got < 0) {
            m_blockBytes = 0;
            return (int)got;
        }
        m_blockAt = m_at;
        m_blockBytes = (size_t)got;
    }
    return 1;
}

int CopyCheck::Pass(const unsigned char* bytes, size_t length)
{
    int64_t left = m_size - m_at;
    size_t whole = left < PROOF_BLOCK ? (size_t)left : (size_t)PROOF_BLOCK;
    // A block boundary means nothing buffered is pending, so the relative seek below starts from
    // m_at.
    if (!m_proof.checked || m_proof.chain == NULL || m_proof.entry < 0 || m_at % PROOF_BLOCK != 0 ||
        left <= 0 || length != whole)
        return 0;
    uint32_t block = (uint32_t)(m_at / PROOF_BLOCK);
    if (!proof_block_matches(*m_proof.chain, (uint32_t)m_proof.entry, block, bytes, length,
                             m_at + (int64_t)length == m_size) ||
        fseeko(m_package, (off_t)length, SEEK_CUR) != 0)
        return 0;
    m_at += (int64_t)length;
    m_blockBytes = 0;
    return 1;
}
