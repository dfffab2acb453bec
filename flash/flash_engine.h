// Puts one firmware package into one channel's flash: erase, blank check of the
// CLR sections, write (header last), read-back verify; up to three attempts.
#pragma once

#include "package/package_format.h"

#include <atomic>
#include <cstdint>

// Progress of a run, written by the engine and read by another thread at any time.
struct FlashProgress {
    std::atomic<int32_t>& status;  // 3..9
    std::atomic<int32_t>& percent; // progress of the current phase, 0..100
    std::atomic<int32_t>& attempt; // 0, 1 or 2
};

constexpr int FLASH_ATTEMPTS = 3;

// Programs the package into the region chosen by `regionFlag` (0: the upgrade
// region, else the factory region) of the channel at `channel` in the device table.
// Returns 1 when verified, 0 after three failed attempts, or when the run cannot begin
// (the channel does not open, no buffers): an erase error of the first attempt. `began`,
// when given, is set once a request that changes the flash is about to be sent.
int ProgramFlash(int channel, const PackageRecord& package, FlashProgress progress, int regionFlag,
                 bool* began = nullptr);

// What a run that cannot begin its erase phase reports: an erase error of its first
// attempt, at 0 percent. Leaving the fields as they were would let a reload, or a
// worker's code from an earlier run, report a channel never programmed as a success.
void ReportCannotBegin(FlashProgress progress);
