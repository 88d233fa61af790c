// Whether a device with a given set of trusted keys takes a package, by its
// manifest and signatures; the updater decides with it, and pkgtool verify
// tells what a device would decide.
//
// Without a trusted key a package without a manifest is taken as it is; one
// with a manifest must match it in layout and digests (its signatures are
// not looked at).  With a trusted key a package must carry a manifest with a
// good signature of a trusted key in one of its slots, and match it.
#pragma once

#include <stdio.h>

#include "firmware/manifest.h"
#include "firmware/signature.h"

struct PackageVerdict {
    int manifest;           // 1 the package carries one, 0 not, -1 a damaged one
    int signaturesChecked;  // the device holds a trusted key
    char keyId[KEY_ID_TEXT_SIZE];  // of the good signature, when checked
    char reason[REASON_SIZE];      // why it is refused
    PackageManifest contents;
    CopyTag tags[PACKAGE_MANIFEST_MAX_ENTRIES];  // with `copyTags`
};

// The package on `file` judged for a device holding `keys`.  With
// `copyTags` the keyed digests for the writer's copy check are taken too.
// `report` (or NULL) hears how far the walk of a package with a manifest
// has come (manifest_check_package).
// 1: taken.  -1: refused, the reason in verdict->reason.  -2: the file
// cannot be read (reason too).
int package_verify(FILE* file, const TrustedKeys& keys, int copyTags, const CheckReport* report,
                   PackageVerdict* verdict);
