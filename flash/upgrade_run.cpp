#include "upgrade_run.h"

#include "decision.h"
#include "device/device_table.h"
#include "run_rules.h"

#include <algorithm>
#include <string>

namespace {

bool ThreadRunning(os::HANDLE thread) {
    return thread != nullptr && os::WaitForSingleObject(thread, 0) != os::WAIT_OBJECT_0;
}

int32_t Load(const std::atomic<int32_t>& field) {
    return field.load(std::memory_order_relaxed);
}

// Device table entries of the listed channels, at most the workers there are.
int Listed(int workers) {
    return static_cast<int>(
        std::min<size_t>(theDevices.m_Devices.size(), static_cast<size_t>(workers)));
}

} // namespace

CUpgradeRun::CUpgradeRun(CUpgradeThread* workers, int count)
    : m_workers(workers), m_count(count), m_records(static_cast<size_t>(count)) {}

CUpgradeRun::~CUpgradeRun() {
    End();
}

// The computer must not fall asleep under a run: a card cut off mid-write is lost.
void CUpgradeRun::Hold() {
    if (!m_held)
        os::SetThreadExecutionState(os::ES_CONTINUOUS | os::ES_SYSTEM_REQUIRED);
    m_held = true;
}

void CUpgradeRun::End() {
    m_phase = RunPhase::Idle;
    if (m_held)
        os::SetThreadExecutionState(os::ES_CONTINUOUS);
    m_held = false;
}

RunEnd CUpgradeRun::Finish(RunEnd end) {
    m_end = end;
    End();
    return end;
}

RunEnd CUpgradeRun::Start(const std::vector<int>& channels, const RunOptions& options,
                          CRunFrontEnd& frontEnd, os::HWND owner) {
    m_options = options;
    m_frontEnd = &frontEnd;
    m_owner = owner;
    m_end = RunEnd::Running;
    m_gone = -1;
    m_bStopAsked = false;
    m_bInstalled = false;
    m_install = DriverInstallParam{};
    m_channels.clear();
    int listed = Listed(m_count);
    for (int k : channels)
        if (k >= 0 && k < listed)
            m_channels.push_back(k);
    m_records.assign(static_cast<size_t>(m_count), Channel{});
    m_driverAhead = -1;
    bool driverFirst = false;
    for (int k : m_channels)
        driverFirst = driverFirst || PlanChannel(k).action == PlanAction::DriverFirst;
    // The installation is forced onto every matching device, so any channel of the
    // machine, listed for this run or not, that runs a newer driver holds it back.
    if (driverFirst && options.installDriver)
        for (size_t k = 0; k < theDevices.m_Devices.size() && m_driverAhead < 0; ++k)
            if (PlanChannel(static_cast<int>(k)).driverNewer)
                m_driverAhead = static_cast<int>(k);
    const bool install = driverFirst && options.installDriver && m_driverAhead < 0;
    if (install)
        return StartInstall();
    for (int k : m_channels)
        if (PlanChannel(k).action == PlanAction::DriverFirst) {
            At(k).leftOut = true;
            At(k).status = STATUS_READY; // not its worker's code from an earlier run
        }
    return StartUpgrade();
}

RunEnd CUpgradeRun::StartInstall() {
    m_phase = m_lastPhase = RunPhase::DriverInstall;
    if (!m_frontEnd->Follow(RunPhase::DriverInstall))
        return Finish(RunEnd::NotFollowed);
    m_install = DriverInstallParam{m_owner, 0, 0, 0};
    m_hInstallThread =
        os::CreateThread(nullptr, 0, InstallDriverThreadProc, &m_install, 0, nullptr);
    if (m_hInstallThread == nullptr)
        return Finish(RunEnd::InstallNotStarted);
    m_bInstalled = true;
    Hold();
    return RunEnd::Running;
}

