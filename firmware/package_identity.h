// The digest that names an update package in the result record, so that
// the next run knows whether it holds the same package.  Read from the
// package's first bytes and its entries' heads only, never its data: the
// record is written before the package check reads the whole file.
//   With a manifest (the header extension): SHA-256 of the header and the
//   whole manifest, which names every entry's digest.
//   Without: SHA-256 of the 40 header bytes and of every index entry's 12
//   head bytes (tag, version, size) in file order, walked by the sizes as
//   the reader walks them, up to the end of the file, an entry cut short or
//   PACKAGE_ENTRIES_MAX entries.
#pragma once

#include <stdio.h>

enum { PACKAGE_IDENTITY_SIZE = 32 };

// 1, or -1 (all zero) when the package cannot be read at all.
int package_identity(FILE* package, unsigned char digest[PACKAGE_IDENTITY_SIZE]);
