// The worker of one channel: the upgrade task (decide, then program) and the
// reload task, each run on a thread of its own, reporting through three fields
// that the dialog reads at any time.
#pragma once

#include "package/package_format.h"
#include "platform/os.h"
#include "status_codes.h"

#include <atomic>
#include <cstdint>

class CUpgradeThread {
public:
    CUpgradeThread() = default;
    virtual ~CUpgradeThread();
    CUpgradeThread(const CUpgradeThread&) = delete;
    CUpgradeThread& operator=(const CUpgradeThread&) = delete;

    // Looks up the channel's package, skips it when not newer (unless forced),
    // chooses the region and programs it. Returns 0.
    virtual int RunUpgrade();
    // Reloads the channel's firmware and restarts its device. Returns 0.
    virtual int RunReload();

    os::HANDLE m_hThread = nullptr; // written by the dialog only
    int m_nChannel = 0;             // written by the dialog before a start
    int m_bForce = 0;               // written by the dialog before an upgrade start
    // Written by the worker's thread, read by the dialog's: whole 32-bit values,
    // no order between them relied on.
    std::atomic<int32_t> m_nStatus{STATUS_READY};
    std::atomic<int32_t> m_nPercent{0};
    std::atomic<int32_t> m_nRetry{0};
};

// Thread start routines; the parameter is the worker.
os::DWORD UpgradeThreadProc(void* worker);
os::DWORD ReloadThreadProc(void* worker);

// The upgrade decision shared with the device list: whether a package of this
// version replaces the installed one.
constexpr bool NeedsUpgrade(uint16_t packageMajor, uint16_t packageMinor, uint16_t installedMajor,
                            uint16_t installedMinor) {
    return VersionKey(packageMajor, packageMinor) > VersionKey(installedMajor, installedMinor);
}
