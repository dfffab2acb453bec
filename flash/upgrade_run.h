// One upgrade run, the same under every front end: the driver installation, the
// programming of each chosen channel on a worker thread of its own, the reload, the end
// codes and the power-cycle decision. It never waits: a front end starts a phase and
// ticks it as often as it likes (the dialog every 500 ms, the console program between
// its progress lines), reading what each channel's worker reports in between.
#pragma once

#include "driver_install.h"
#include "platform/os.h"
#include "upgrade_thread.h"

#include <chrono>
#include <vector>

// The most channels a front end lists and runs workers for.
constexpr int MAX_CHANNELS = 64;

// The phase under way; the values are the dialog's timer ids.
enum class RunPhase : int { Idle = 0, DriverInstall = 1, Upgrade = 2, Reload = 3 };

struct RunOptions {
    int force = 0;  // program channels whose package is not newer, too
    int reload = 1; // reload and restart every channel whose new image verified
    // A channel whose region already holds its package, header and sections verified,
    // is not written again: its new image only waits for a reload or a power cycle.
    bool skipStaged = false;
};

// How the driver installation ended.
enum class InstallOutcome : int { Running, Installed, NeedsReboot, Failed };

class CUpgradeRun {
public:
    // `workers[k]` serves the channel of device table entry k, for k below `count`.
    CUpgradeRun(CUpgradeThread* workers, int count);
    ~CUpgradeRun();
    CUpgradeRun(const CUpgradeRun&) = delete;
    CUpgradeRun& operator=(const CUpgradeRun&) = delete;

    // The driver package beside the program, installed on a thread of its own with
    // `owner` owning the installer's windows. False, with nothing started, when the
    // thread cannot be created.
    bool StartDriverInstall(os::HWND owner);
    // The upgrade phase: one worker thread for each of `channels` (device table indices
    // below the worker count). A worker whose thread cannot be created reports what it
    // would have: nothing to do, or a programming that could not begin.
    void StartUpgrade(const std::vector<int>& channels, const RunOptions& options);
    // The reload phase: a worker for every channel of the run whose new image verified.
    // `followed` false: the front end cannot follow the phase, which then counts as
    // reloads that could not start (a reload error, asking for a power cycle).
    void StartReload(bool followed = true);

    // One look at the phase's threads, never waiting: threads found ended are closed, and
    // a verified channel that will not be reloaded is marked as waiting for a power cycle.
    // True while a thread of the phase still runs; false once the phase is over.
    bool Tick();
    // The run is over: back to idle, and the system may sleep again.
    void End();

    RunPhase Phase() const { return m_phase; }
    const std::vector<int>& Channels() const { return m_channels; }
    const RunOptions& Options() const { return m_options; }
    InstallOutcome Install() const;
    // Windows' error when the installation failed.
    os::DWORD InstallError() const { return m_install.dwError; }

    // The code channel k's upgrade phase ended with; -1 before it ended.
    int UpgradeEnd(int k) const { return m_ends[static_cast<size_t>(k)].upgrade; }
    // Whether channel k got a reload worker in this run.
    bool Reloaded(int k) const { return m_ends[static_cast<size_t>(k)].reloaded; }
    // Whether channel k, as its code stands, needs a power cycle to run its new firmware.
    bool NeedsPowerCycle(int k) const;
    bool PowerCycleNeeded() const;
    // When channel k's work in the phase began and ended.
    double Seconds(int k) const;

    // True while a thread of the run still runs.
    bool ThreadsRunning() const;
    // True while ending the process would cut a card off in the middle of a change: the
    // driver being installed, or a device disabled and not yet enabled again.
    bool MidDeviceChange() const;
    // That, or a factory region being written.
    bool MustNotBeInterrupted() const;
    // The installation thread, while there is one.
    os::HANDLE InstallThread() const { return m_hInstallThread; }
    // A thread of the phase that still runs, for a front end that may wait on it between
    // two ticks; null when none does.
    os::HANDLE RunningThread() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Ends {
        int upgrade = -1;
        bool reloaded = false;
        bool factory = false; // its programming rewrites the factory region
        Clock::time_point began, ended;
    };
    CUpgradeThread& Worker(int k) { return m_workers[k]; }
    void Begin(int k, os::LPTHREAD_START_ROUTINE task);
    void Hold();

    CUpgradeThread* m_workers;
    int m_count;
    RunPhase m_phase = RunPhase::Idle;
    RunOptions m_options;
    std::vector<int> m_channels;
    std::vector<Ends> m_ends;
    DriverInstallParam m_install;
    os::HANDLE m_hInstallThread = nullptr;
    bool m_held = false;
};
