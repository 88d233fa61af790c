// The emulated e-ink panel: a regular file standing for /dev/fb0.
#pragma once

// 1 when fd is the regular file that stands for /dev/fb0 in a sandbox.
int panel_is_emulated(int fd);

// Answers one framebuffer request on the emulated panel, as the kernel's
// e-ink driver would; returns the request's result.
int panel_request(int fd, unsigned long request, unsigned long arg);