// The driver in place, the channels are read again, and the run goes on with the same
// channels found by instance id (their order in the table may change), or with every
// listed one.
RunEnd CUpgradeRun::AfterInstall() {
    switch (Install()) {
    case InstallOutcome::Installed:
        break;
    case InstallOutcome::NeedsReboot:
        // Only a reboot brings the new driver in: nothing else is worth trying first.
        return Finish(RunEnd::RebootRequired);
    default:
        return Finish(RunEnd::InstallFailed);
    }
    if (m_bStopAsked)
        return Finish(RunEnd::Stopped);
    std::vector<std::u16string> ids;
    for (int k : m_channels)
        ids.emplace_back(theDevices.m_Devices[static_cast<size_t>(k)].InstanceId);
    m_frontEnd->Rescan();
    int listed = Listed(m_count);
    m_channels.clear();
    if (!m_options.keepChannels) {
        for (int k = 0; k < listed; ++k)
            m_channels.push_back(k);
    } else {
        for (size_t i = 0; i < ids.size(); ++i) {
            int k = 0;
            while (k < listed && ids[i] != theDevices.m_Devices[static_cast<size_t>(k)].InstanceId)
                ++k;
            if (k == listed) {
                m_gone = static_cast<int>(i);
                return Finish(RunEnd::ChannelGone);
            }
            m_channels.push_back(k);
        }
    }
    m_records.assign(static_cast<size_t>(m_count), Channel{});
    return StartUpgrade();
}

void CUpgradeRun::Begin(int k, os::LPTHREAD_START_ROUTINE task) {
    CUpgradeThread& w = Worker(k);
    Channel& c = At(k);
    w.m_nChannel = k;
    c.began_at = c.ended_at = Clock::now();
    w.m_hThread = StartChannelThread(task, &w);
}

RunEnd CUpgradeRun::StartUpgrade() {
    m_phase = m_lastPhase = RunPhase::Upgrade;
    PlanOptions planned;
    planned.force = m_options.force != 0;
    planned.driverFirst = false;
    planned.stagedTest = m_options.stagedTest;
    std::vector<int> run;
    for (int k : m_channels)
        if (!At(k).leftOut)
            run.push_back(k);
    // A package already in place is found before any worker starts: its channel needs
    // none, since its new image only waits for a reload or a power cycle. The workers of
    // the others plan again on their threads, with nothing left to read.
    const Clock::time_point reading = Clock::now();
    const std::vector<ChannelPlan> plans = PlanChannels(run, planned);
    for (size_t i = 0; i < run.size(); ++i) {
        Channel& c = At(run[i]);
        c.factory = plans[i].WritesFactory();
        if (!plans[i].Staged())
            continue;
        c.staged = true;
        c.region = plans[i].stagedRegion;
        c.status = UnprogrammedStatus(plans[i]);
        c.began_at = reading;
        c.ended_at = Clock::now();
    }
    // The front end follows before the first thread starts, so that it may guard the
    // phase from its beginning.
    if (!m_frontEnd->Follow(RunPhase::Upgrade))
        return Finish(RunEnd::NotFollowed);
    Hold();
    for (size_t i = 0; i < run.size(); ++i) {
        const int k = run[i];
        if (At(k).staged)
            continue;
        CUpgradeThread& w = Worker(k);
        w.m_bForce = m_options.force;
        Begin(k, UpgradeThreadProc);
        if (w.m_hThread == nullptr)
            At(k).status = UnprogrammedStatus(plans[i]); // what the worker would have said
    }
    return RunEnd::Running;
}

RunEnd CUpgradeRun::AfterUpgrade() {
    if (m_bStopAsked)
        return Finish(RunEnd::Stopped);
    bool any = false;
    for (int k : m_channels)
        any = any || (!At(k).leftOut && GetsReload(Status(k)));
    if (m_options.reload == 0 || (!any && !m_options.reloadPhaseAlways))
        return Finish(RunEnd::Done);
    m_phase = m_lastPhase = RunPhase::Reload;
    bool followed = m_frontEnd->Follow(RunPhase::Reload);
    for (int k : m_channels) {
        if (At(k).leftOut || !GetsReload(Status(k)))
            continue;
        At(k).reloaded = true;
        if (followed) {
            // A channel found staged ran no upgrade task: its worker, whose thread has not
            // started, takes the run's code as if it had, until the reload writes its own.
            if (At(k).status >= 0) {
                Worker(k).m_nStatus.store(At(k).status, std::memory_order_relaxed);
                At(k).status = -1;
            }
            Begin(k, ReloadThreadProc);
        }
        if (Worker(k).m_hThread == nullptr)
            At(k).status = STATUS_RELOAD_ERROR; // the card holds its new image: a power
                                                // cycle brings it up
        else
            At(k).restarted = true;
    }
    // Unfollowed, nothing was started: the phase is over as it begins.
    return followed ? RunEnd::Running : Finish(RunEnd::Done);
}

