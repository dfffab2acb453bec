// One upgrade run, the same under every front end. The run owns its order (driver
// installation, the channels read again, programming, reload) and its end: per channel
// the code it ended with, whether it was staged, changed or reloaded and whether it
// needs a power cycle; for the run how it ended and the exit status of a console front
// end. It never waits, but for the read-back of the staged test that only a console front
// end asks for: a front end starts it, ticks it as often as it likes (the dialog every
// 500 ms, the console program between its progress lines), lets it advance once a phase
// is over, and shows what it reports.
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

// Where the front ends differ, each difference named.
struct RunOptions {
    int force = 0;  // program channels whose package is not newer, too
    int reload = 1; // reload and restart every channel whose new image verified
    // A package already in place, in either region, is not written again: its new image
    // only waits for a reload or a power cycle. The upgrade phase then reads the channels
    // back as it starts, and returns once they are read (for a console front end).
    bool stagedTest = false;
    // A channel whose driver is older than the driver package gets the driver package
    // first; false leaves such channels out of the run instead, as does a channel of the
    // machine whose driver is newer than the package.
    bool installDriver = true;
    // With reload, the reload phase follows the upgrade phase even when no channel
    // verified (the dialog reads its list again at the end of every reload phase).
    bool reloadPhaseAlways = false;
    // After the driver installation the run's own channels are found again by instance
    // id, and one that is gone ends the run; without it, every listed channel runs.
    bool keepChannels = false;
};

// What the run asks of the front end that drives it.
class CRunFrontEnd {
public:
    // The run enters `phase`, before any of its threads starts: the front end begins to
    // follow it (the dialog starts the phase's timer). False when it cannot.
    virtual bool Follow(RunPhase phase) = 0;
    // The driver package was installed: the channels are read again.
    virtual void Rescan() = 0;

protected:
    ~CRunFrontEnd() = default;
};

// How the driver installation ended.
enum class InstallOutcome : int { None, Running, Installed, NeedsReboot, Failed };

// How the run ended.
enum class RunEnd : int {
    Running,           // not over
    NotFollowed,       // the front end could not follow a phase: nothing more was started
    InstallNotStarted, // the installation's thread could not be created
    InstallFailed,     // the installer failed or was declined
    RebootRequired,    // the driver was installed and Windows asks for a reboot first
    ChannelGone,       // a channel of the run is gone after the driver installation
    Stopped,           // the front end asked it to stop: no further phase was started
    Done,              // every phase ran
};

// What the machine needs before a run's work is complete.
enum class RunPending : int { None, Reboot, PowerCycle };

// The exit status of a console front end.
constexpr int RUN_EXIT_OK = 0;
constexpr int RUN_EXIT_FAILED = 1;
constexpr int RUN_EXIT_RESTART = 3010;

class CUpgradeRun {
public:
    // `workers[k]` serves the channel of device table entry k, for k below `count`.
    CUpgradeRun(CUpgradeThread* workers, int count);
    ~CUpgradeRun();
    CUpgradeRun(const CUpgradeRun&) = delete;
    CUpgradeRun& operator=(const CUpgradeRun&) = delete;

    // Starts a run over `channels` (device table indices below the worker count): the
    // driver installation first when a channel's plan asks for it (with `owner` owning the
    // installer's windows), else the upgrade phase. Running, or how it ended at once.
    RunEnd Start(const std::vector<int>& channels, const RunOptions& options,
                 CRunFrontEnd& frontEnd, os::HWND owner);
    // One look at the phase's threads, never waiting: threads found ended are closed and
    // their channels' ends recorded. True while a thread of the phase still runs.
    bool Tick();
    // Once Tick has found the phase over: starts the next phase (Running) or ends the run.
    RunEnd Advance();
    // No further phase is started; the one under way runs to its end.
    void Stop() { m_bStopAsked = true; }
    // Back to idle, and the system may sleep again. What the run found stays readable.
    void End();

