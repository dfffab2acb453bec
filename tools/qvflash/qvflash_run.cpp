#include "qvflash_run.h"

#include "flash/run_rules.h"
#include "flash/upgrade_run.h"
#include "package/catalogue.h"
#include "qvflash_text.h"
#include "res/resource.h"
#include "texts/format.h"
#include "texts/strings.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <ostream>

namespace qvflash {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressPeriod = std::chrono::milliseconds(500);
constexpr os::DWORD kPollMs = 50;

// What the console's control handler, on a thread of Windows' own, knows of the run:
// whether ending the process now would cut a card off mid-change (kept by the run's
// loop), and whether an event asked the run to stop.
std::atomic<bool> g_guarded{false};
std::atomic<bool> g_stopAsked{false};

// Ctrl+C, Ctrl+Break, the console closed, a logoff or a shutdown: while a factory region
// is written or a device is disabled the run is asked to stop at its next safe point;
// otherwise the process ends as it would without the handler. Ctrl+C and Ctrl+Break are
// swallowed. The others end the process as soon as the handler returns, whatever it
// returns, so the handler holds them until the cards are safe, for as long as Windows
// lets it (it ends the process itself after a few seconds).
os::BOOL OnConsoleControl(os::DWORD type) {
    if (!g_guarded.load())
        return os::FALSE;
    g_stopAsked = true;
    const bool ends = type != os::CTRL_C_EVENT && type != os::CTRL_BREAK_EVENT;
    const char* what = type == os::CTRL_C_EVENT        ? "Ctrl+C"
                       : type == os::CTRL_BREAK_EVENT  ? "Ctrl+Break"
                       : type == os::CTRL_CLOSE_EVENT  ? "the console's close"
                       : type == os::CTRL_LOGOFF_EVENT ? "the logoff"
                                                       : "the shutdown";
    std::fprintf(stderr,
                 ends ? "qvflash: %s held: a factory region is being written or a device is "
                        "disabled; waiting for the cards to be safe\n"
                      : "qvflash: %s deferred: a factory region is being written or a device "
                        "is disabled; the run stops once the cards are safe\n",
                 what);
    std::fflush(stderr);
    while (ends && g_guarded.load())
        os::Sleep(50);
    return os::TRUE;
}

// The handler for the lifetime of a run.
struct ControlHandler {
    ControlHandler() {
        g_guarded = false;
        g_stopAsked = false;
        os::SetConsoleCtrlHandler(OnConsoleControl, os::TRUE);
    }
    ~ControlHandler() {
        os::SetConsoleCtrlHandler(OnConsoleControl, os::FALSE);
        g_guarded = false;
    }
};

std::string StatusText(int status) {
    return U8(texts::LoadResString(StatusTextId(status)));
}

// One chosen channel through the run, named as the scan before the run found it: a
// reload rewrites the device record while the console still reports on it.
struct Slot {
    size_t index = 0;
    DeviceRecord before{};
    std::string name;
    const PackageRecord* package = nullptr;
    std::string file; // the package's file name
    int shown = STATUS_READY;
};

void Snapshot(Slot& s, size_t index, const Packages& packages) {
    s.index = index;
    s.before = theDevices.m_Devices[index];
    s.name = Name(s.before);
    s.package = PlanChannel(static_cast<int>(index)).package;
    s.file = s.package ? packages.FileOf(s.package) : std::string();
}

// Asks the confirmation of the dialog on the console; true on yes.
bool Confirmed(Console& console) {
    std::u16string question = texts::LoadResString(IDS_CONFIRM_UPGRADE);
    std::u16string shown;
    for (char16_t c : question)
        if (c != u'\r')
            shown += c;
    console.out << U8(shown) << "\nUpgrade? [y/N] " << std::flush;
    std::string answer;
    std::getline(console.in, answer);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

std::string NameList(const std::vector<const Slot*>& slots) {
    std::string text;
    for (const Slot* s : slots)
        text += (text.empty() ? "" : ", ") + s->name;
    return text;
}

// The console's view of the shared run: it starts it, follows each phase the run enters,
// and prints, logs and records what the run reports. What comes next is the run's.
class ConsoleRun : private CRunFrontEnd {
public:
    ConsoleRun(const Options& options, const Packages& packages, RunLog& log, RunResult& result,
               Console& console)
        : m_options(options), m_packages(packages), m_log(log), m_result(result),
          m_console(console), m_workers(new CUpgradeThread[kMaxChannels]),
          m_run(m_workers.get(), static_cast<int>(kMaxChannels)) {}

    int Go(const std::vector<size_t>& selected);

private:
    bool Follow(RunPhase phase) override;
    void Rescan() override;
    void Watch();
    void PhaseOver(RunPhase phase);
    bool Stopped();
    void ReportChange(Slot& s);
    void Progress();
    std::string LogOf(RunPhase phase, const Slot& s) const;
    std::string EndText(const Slot& s) const;
    void Record();
    int End(RunEnd end);

    const Options& m_options;
    const Packages& m_packages;
    RunLog& m_log;
    RunResult& m_result;
    Console& m_console;
    std::unique_ptr<CUpgradeThread[]> m_workers;
    CUpgradeRun m_run;
    std::vector<Slot> m_slots; // in the order given to the run, as its Channels() are
    ControlHandler m_handler;
    bool m_stopReported = false;
};

// The run enters a phase before its first thread starts: the guard goes up now for a
// phase that may not be cut short, and the loop that follows the phase lowers it once
// the cards are safe.
bool ConsoleRun::Follow(RunPhase phase) {
    g_guarded = phase != RunPhase::Upgrade || m_run.RewritesFactory();
    if (phase == RunPhase::DriverInstall) {
        std::vector<const Slot*> outdated;
        for (const Slot& s : m_slots)
            if (PlanChannel(static_cast<int>(s.index)).driverOutdated)
                outdated.push_back(&s);
        m_console.out << "driver: installing " << Printable(U8(theSettings.m_szPath)) << " for "
                      << NameList(outdated) << '\n';
    }
    return true;
}

// The driver is in: the channels are read again, and each slot follows its channel to
// where the run found it again.
void ConsoleRun::Rescan() {
    m_console.out << "driver: installed\n";
    theDevices.Scan(nullptr);
}

void ConsoleRun::ReportChange(Slot& s) {
    int status = m_run.Status(static_cast<int>(s.index));
    if (status == s.shown)
        return;
    s.shown = status;
    m_console.out << s.name << ": " << StatusText(status) << '\n';
}

// One line for the channels that are programming.
void ConsoleRun::Progress() {
    std::string line;
    for (const Slot& s : m_slots) {
        const CUpgradeThread& w = m_workers[s.index];
        int status = m_run.Status(static_cast<int>(s.index));
        if (w.m_hThread == nullptr || !ShowsProgress(status))
            continue;
        line += (line.empty() ? "progress: " : " | ") + s.name + ": " +
                U8(texts::ProgressText(StatusTextId(status), true,
                                       w.m_nPercent.load(std::memory_order_relaxed),
                                       w.m_nRetry.load(std::memory_order_relaxed)));
    }
    if (!line.empty())
        m_console.out << line << '\n';
}

// Ticks the run's phase to its end, reporting each change of status and, at most twice
// a second, the progress; between ticks it waits on a thread that still runs.
void ConsoleRun::Watch() {
    const RunPhase phase = m_run.Phase();
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        bool running = m_run.Tick();
        // A reload may disable a device between two ticks, and an installation is one
        // change from start to end: their phases are guarded whole.
        g_guarded = running && (m_run.MustNotBeInterrupted() || phase == RunPhase::Reload ||
                                phase == RunPhase::DriverInstall);
        if (phase != RunPhase::DriverInstall)
            for (Slot& s : m_slots)
                if (!m_run.LeftOut(static_cast<int>(s.index)))
                    ReportChange(s);
        if (!running)
            return;
        if (Clock::now() - lastProgress >= kProgressPeriod) {
            lastProgress = Clock::now();
            Progress();
        }
        if (os::HANDLE thread = m_run.RunningThread())
            os::WaitForSingleObject(thread, kPollMs);
    }
}

// The log line of a channel at the end of the upgrade or the reload phase.
std::string ConsoleRun::LogOf(RunPhase phase, const Slot& s) const {
    const int k = static_cast<int>(s.index);
    const bool upgrade = phase == RunPhase::Upgrade;
    LogEntry e{upgrade ? "upgrade" : "reload",
               s.index,
               &s.before,
               s.package,
               s.file,
               m_run.Staged(k) ? -1 : m_run.Region(k),
               m_run.Attempts(k),
               m_run.Seconds(k),
               upgrade ? m_run.UpgradeEnd(k) : m_run.Status(k)};
    return LogLine(e);
}

// What a phase that is over leaves to say.
void ConsoleRun::PhaseOver(RunPhase phase) {
    if (phase == RunPhase::Upgrade || phase == RunPhase::Reload) {
        std::vector<std::string> lines;
        for (const Slot& s : m_slots) {
            int k = static_cast<int>(s.index);
            if (phase == RunPhase::Upgrade ? !m_run.LeftOut(k) : m_run.Reloaded(k))
                lines.push_back(LogOf(phase, s));
        }
        m_log.Write(lines, m_console.err);
        return;
    }
    switch (m_run.Install()) {
    case InstallOutcome::NeedsReboot:
        m_console.out << "driver: installed; Windows asks for a reboot\n";
        m_console.err << "qvflash: the driver package was installed and Windows asks for a "
                         "reboot; run qvflash again after it to upgrade the firmware\n";
        break;
    case InstallOutcome::Failed: {
        os::DWORD error = m_run.InstallError();
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error));
        m_console.err << "qvflash: the driver installation failed: "
                      << Printable(U8(os::SystemErrorText(error))) << " (" << code
                      << "); no firmware was written\n";
        break;
    }
    default:
        break;
    }
}

