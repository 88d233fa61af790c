// Signed packages on this device: which package may be applied at all, by
// its manifest, the maker's signature and the device's trust record, and the
// proof while writing that the bytes copied are those that were checked.
//
// A package that carries a manifest is checked before the partitioning
// step: on a device holding a trusted key (compiled in or in
// TRUSTED_KEYS_FILE) its signature, rollback index and revoked keys as well,
// and a package the maker did not sign is refused there; a device without a
// key checks its layout and digests.  Either way a refused package leaves the
// partition table and partition 1 alone.  A device without a key takes a
// package without a manifest as it always has.
#pragma once

#include "firmware/module_source.h"

class UpdatePackageInfoGetter;
struct PackageManifest;

// Before the partitioning step: the whole check.  1: go on (also for a
// package without a manifest on a device without a key, or one that cannot
// be opened there: the update sequence says so); -1: refused, one line
// printed and shown naming the reason.
// A package with modules in pieces is decided too, for every module in
// pieces that this run or a second stage writes (in `factoryMode`): the
// pieces the device holds in place, and every other piece's frame read and
// proven.  A module stored as it is whose bytes the device holds at its
// place is digested there, and none of its data is read from the card.
int CheckSignedPackage(const char* updateFile, int factoryMode);

// At the start of the update sequence: 1 when CheckSignedPackage took this
// very package file, unchanged since; otherwise (an update sequence started
// on its own, or on another file) the same check, with the same results.
int CheckPackageManifest(const char* updateFile, int factoryMode);

// After the reader has walked the index: its records must be those of the
// checked manifest.  1 (also when no manifest was checked); -1: refused,
// the reason printed and shown.
int CheckReaderAgainstManifest(UpdatePackageInfoGetter& reader);

// How the package holds `module` and what proves its stored bytes, for the
// module's writer: the checked proof of the module's entry, or, when no
// manifest was checked, nothing to prove them by; for a module in pieces,
// its decided piece table and its place; for a module stored as it is that
// the device held during the check, its place.  The proof stays the
// check's, valid until the next check.
ModuleOrigin CheckedModuleOrigin(UpdatePackageInfoGetter& reader, int module);

// The signed manifest the update card's other files must match, or NULL
// where they are taken as they are (a device without a trusted key).
const PackageManifest* CardFilesSignedBy();

// Why the last check refused its package (RefusalKind,
// firmware/result_record.h), for the result record.
int PackageRefusal();

// Once every module of a run is written and verified, before the version
// table records them: a keyed device raises its trust record to the
// package's rollback index and adds the keys it revokes.  1 (also when
// nothing was to change, or the device holds no key); -1 when the record
// could not be written (a line printed): the device keeps its old floor.
int RaiseTrustRecord();
