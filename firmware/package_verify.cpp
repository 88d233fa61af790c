/*
 * Judges a package in stages, cheapest first: the manifest is read, a keyed device checks the
 * signature and then its own record, the data is matched to the manifest, and the piece tables are
 * read last. Each stage runs only if the one before it passed, and a failing stage ends the
 * judgement with its reason in the verdict. The proof and the piece tables in the verdict own
 * memory, which package_verdict_free releases.
 */
#include "firmware/package_verify.h"

#include <string.h>

// What a keyed device's record says of a package whose signature it took:
// 1, or -1 with the reason.
static int record_takes(const TrustRecord* record, PackageVerdict* verdict)
{
    if (record == NULL)
        return 1;
    uint32_t index = verdict->contents.trust.rollbackIndex;
    verdict->belowFloor = 1;  // unless it passes both
    if (index < record->rollbackIndex) {
        snprintf(verdict->reason, REASON_SIZE, "bad package: rollback index %u is below the device's %u",
                 index, record->rollbackIndex);
        return -1;
    }
    // The raise is tried on a copy, so judging a package leaves the device's record as it was.
    TrustRecord raised = *record;
    if (trust_record_raise(&raised, verdict->contents) < 0) {
        snprintf(verdict->reason, REASON_SIZE,
                 "bad package: it revokes more keys than the %d this device can hold",
                 TRUST_RECORD_MAX_REVOKED);
        return -1;
    }
    verdict->belowFloor = 0;
    return 1;
}

int package_verify(FILE* file, const TrustedKeys& keys, const TrustRecord* record, int withProof,
                   const CheckReport* report, PackageVerdict* verdict, const DevicePlaces* places)
{
    // Both owning members are emptied before the first return, so package_verdict_free may be
    // called whatever the outcome.
    verdict->proof.value = NULL;
    verdict->proof.count = 0;
    piece_tables_clear(&verdict->pieces);
    memset(verdict->held, 0, sizeof verdict->held);
    verdict->signaturesChecked = keys.count > 0;
    verdict->keyId[0] = '\0';
    verdict->reason[0] = '\0';
    verdict->belowFloor = 0;
    int read = manifest_read(file, &verdict->contents, verdict->reason);
    // Both failures become -1 here; only the return value still tells an unreadable file (-2) from
    // a damaged manifest.
    verdict->manifest = read < 0 ? -1 : read;
    if (read < 0)
        return read;
    if (verdict->manifest == 0) {
        if (!verdict->signaturesChecked)
            return 1;
        snprintf(verdict->reason, REASON_SIZE,
                 "bad package: it is not signed (it carries no manifest), and this device takes"
                 " signed packages only");
        return -1;
    }
    // The signature first: it is cheap, and a package nobody trusted signed
    // needs no digest of its data.
    if (verdict->signaturesChecked &&
        (manifest_signature_check(verdict->contents, keys, record, verdict->keyId, verdict->reason) < 0 ||
         record_takes(record, verdict) < 0))
        return -1;
    if (withProof && proof_chain_start(&verdict->proof, verdict->contents) < 0) {
        proof_chain_free(&verdict->proof);
        snprintf(verdict->reason, REASON_SIZE, "bad package: no memory to check it with");
        return -2;
    }
    int result = manifest_check_package(file, verdict->contents, withProof ? &verdict->proof : NULL,
                                        report, verdict->reason, places, verdict->held);
    if (result > 0)
        result = piece_tables_read(file, verdict->contents, &verdict->pieces, verdict->reason);
    // The reason stays readable after this, since only the proof and the piece tables are let go.
    if (result < 0)
        package_verdict_free(verdict);
    return result;
}

void package_verdict_free(PackageVerdict* verdict)
{
    proof_chain_free(&verdict->proof);
    piece_tables_free(&verdict->pieces);
}