int ConsoleRun::Go(const std::vector<size_t>& selected) {
    std::vector<int> channels;
    for (size_t k : selected) {
        Slot s;
        Snapshot(s, k, m_packages);
        m_slots.push_back(s);
        channels.push_back(static_cast<int>(k));
    }
    const bool reload = !m_options.noReload;
    m_console.out << "upgrade: " << m_slots.size()
                  << (m_slots.size() == 1 ? " channel" : " channels")
                  << (m_options.force ? ", forced" : "")
                  << (reload ? ", with reload" : ", without reload") << "; log: " << m_log.Path()
                  << '\n';
    RunOptions options;
    options.force = m_options.force ? 1 : 0;
    options.reload = reload ? 1 : 0;
    options.stagedTest = true;
    options.installDriver = !m_options.noDriver;
    options.keepChannels = true;
    RunEnd end = m_run.Start(channels, options, *this, nullptr);
    if (int k = m_run.DriverAhead(); k >= 0) {
        const DeviceRecord& r = theDevices.m_Devices[static_cast<size_t>(k)];
        m_console.err << "qvflash: the driver package " << DriverPackage()
                      << " was not installed: " << Name(r) << " runs driver " << Driver(r.Info)
                      << ", which is newer, and the installation would downgrade it\n";
        m_log.Write(Now() + " phase=driver installed=no package=" + DriverPackage() +
                        " newer=" + Json(RawName(r)) + " driver=" + Driver(r.Info),
                    m_console.err);
    }
    for (const Slot& s : m_slots)
        if (m_run.LeftOut(static_cast<int>(s.index)))
            m_console.err << "qvflash: " << s.name << " left out: its driver "
                          << Driver(s.before.Info) << " is older than the driver package "
                          << (m_options.noDriver ? "(--no-driver)\n" : "(not installed)\n");
    while (end == RunEnd::Running) {
        RunPhase phase = m_run.Phase();
        Watch();
        PhaseOver(phase);
        if (Stopped())
            m_run.Stop();
        end = m_run.Advance();
        if (phase == RunPhase::DriverInstall && end == RunEnd::Running)
            for (size_t i = 0; i < m_slots.size(); ++i)
                Snapshot(m_slots[i], static_cast<size_t>(m_run.Channels()[i]), m_packages);
    }
    g_guarded = false;
    return End(end);
}

