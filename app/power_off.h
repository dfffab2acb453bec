// Powering the computer off, when only a power cycle brings the cards onto their
// new firmware.
#pragma once

// Enables the shutdown privilege and asks Windows to power off at once. Returns 1
// when Windows accepted the request, 0 otherwise.
int PowerOffComputer();
