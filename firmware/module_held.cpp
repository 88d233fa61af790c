/*
 * Each Read tries the block at the device's place first and falls back to the package within the
 * same call, with m_check judging both.
 */
#include "firmware/module_held.h"

#include <string.h>

static_assert((1 << HeldBytes::BLOCK_LOG) == PROOF_BLOCK, "a held module is proven block by block");

HeldBytes::HeldBytes(FILE* package, const StoredProof& proof, int storedSize, const char* device,
                     int64_t placeStart)
    : m_check(package, proof, storedSize), m_devicePath(device), m_placeStart(placeStart), m_at(0),
      m_deviceOpen(false), m_kept(false)
{
}

HeldBytes::~HeldBytes()
{
    // m_device is opened only in Start, which may have failed or never run.
    if (m_deviceOpen)
        medium_close(&m_device);
}

int HeldBytes::Start()
{
    // A place that cannot be read is no source: every block comes from the
    // package then.
    m_deviceOpen = m_devicePath != NULL && m_placeStart >= 0 &&
                   medium_open(&m_device, m_devicePath, PROOF_BLOCK, MEDIUM_FILE_DIRECT) > 0;
    return 1;
}

int HeldBytes::Read(void* to, size_t length)
{
    const unsigned char* held =
        m_deviceOpen ? medium_read(&m_device, (off_t)(m_placeStart + m_at), length) : NULL;
    // Moves on whichever source serves the block: after a first block of 262144 bytes, the second
    // is sought at m_placeStart + 262144.
    m_at += (int64_t)length;
    m_kept = held != NULL && m_check.Pass(held, length) > 0;
    if (m_kept) {
        memcpy(to, held, length);
        return 1;
    }
    int rc = m_check.Read(to, length);
    // Any negative code but COPY_READ_CHANGED becomes SOURCE_SHORT.
    return rc == COPY_READ_CHANGED ? SOURCE_CHANGED : rc < 0 ? SOURCE_SHORT : 1;
}