// Whether a deferred console event asked the run to stop; said once.
bool ConsoleRun::Stopped() {
    if (!g_stopAsked.load())
        return false;
    if (!m_stopReported)
        m_console.err << "qvflash: stopped as asked, at a safe point: no further phase is "
                         "started\n";
    m_stopReported = true;
    return true;
}

std::string ConsoleRun::EndText(const Slot& s) const {
    int k = static_cast<int>(s.index);
    int status = m_run.Status(k);
    return m_run.Staged(k) && status == STATUS_SHUTDOWN_REQUIRED ? "staged, power cycle pending"
                                                                 : StatusText(status);
}

// Each chosen channel into the result document, as the run leaves it: a reloaded one
// runs what the reload read back from it.
void ConsoleRun::Record() {
    const bool ran =
        m_run.LastPhase() == RunPhase::Upgrade || m_run.LastPhase() == RunPhase::Reload;
    for (const Slot& s : m_slots) {
        int k = static_cast<int>(s.index);
        ResultChannel c;
        c.before = s.before;
        c.afterMajor = s.before.Info.FirmwareMajor;
        c.afterMinor = s.before.Info.FirmwareMinor;
        c.package = s.package;
        if (m_run.LeftOut(k) || !ran) {
            c.text = m_run.LeftOut(k) ? "left out, driver older than the driver package"
                                      : "not run, the driver installation did not complete";
            m_result.Add(c);
            continue;
        }
        if (m_run.Reloaded(k)) {
            const QVCAP_DEVICE_INFO& now = theDevices.m_Devices[s.index].Info;
            c.afterMajor = now.FirmwareMajor;
            c.afterMinor = now.FirmwareMinor;
        }
        c.attempts = m_run.Attempts(k);
        c.regionFlag = m_run.Staged(k) ? -1 : m_run.Region(k);
        c.status = m_run.Status(k);
        c.text = EndText(s);
        c.staged = m_run.Staged(k);
        c.powerCycle = m_run.NeedsPowerCycle(k);
        c.changed = m_run.Changed(k);
        m_result.Add(c);
    }
}