    RunPhase Phase() const { return m_phase; }
    // The phase the run was in when it ended, or is in.
    RunPhase LastPhase() const { return m_lastPhase; }
    // The run's channels, in the order given to Start (found again after a rescan).
    const std::vector<int>& Channels() const { return m_channels; }
    // With keepChannels: the position in the Start order of the channel found gone.
    int GoneChannel() const { return m_gone; }
    InstallOutcome Install() const;
    // Windows' error when the installation failed.
    os::DWORD InstallError() const { return m_install.dwError; }
    // The device table entry of a channel whose driver is newer than the driver package,
    // found when the run would have installed the package: it was not installed, since
    // forcing it onto every matching device would downgrade that channel's driver, and
    // the channels it was for were left out. -1 when nothing held it back.
    int DriverAhead() const { return m_driverAhead; }

    // Channel k's code as the run sees it: what its worker reports, or what the run
    // concluded (a verified channel that will not be reloaded waits for a power cycle; a
    // worker that could not start).
    int Status(int k) const;
    // The code channel k's upgrade phase ended with; -1 before it ended.
    int UpgradeEnd(int k) const { return At(k).upgrade; }
    bool LeftOut(int k) const { return At(k).leftOut; }
    // Whether channel k got a reload in this run (a reload that could not start counts).
    bool Reloaded(int k) const { return At(k).reloaded; }
    // Whether its package was found already in place, and nothing was written.
    bool Staged(int k) const { return At(k).staged; }
    // The region written or found staged; -1 when neither.
    int Region(int k) const { return At(k).region; }
    // Erase/write/verify attempts that reached the flash; 0 when none did.
    int Attempts(int k) const;
    // Whether its flash was written or its card restarted.
    bool Changed(int k) const;
    // Whether channel k, as its code stands, needs a power cycle to run its new firmware.
    bool NeedsPowerCycle(int k) const;
    bool PowerCycleNeeded() const;
    // Whether channel k ended as a run may end well.
    bool EndedWell(int k) const;
    // The exit status of a console front end: 0 done, 3010 a reboot or a power cycle
    // pending, 1 failed.
    int ExitStatus() const;
    // A reboot the driver installation asked for, else a power cycle a channel needs.
    RunPending Pending() const;
    // When channel k's work in the phase began and ended.
    double Seconds(int k) const;

    // True while a thread of the run still runs.
    bool ThreadsRunning() const;
    // True while ending the process would cut a card off in the middle of a change: the
    // driver being installed, or a device disabled and not yet enabled again.
    bool MidDeviceChange() const;
    // That, or a factory region being written.
    bool MustNotBeInterrupted() const;
    // Whether the upgrade phase rewrites a factory region: known before its threads start.
    bool RewritesFactory() const;
    // The installation thread, while there is one.
    os::HANDLE InstallThread() const { return m_hInstallThread; }
    // A thread of the phase that still runs, for a front end that may wait on it between
    // two ticks; null when none does.
    os::HANDLE RunningThread() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Channel {
        int status = -1; // the run's conclusion over the worker's code; -1: none
        int upgrade = -1;
        bool leftOut = false;
        bool factory = false; // its programming rewrites the factory region
        bool staged = false;
        bool began = false;
        int region = -1;
        bool reloaded = false;
        bool restarted = false; // a reload thread ran
        Clock::time_point began_at, ended_at;
    };
    CUpgradeThread& Worker(int k) { return m_workers[k]; }
    const Channel& At(int k) const { return m_records[static_cast<size_t>(k)]; }
    Channel& At(int k) { return m_records[static_cast<size_t>(k)]; }
    void Begin(int k, os::LPTHREAD_START_ROUTINE task);
    void Hold();
    RunEnd StartInstall();
    RunEnd AfterInstall();
    RunEnd StartUpgrade();
    RunEnd AfterUpgrade();
    RunEnd Finish(RunEnd end);

    CUpgradeThread* m_workers;
    int m_count;
    CRunFrontEnd* m_frontEnd = nullptr;
    os::HWND m_owner = nullptr;
    RunPhase m_phase = RunPhase::Idle;
    RunPhase m_lastPhase = RunPhase::Idle;
    RunEnd m_end = RunEnd::Running;
    RunOptions m_options;
    std::vector<int> m_channels;
    std::vector<Channel> m_records;
    int m_gone = -1;
    int m_driverAhead = -1;
    bool m_bStopAsked = false;
    bool m_bInstalled = false; // an installation ran in this run
    DriverInstallParam m_install;
    os::HANDLE m_hInstallThread = nullptr;
    bool m_held = false;
};
