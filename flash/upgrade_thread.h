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
    // What the worker reports when its upgrade thread could not be started: no package
    // or up to date as RunUpgrade would decide, else a programming that could not begin.
    void UpgradeNotStarted();
    // When its reload thread could not be started: a reload error, so the channel that
    // holds its new image asks for the power cycle that brings it up.
    void ReloadNotStarted();

    os::HANDLE m_hThread = nullptr; // written by the dialog only
    int m_nChannel = 0;             // written by the dialog before a start
    int m_bForce = 0;               // written by the dialog before an upgrade start
    // Written before an upgrade start: a region that already holds the package, header
    // and sections verified, is not written again; the worker then reports it verified
    // with m_bStaged set.
    int m_bSkipStaged = 0;
    // Written by the worker's thread, read by the dialog's: whole 32-bit values,
    // no order between them relied on.
    std::atomic<int32_t> m_nStatus{STATUS_READY};
    std::atomic<int32_t> m_nPercent{0};
    std::atomic<int32_t> m_nRetry{0};
    // 1 while the reload has its device disabled, until the enable has returned.
    std::atomic<int32_t> m_bRestarting{0};
    // 1 when the upgrade found the package already in place and wrote nothing.
    std::atomic<int32_t> m_bStaged{0};

private:
    // The package to program, or null after reporting that there is nothing to do.
    const PackageRecord* ChoosePackage();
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
