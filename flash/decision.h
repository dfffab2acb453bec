// What the program decides for one channel before a run, and how it words it: the
// package that fits, whether it is newer, whether the channel is a safe re-install,
// and whether its driver is older than the driver package beside the program.
#pragma once

#include "device/device_table.h"
#include "package/package_format.h"

#include <string>

struct UpgradeDecision {
    const PackageRecord* package = nullptr; // null: no package fits the channel
    bool newer = false;                     // the package's version is newer than the installed one
    bool safe = false;                      // only the upgrade region would be rewritten
    bool driverOutdated = false;            // the driver package is newer than the channel's driver
};

// Decides for one channel from the catalogue.
UpgradeDecision DecideUpgrade(const DeviceRecord& record);

// The words of the list's decision, as string ids: "Upgrade required" or the up-to-date
// text, with the safe re-install suffix; the missing package text; or the driver text,
// which comes first. `suffix` is 0 when there is none.
struct DecisionWords {
    unsigned text;
    unsigned suffix;
};
DecisionWords DecisionTextIds(const UpgradeDecision& decision);

// The channel's name: ANSI text in the thread's code page, read no further than its
// field even when the driver left no terminator in it.
std::u16string ChannelName(const QVCAP_DEVICE_INFO& info);
