// The worker of one channel: the upgrade task (plan, then program) and the reload task,
// each run on a thread of its own. Only the worker's own thread writes what it reports.
#pragma once

#include "decision.h"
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

    // Plans the channel on this thread and programs the region its plan names; a
    // channel with nothing to write reports why. Returns 0.
    virtual int RunUpgrade();
    // Reloads the channel's firmware and restarts its device. Returns 0.
    virtual int RunReload();

    // Written by the run before a start, read by the worker's thread.
    os::HANDLE m_hThread = nullptr;
    int m_nChannel = 0;
    int m_bForce = 0;

    // Written by the worker's thread, read by any other at any time: whole 32-bit values,
    // no order between them relied on.
    std::atomic<int32_t> m_nStatus{STATUS_READY};
    std::atomic<int32_t> m_nPercent{0};
    std::atomic<int32_t> m_nRetry{0};
    // 1 while the reload has its device disabled, until the enable has returned.
    std::atomic<int32_t> m_bRestarting{0};

    // Written by the worker's thread before it ends, read only once it has ended: the
    // plan it acted on, and whether an erase or write request reached the flash.
    ChannelPlan m_Plan;
    bool m_bBegan = false;
};

// Thread start routines; the parameter is the worker.
os::DWORD UpgradeThreadProc(void* worker);
os::DWORD ReloadThreadProc(void* worker);
