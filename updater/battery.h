// The reader's battery, as the kernel's power-supply class tells it
// (POWER_SUPPLY_DIR): the update must not start on a charge that may not
// last it.
#pragma once

struct Battery {
    int present;   // 1 when a battery's charge could be read
    int percent;   // the charge, 0 to 100: the lower one of two batteries;
                   // 100 without a battery that could be read
    int charging;  // 1 when that battery says "Charging" or "Full", or a
                   // supply of another kind (mains, USB) is online
};

// Reads every supply.  No battery, or one whose capacity is not a number
// from 0 to 100, counts as full, as a factory jig without one must update.
void ReadBattery(Battery* battery);
