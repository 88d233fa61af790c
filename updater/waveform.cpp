// Placeholder until the waveform hook lands.
#include "updater/waveform.h"

void UpdateWaveform() {}
