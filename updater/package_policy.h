// Signed packages on this device: which package may be applied at all, by
// its manifest and the maker's signature, and the proof while writing that
// the bytes copied are those that were checked.
//
// A device holding a trusted key (compiled in or in TRUSTED_KEYS_FILE)
// checks the package before the partitioning step: a package the maker did
// not sign must not even rewrite the partition table.  A device without one
// checks a package that carries a manifest at the start of the update
// sequence, and takes a package without one as it always has.
#pragma once

class UpdatePackageInfoGetter;

// On a device with a trusted key, or whose key file cannot be read: the
// whole check.  1: go on (also on a device without a key: nothing done);
// -1: refused, one line printed and shown naming the reason.
int CheckSignedPackage(const char* updateFile);

// On a device without a trusted key: a package that carries a manifest is
// checked against it (on a keyed device, the whole check unless
// CheckSignedPackage has made it).  1: go on; -1: refused, the reason
// printed and shown.
int CheckPackageManifest(const char* updateFile);

// After the reader has walked the index: its records must be those of the
// checked manifest.  1 (also when no manifest was checked); -1: refused,
// the reason printed and shown.
int CheckReaderAgainstManifest(UpdatePackageInfoGetter& reader);

// Arms the writer's copy check with the checked digest of `module`'s data
// (nothing when no manifest was checked); DisarmCopyCheck after the write.
void ArmCopyCheck(UpdatePackageInfoGetter& reader, int module);
void DisarmCopyCheck();
