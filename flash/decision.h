// The one plan of a channel: everything the program decides about it before anything is
// written. The list, the console program's commands, the result document and the
// worker on its own thread all ask PlanChannel, so no two of them can decide apart.
#pragma once

#include "device/device_table.h"
#include "package/package_format.h"

#include <string>
#include <vector>

// What a run does with the channel.
enum class PlanAction : int {
    NoPackage,   // no package fits: nothing to write
    Nothing,     // its package is not newer (and not forced): nothing to write
    DriverFirst, // its driver is older than the driver package, which comes first
    Program,     // erase, write and verify `ChannelPlan::region`
    Staged,      // `ChannelPlan::stagedRegion` already holds the package whole: nothing to write
};

// Why, as a code.
enum class PlanReason : int {
    NoPackage,      // no package for its product, variant and revision
    UpToDate,       // the package is not newer than the installed firmware
    DriverOutdated, // the driver package is newer than the channel's driver
    Newer,          // the package is newer than the installed firmware
    Forced,         // not newer, but the run is forced
    StagedUpgrade,  // the upgrade region holds the package
    StagedFactory,  // the factory region holds the package
};

struct PlanOptions {
    bool force = false;      // program a package that is not newer, too
    bool driverFirst = true; // an outdated driver holds the channel back; false once the
                             // run has dealt with the driver
    bool stagedTest = false; // read the flash back for a package already in place
};

struct ChannelPlan {
    const PackageRecord* package = nullptr; // null: no package fits the channel
    bool driverOutdated = false;            // the driver package is newer than its driver
    bool driverNewer = false;               // its driver is newer than the driver package
    bool newer = false;                     // the package is newer than the installed firmware
    int region = -1;                        // where the package goes: 0 upgrade, 1 factory
    bool safe = false;                      // only the upgrade region would be rewritten
    // The upgrade section that reaches into the factory region's header area and so makes
    // an upgrade-region package unsafe; -1 when none does.
    int unconfinedSection = -1;
    // The region found holding the package whole (also for a channel whose driver comes
    // first); -1 when none was, or none was read.
    int stagedRegion = -1;
    PlanAction action = PlanAction::NoPackage;
    PlanReason reason = PlanReason::NoPackage;

    bool Staged() const { return action == PlanAction::Staged; }
    // Whether the run writes the factory region, the copy a card falls back to.
    bool WritesFactory() const { return action == PlanAction::Program && region == 1; }
};

// Plans the channel of device table entry `channel`. Only with `stagedTest` is its flash
// read (never written): the upgrade region first when the package may live there, then
// the region the package would be written to.
ChannelPlan PlanChannel(int channel, const PlanOptions& options = {});

// Starts a thread for channels' work (reading them back for a staged test, a channel's
// upgrade or its reload). Such a thread keeps its buffers on the heap and needs little
// stack, and a run may start one per channel at once: each reserves a small stack, not
// the default.
os::HANDLE StartChannelThread(os::LPTHREAD_START_ROUTINE task, void* param);

// Plans the channels of `channels` (device table entries), in that order. With
// `stagedTest` their flash is read back on threads of their own: a few, one per
// processor, take the channels in turn while reading is the processor's own work (as
// many threads would only queue for the processors); once no read has ended for a
// millisecond the reads are waiting on their cards, and every channel not yet taken gets
// a thread of its own, so that the whole costs about the slowest channel's read rather
// than their sum. It returns once all have ended (for a console front end: the dialog's
// thread never waits).
std::vector<ChannelPlan> PlanChannels(const std::vector<int>& channels, const PlanOptions& options);

// The code a channel's upgrade ends with when nothing is programmed: no package, up to
// date (also for a driver dealt with elsewhere), or verified for a package found staged.
// For a plan that programs, the code of a programming that could not begin.
int UnprogrammedStatus(const ChannelPlan& plan);

// The words of the list's decision, as string ids: "Upgrade required" or the up-to-date
// text, with the safe re-install suffix; the missing package text; or the driver text,
// which comes first. `suffix` is 0 when there is none.
struct DecisionWords {
    unsigned text;
    unsigned suffix;
};
DecisionWords DecisionTextIds(const ChannelPlan& plan);

// The channel's name: ANSI text in the thread's code page, read no further than its
// field even when the driver left no terminator in it.
std::u16string ChannelName(const QVCAP_DEVICE_INFO& info);

// The channel as both front ends name it: its board and channel key, then its name
// ("01-0 Quad").
std::u16string ChannelLabel(const QVCAP_DEVICE_INFO& info);
