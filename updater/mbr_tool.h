// The partition-table tool: writes (-w) or prints (-r) the master boot
// record of a device file (-f) of a given size in blocks (-s).
#pragma once

// Always 0; everything it reports goes to standard output.
int mbr_main(int argc, char** argv);