RunEnd CUpgradeRun::Advance() {
    switch (m_phase) {
    case RunPhase::DriverInstall:
        return AfterInstall();
    case RunPhase::Upgrade:
        return AfterUpgrade();
    case RunPhase::Reload:
        return Finish(m_bStopAsked ? RunEnd::Stopped : RunEnd::Done);
    case RunPhase::Idle:
        break;
    }
    return Finish(RunEnd::Done); // nothing was under way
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
        Channel& c = At(k);
        // The thread is found ended before its code is read, so that this look shows
        // the code it ended with.
        if (w.m_hThread != nullptr && !ThreadRunning(w.m_hThread)) {
            os::CloseHandle(w.m_hThread);
            w.m_hThread = nullptr;
            c.ended_at = Clock::now();
            if (m_phase == RunPhase::Upgrade) {
                // Read only now that its thread has ended.
                c.began = w.m_bBegan;
                c.region = c.began ? w.m_Plan.region : -1;
            }
        }
        // A channel is concluded on once its task has ended: until the task's first code
        // its worker still shows the last task's, which a run of the same workers before
        // this one may have ended with.
        if (m_phase == RunPhase::Upgrade && !c.leftOut && w.m_hThread == nullptr) {
            int s = Status(k);
            int end = UpgradePhaseStatus(s, m_options.reload != 0);
            if (end != s)
                c.status = end;
            c.upgrade = end;
        }
        if (w.m_hThread != nullptr)
            running = true;
    }
    return running;
}

int CUpgradeRun::Status(int k) const {
    const Channel& c = At(k);
    return c.status >= 0 ? c.status : static_cast<int>(Load(m_workers[k].m_nStatus));
}

InstallOutcome CUpgradeRun::Install() const {
    if (!m_bInstalled)
        return InstallOutcome::None;
    if (m_hInstallThread != nullptr)
        return InstallOutcome::Running;
    if (m_install.bResult == 0)
        return InstallOutcome::Failed;
    return m_install.bNeedReboot != 0 ? InstallOutcome::NeedsReboot : InstallOutcome::Installed;
}

int CUpgradeRun::Attempts(int k) const {
    return At(k).began ? Load(m_workers[k].m_nRetry) + 1 : 0;
}

bool CUpgradeRun::Changed(int k) const {
    return At(k).began || At(k).restarted;
}

bool CUpgradeRun::NeedsPowerCycle(int k) const {
    if (At(k).leftOut)
        return false;
    int s = Status(k);
    return Reloaded(k) ? PowerCycleAfterReload(s) : PowerCycleAfterUpgrade(s);
}

bool CUpgradeRun::PowerCycleNeeded() const {
    for (int k : m_channels)
        if (NeedsPowerCycle(k))
            return true;
    return false;
}

bool CUpgradeRun::EndedWell(int k) const {
    return !At(k).leftOut && RunEndedWell(Status(k));
}

int CUpgradeRun::ExitStatus() const {
    switch (m_end) {
    case RunEnd::RebootRequired:
        return RUN_EXIT_RESTART;
    case RunEnd::Done:
        break;
    default:
        return RUN_EXIT_FAILED;
    }
    for (int k : m_channels)
        if (!EndedWell(k))
            return RUN_EXIT_FAILED;
    return PowerCycleNeeded() ? RUN_EXIT_RESTART : RUN_EXIT_OK;
}

RunPending CUpgradeRun::Pending() const {
    if (m_end == RunEnd::RebootRequired)
        return RunPending::Reboot;
    return PowerCycleNeeded() ? RunPending::PowerCycle : RunPending::None;
}

double CUpgradeRun::Seconds(int k) const {
    const Channel& c = At(k);
    return std::chrono::duration<double>(c.ended_at - c.began_at).count();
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

bool CUpgradeRun::RewritesFactory() const {
    for (int k : m_channels)
        if (At(k).factory)
            return true;
    return false;
}

bool CUpgradeRun::MustNotBeInterrupted() const {
    if (MidDeviceChange())
        return true;
    if (m_phase != RunPhase::Upgrade)
        return false;
    for (int k : m_channels)
        if (At(k).factory && ThreadRunning(m_workers[k].m_hThread))
            return true;
    return false;
}
