#include "upgrade_run.h"

#include "decision.h"
#include "device/device_table.h"
#include "run_rules.h"

namespace {

bool ThreadRunning(os::HANDLE thread) {
    return thread != nullptr && os::WaitForSingleObject(thread, 0) != os::WAIT_OBJECT_0;
}

int32_t Load(const std::atomic<int32_t>& field) {
    return field.load(std::memory_order_relaxed);
}

} // namespace

CUpgradeRun::CUpgradeRun(CUpgradeThread* workers, int count)
    : m_workers(workers), m_count(count), m_ends(static_cast<size_t>(count)) {}

CUpgradeRun::~CUpgradeRun() {
    End();
}

// The computer must not fall asleep under a run: a card cut off mid-write is lost.
void CUpgradeRun::Hold() {
    os::SetThreadExecutionState(os::ES_CONTINUOUS | os::ES_SYSTEM_REQUIRED);
    m_held = true;
}

void CUpgradeRun::End() {
    m_phase = RunPhase::Idle;
    if (m_held)
        os::SetThreadExecutionState(os::ES_CONTINUOUS);
    m_held = false;
}

bool CUpgradeRun::StartDriverInstall(os::HWND owner) {
    m_install = DriverInstallParam{owner, 0, 0, 0};
    m_hInstallThread =
        os::CreateThread(nullptr, 0, InstallDriverThreadProc, &m_install, 0, nullptr);
    if (m_hInstallThread == nullptr)
        return false;
    m_phase = RunPhase::DriverInstall;
    Hold();
    return true;
}

void CUpgradeRun::Begin(int k, os::LPTHREAD_START_ROUTINE task) {
    CUpgradeThread& w = Worker(k);
    Ends& e = m_ends[static_cast<size_t>(k)];
    w.m_nChannel = k;
    e.began = e.ended = Clock::now();
    w.m_hThread = os::CreateThread(nullptr, 0, task, &w, 0, nullptr);
}

void CUpgradeRun::StartUpgrade(const std::vector<int>& channels, const RunOptions& options) {
    m_options = options;
    m_channels.clear();
    for (int k : channels)
        if (k >= 0 && k < m_count && static_cast<size_t>(k) < theDevices.m_Devices.size())
            m_channels.push_back(k);
    m_phase = RunPhase::Upgrade;
    Hold();
    for (int k : m_channels) {
        Ends& e = m_ends[static_cast<size_t>(k)];
        UpgradeDecision d = DecideUpgrade(theDevices.m_Devices[static_cast<size_t>(k)]);
        e = Ends{};
        e.factory = d.package != nullptr && (options.force || d.newer) && !d.safe;
        CUpgradeThread& w = Worker(k);
        w.m_bForce = options.force;
        w.m_bSkipStaged = options.skipStaged && !options.force ? 1 : 0;
        w.m_bStaged = 0;
        Begin(k, UpgradeThreadProc);
        if (w.m_hThread == nullptr)
            w.UpgradeNotStarted();
    }
}

void CUpgradeRun::StartReload(bool followed) {
    m_phase = RunPhase::Reload;
    for (int k : m_channels) {
        CUpgradeThread& w = Worker(k);
        if (!GetsReload(Load(w.m_nStatus)))
            continue;
        m_ends[static_cast<size_t>(k)].reloaded = true;
        if (followed)
            Begin(k, ReloadThreadProc);
        if (w.m_hThread == nullptr)
            w.ReloadNotStarted();
    }
}

bool CUpgradeRun::Tick() {
    if (m_phase == RunPhase::DriverInstall) {
        if (ThreadRunning(m_hInstallThread))
            return true;
        if (m_hInstallThread != nullptr) {
            os::CloseHandle(m_hInstallThread);
            m_hInstallThread = nullptr;
        }
        return false;
    }
    bool running = false;
    for (int k : m_channels) {
        CUpgradeThread& w = Worker(k);
        Ends& e = m_ends[static_cast<size_t>(k)];
        // The thread is found ended before its code is read, so that this look shows
        // the code it ended with.
        if (w.m_hThread != nullptr && !ThreadRunning(w.m_hThread)) {
            os::CloseHandle(w.m_hThread);
            w.m_hThread = nullptr;
            e.ended = Clock::now();
        }
        if (m_phase == RunPhase::Upgrade) {
            // 8 is the last code an upgrade worker writes: it may be read while its
            // thread is still ending.
            int s = Load(w.m_nStatus);
            int end = UpgradePhaseStatus(s, m_options.reload != 0);
            if (end != s)
                w.m_nStatus.store(end, std::memory_order_relaxed);
            if (w.m_hThread == nullptr)
                e.upgrade = end;
        }
        if (w.m_hThread != nullptr)
            running = true;
    }
    return running;
}

InstallOutcome CUpgradeRun::Install() const {
    if (m_hInstallThread != nullptr)
        return InstallOutcome::Running;
    if (m_install.bResult == 0)
        return InstallOutcome::Failed;
    return m_install.bNeedReboot != 0 ? InstallOutcome::NeedsReboot : InstallOutcome::Installed;
}

bool CUpgradeRun::NeedsPowerCycle(int k) const {
    int s = Load(m_workers[k].m_nStatus);
    return Reloaded(k) ? PowerCycleAfterReload(s) : PowerCycleAfterUpgrade(s);
}

bool CUpgradeRun::PowerCycleNeeded() const {
    for (int k : m_channels)
        if (NeedsPowerCycle(k))
            return true;
    return false;
}

double CUpgradeRun::Seconds(int k) const {
    const Ends& e = m_ends[static_cast<size_t>(k)];
    return std::chrono::duration<double>(e.ended - e.began).count();
}

bool CUpgradeRun::ThreadsRunning() const {
    if (ThreadRunning(m_hInstallThread))
        return true;
    for (int k = 0; k < m_count; ++k)
        if (ThreadRunning(m_workers[k].m_hThread))
            return true;
    return false;
}

os::HANDLE CUpgradeRun::RunningThread() const {
    if (ThreadRunning(m_hInstallThread))
        return m_hInstallThread;
    for (int k : m_channels)
        if (ThreadRunning(m_workers[k].m_hThread))
            return m_workers[k].m_hThread;
    return nullptr;
}

bool CUpgradeRun::MidDeviceChange() const {
    if (ThreadRunning(m_hInstallThread))
        return true;
    if (m_phase != RunPhase::Reload)
        return false;
    for (int k : m_channels)
        if (Load(m_workers[k].m_bRestarting) != 0 && ThreadRunning(m_workers[k].m_hThread))
            return true;
    return false;
}

bool CUpgradeRun::MustNotBeInterrupted() const {
    if (MidDeviceChange())
        return true;
    if (m_phase != RunPhase::Upgrade)
        return false;
    for (int k : m_channels)
        if (m_ends[static_cast<size_t>(k)].factory && ThreadRunning(m_workers[k].m_hThread))
            return true;
    return false;
}
