// The rules of an upgrade run: which channels get a reload, which codes call for a power
// cycle, how a phase's end code is read, which ends are good, and which codes show their
// progress.
#pragma once

#include "status_codes.h"

// A verified channel that will not be reloaded runs its new firmware only after a
// power cycle.
constexpr int UpgradePhaseStatus(int status, bool reload) {
    return status == STATUS_VERIFIED && !reload ? STATUS_SHUTDOWN_REQUIRED : status;
}

// An erase, write or verify that failed for good.
constexpr bool ProgrammingFailed(int status) {
    return status == STATUS_ERASE_ERROR || status == STATUS_WRITE_ERROR ||
           status == STATUS_VERIFY_ERROR;
}

// Only a channel whose new image verified gets a reload worker. One without a package
// or up to date has nothing to reload; one whose programming failed (or could not
// begin) still runs its old firmware, and booting its half-written flash would take
// away the chance to try again first.
constexpr bool GetsReload(int status) {
    return status == STATUS_VERIFIED;
}

// Codes that call for a power cycle at the end of the upgrade phase and of the
// reload phase.
constexpr bool PowerCycleAfterUpgrade(int status) {
    return status == STATUS_VERIFIED || status == STATUS_RELOAD_ERROR ||
           status == STATUS_SHUTDOWN_REQUIRED;
}
constexpr bool PowerCycleAfterReload(int status) {
    return status == STATUS_RELOAD_ERROR || status == STATUS_DISABLE_ERROR ||
           status == STATUS_ENABLE_ERROR || status == STATUS_SHUTDOWN_REQUIRED;
}

// A channel ends a run well reloaded, up to date, without a package, or verified (or
// found staged) and waiting for a power cycle. Anything else failed.
constexpr bool RunEndedWell(int status) {
    return status == STATUS_NO_PACKAGE || status == STATUS_UP_TO_DATE || status == STATUS_SUCCESS ||
           status == STATUS_SHUTDOWN_REQUIRED;
}

// Erasing, writing and verifying show their percent.
constexpr bool ShowsProgress(int status) {
    return status == STATUS_ERASING || status == STATUS_WRITING || status == STATUS_VERIFYING;
}
