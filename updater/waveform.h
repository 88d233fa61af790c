// The waveform hook: wfconf.ini on the update card may ask for a new display
// waveform, installed by the external update-wf tool.
#pragma once

enum {
    // Bytes of wfconf.ini that are read; the rest of the file is ignored.
    WAVEFORM_CONFIG_READ_MAX = 2048,
    // Longest command line the tool is run with.
    WAVEFORM_COMMAND_MAX = 255,
};

void UpdateWaveform();

// Runs the tool on its command line (at most WAVEFORM_COMMAND_MAX characters,
// the paths single-quoted for the shell).
typedef void (*WaveformToolRunner)(char* commandLine);

// The hook on text already read (at most WAVEFORM_CONFIG_READ_MAX bytes, up
// to its first NUL; cut in place): its pieces go into the environment, the
// tool's command line is built from the keys and handed to runTool while the
// pieces are there, then the environment is put back as it was.  runTool is
// not called when the keys ask for no run.
void ApplyWaveformConfig(char* text, WaveformToolRunner runTool);
