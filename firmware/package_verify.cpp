#include "firmware/package_verify.h"

#include <string.h>

int package_verify(FILE* file, const TrustedKeys& keys, int copyTags, const CheckReport* report,
                   PackageVerdict* verdict)
{
    verdict->signaturesChecked = keys.count > 0;
    verdict->keyId[0] = '\0';
    verdict->reason[0] = '\0';
    int read = manifest_read(file, &verdict->contents, verdict->reason);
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
        manifest_signature_check(verdict->contents, keys, verdict->keyId, verdict->reason) < 0)
        return -1;
    return manifest_check_package(file, verdict->contents, copyTags ? verdict->tags : NULL, report,
                                  verdict->reason);
}
