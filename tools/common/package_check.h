// A package file judged as the updater judges it: the updater's reader
// walks the index and the updater's rule says whether it may be applied,
// with the reasons the updater would print.  Beside that, every entry of the
// index in file order, for people, including the ones the reader passes over
// (unknown tags) or replaces (a module given twice).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "firmware/package_info.h"

struct PackageIndexEntry {
    int64_t position;  // of its tag
    char tag[4];
    int module;  // ModuleKind, -1 for a tag the updater does not know
    int32_t version;
    int32_t size;
    int64_t offset;  // of its first data byte
    bool used;  // the entry the reader took for its module
    // A compressed module's entry (its size is that of its stored data),
    // as far as its head can be read: the method and the module's size.
    bool compressed = false;
    int32_t method = 0;
    int32_t moduleSize = -1;  // -1: no whole head
    // A piece table's entry, as far as it can be read: its pieces (-1: no
    // whole head), their size's log, the base release's version and the
    // flags, and how many pieces carry a frame and have a plan.
    int32_t tablePieces = -1;
    uint32_t tablePieceLog = 0;
    int32_t tableBase = 0;
    uint32_t tableFlags = 0;
    int32_t tableFrames = 0, tablePlanned = 0;
    int32_t tablePartial = 0;  // of the frames, the partial ones (thin packages)
};

struct PackageCheck {
    int64_t bytes = 0;       // file size
    int64_t extension = -1;  // header extension length; -1 without a whole header
    std::vector<PackageIndexEntry> entries;  // as far as their heads can be read
    int readResult = 0;                      // the reader's Init
    bool accepted = false;                   // the updater would apply it
    std::vector<std::string> problems;       // why not, one line each, as the updater prints them
    // What a device whose updater predates compressed modules is left
    // without, one line each (none for a package without them).
    std::vector<std::string> olderUpdaterNotes;
};

// The package at `path` (a host path) opened for reading as the updater
// opens it: only a regular file, so a FIFO is refused, not waited on, and a
// device is not read as a package.  NULL with *error naming the path.
FILE* open_package_file(const std::string& path, std::string* error);

// Reads the package at `path` (a host path) with `reader`, which must be
// fresh.  0, or -1 with *error when the file cannot be opened.
int package_check(const std::string& path, UpdatePackageInfoGetter& reader, PackageCheck* check,
                  std::string* error);

// The module size of an entry: a compressed one's from its head.
int32_t entry_module_size(const PackageIndexEntry& e);

// The room of a module's place on the device, in bytes.
uint32_t module_room(int module);
