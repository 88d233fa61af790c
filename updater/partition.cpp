// Placeholder until the partitioning step lands.
#include "updater/partition.h"

int MBR(int) { return 1; }
