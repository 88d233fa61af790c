// The waveform hook: wfconf.ini on the update card may ask for a new display
// waveform, installed by the external update-wf tool.
#pragma once

void UpdateWaveform();