// Says how the run ended, channel by channel when the channels ran, and returns the
// run's exit status.
int ConsoleRun::End(RunEnd end) {
    if (end == RunEnd::InstallNotStarted)
        m_console.err << "qvflash: the driver installation could not be started\n";
    if (end == RunEnd::ChannelGone)
        m_console.err << "qvflash: " << m_slots[static_cast<size_t>(m_run.GoneChannel())].name
                      << " is gone after the driver installation\n";
    Record();
    m_result.SetPending(m_run.Pending());
    m_run.End();
    if (m_run.LastPhase() != RunPhase::Upgrade && m_run.LastPhase() != RunPhase::Reload)
        return m_run.ExitStatus();
    std::vector<const Slot*> failed, powerCycle;
    for (const Slot& s : m_slots) {
        int k = static_cast<int>(s.index);
        if (m_run.LeftOut(k)) {
            m_console.out << "result: " << s.name
                          << ": left out, driver older than the driver package\n";
            failed.push_back(&s);
            continue;
        }
        if (m_run.NeedsPowerCycle(k))
            powerCycle.push_back(&s);
        if (!m_run.EndedWell(k))
            failed.push_back(&s);
        m_console.out << "result: " << s.name << ": " << m_run.Status(k) << " " << EndText(s)
                      << '\n';
    }
    if (!powerCycle.empty())
        m_console.out << "a power cycle is needed for " << NameList(powerCycle) << '\n';
    if (!failed.empty())
        m_console.err << "qvflash: upgrade failed on " << NameList(failed)
                      << (powerCycle.empty() ? "" : "; a power cycle is needed") << '\n';
    else if (!powerCycle.empty())
        m_console.err << "qvflash: upgrade done; a power cycle is needed for "
                      << NameList(powerCycle) << '\n';
    return m_run.ExitStatus();
}

} // namespace

int Upgrade(const Options& options, std::vector<size_t> selected, const Packages& packages,
            RunLog& log, RunResult& result, Console& console) {
    if (!options.yes && !Confirmed(console)) {
        console.err << "qvflash: upgrade not confirmed; nothing was written\n";
        return EXIT_FAILED;
    }
    ConsoleRun run(options, packages, log, result, console);
    return run.Go(selected);
}

} // namespace qvflash
