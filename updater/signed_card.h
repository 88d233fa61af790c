// The update card's other files on a device that takes signed packages
// only: wfconf.ini and the waveform files reach the waveform tool only as
// the package's manifest lists them.  Each is copied once into a private
// folder (SIGNED_CARD_DIR), checked there, and handed to the tool from
// there, so the card cannot swap a file between the check and the tool's
// read.
#pragma once

struct PackageManifest;

// Makes the private folder, empty.  1, or -1 with the line printed.
int SignedCardOpen();

// Copies `name` of the update folder into the private folder and checks the
// copy against `manifest`'s record of it.  1; -1 with one line printed that
// says why the waveform step is skipped (not signed, differs from what was
// signed, cannot be copied).
int SignedCardTake(const PackageManifest& manifest, const char* name);

// Removes the private folder and what it holds.
void SignedCardClose();
