#include "qvflash_run.h"

#include "flash/run_rules.h"
#include "flash/upgrade_run.h"
#include "package/catalogue.h"
#include "qvflash_text.h"
#include "res/resource.h"
#include "ui/format.h"
#include "ui/strings.h"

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

// Ctrl+C, Ctrl+Break or the console closed: while a factory region is written or a
// device is disabled the event is swallowed and the run stops at its next safe point;
// otherwise the process ends as it would without the handler.
os::BOOL OnConsoleControl(os::DWORD type) {
    if (!g_guarded.load())
        return os::FALSE;
    g_stopAsked = true;
    const char* what = type == os::CTRL_C_EVENT       ? "Ctrl+C"
                       : type == os::CTRL_BREAK_EVENT ? "Ctrl+Break"
                                                      : "the console's close";
    std::fprintf(stderr,
                 "qvflash: %s deferred: a factory region is being written or a device is "
                 "disabled; the run stops once the cards are safe\n",
                 what);
    std::fflush(stderr);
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
    return U8(ui::LoadResString(StatusTextId(status)));
}

// One chosen channel through the run, named as the scan before the run found it: a
// reload rewrites the device record while the console still reports on it.
struct Slot {
    size_t index = 0;
    DeviceRecord before{};
    std::string name;
    const PackageRecord* package = nullptr;
    std::string file;     // the package's file name
    int regionFlag = -1;  // the region the worker writes; -1 when it writes nothing
    bool leftOut = false; // --no-driver with a driver older than the driver package
    int shown = STATUS_READY;
    int upgradeEnd = STATUS_READY;
    int final = STATUS_READY;
    bool staged = false;
};

void Snapshot(Slot& s, size_t index, const Options& options, const Packages& packages) {
    s.index = index;
    s.before = theDevices.m_Devices[index];
    s.name = Name(s.before);
    UpgradeDecision d = DecideUpgrade(s.before);
    s.package = d.package;
    s.file = d.package ? packages.FileOf(d.package) : std::string();
    s.regionFlag = d.package && (options.force || d.newer) ? RegionFor(s.before, *d.package) : -1;
}

// Asks the confirmation of the dialog on the console; true on yes.
bool Confirmed(Console& console) {
    std::u16string question = ui::LoadResString(IDS_CONFIRM_UPGRADE);
    std::u16string shown;
    for (char16_t c : question)
        if (c != u'\r')
            shown += c;
    console.out << U8(shown) << "\nUpgrade? [y/N] " << std::flush;
    std::string answer;
    std::getline(console.in, answer);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

std::string NameList(const std::vector<Slot*>& slots) {
    std::string text;
    for (const Slot* s : slots)
        text += (text.empty() ? "" : ", ") + s->name;
    return text;
}

class ConsoleRun {
public:
    ConsoleRun(const Options& options, const Packages& packages, RunLog& log, RunResult& result,
               Console& console)
        : m_options(options), m_packages(packages), m_log(log), m_result(result),
          m_console(console), m_workers(new CUpgradeThread[kMaxChannels]),
          m_run(m_workers.get(), static_cast<int>(kMaxChannels)) {}

    int Go(const std::vector<size_t>& selected);

private:
    bool InstallDriver(int* status);
    void Follow();
    bool Stopped();
    void ReportChange(Slot& s);
    void Progress();
    void Log(const char* phase, const Slot& s, int status);
    int Attempts(const Slot& s) const;
    std::string EndText(const Slot& s) const;
    void Record(bool ran);
    int End();

    const Options& m_options;
    const Packages& m_packages;
    RunLog& m_log;
    RunResult& m_result;
    Console& m_console;
    std::unique_ptr<CUpgradeThread[]> m_workers;
    CUpgradeRun m_run;
    std::vector<Slot> m_slots;
    std::vector<Slot*> m_running; // the slots of the phase under way
    ControlHandler m_handler;
    bool m_stopReported = false;
};

void ConsoleRun::ReportChange(Slot& s) {
    int status = m_workers[s.index].m_nStatus.load(std::memory_order_relaxed);
    if (status == s.shown)
        return;
    s.shown = status;
    m_console.out << s.name << ": " << StatusText(status) << '\n';
}

// One line for the channels that are programming.
void ConsoleRun::Progress() {
    std::string line;
    for (const Slot* s : m_running) {
        const CUpgradeThread& w = m_workers[s->index];
        int status = w.m_nStatus.load(std::memory_order_relaxed);
        if (w.m_hThread == nullptr || !ShowsProgress(status))
            continue;
        line += (line.empty() ? "progress: " : " | ") + s->name + ": " +
                U8(ui::ProgressText(StatusTextId(status), true,
                                    w.m_nPercent.load(std::memory_order_relaxed),
                                    w.m_nRetry.load(std::memory_order_relaxed)));
    }
    if (!line.empty())
        m_console.out << line << '\n';
}

// Ticks the run's phase to its end, reporting each change of status and, at most twice
// a second, the progress; between ticks it waits on a thread that still runs.
void ConsoleRun::Follow() {
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        bool running = m_run.Tick();
        // A reload may disable a device between two ticks, and an installation is one
        // change from start to end: their phases are guarded whole.
        g_guarded = running && (m_run.MustNotBeInterrupted() || m_run.Phase() == RunPhase::Reload ||
                                m_run.Phase() == RunPhase::DriverInstall);
        for (Slot* s : m_running)
            ReportChange(*s);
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

int ConsoleRun::Attempts(const Slot& s) const {
    bool programmed =
        !s.staged && (s.upgradeEnd == STATUS_SHUTDOWN_REQUIRED ||
                      (s.upgradeEnd >= STATUS_ERASING && s.upgradeEnd <= STATUS_VERIFY_ERROR));
    return programmed ? m_workers[s.index].m_nRetry.load(std::memory_order_relaxed) + 1 : 0;
}

void ConsoleRun::Log(const char* phase, const Slot& s, int status) {
    LogEntry e{phase,       s.index,
               &s.before,   s.package,
               s.file,      s.staged ? -1 : s.regionFlag,
               Attempts(s), m_run.Seconds(static_cast<int>(s.index)),
               status};
    m_log.Write(LogLine(e), m_console.err);
}

// The driver package first, as the dialog installs it: then the channels are read again
// and found by instance id, since the table's order may change. False when the run ends
// here, with the exit status in `status`.
bool ConsoleRun::InstallDriver(int* status) {
    std::vector<Slot*> outdated;
    for (Slot& s : m_slots)
        if (DecideUpgrade(s.before).driverOutdated)
            outdated.push_back(&s);
    if (outdated.empty())
        return true;
    if (m_options.noDriver) {
        for (Slot* s : outdated) {
            s->leftOut = true;
            m_console.err << "qvflash: " << s->name << " left out: its driver "
                          << Driver(s->before.Info)
                          << " is older than the driver package (--no-driver)\n";
        }
        return true;
    }
    m_console.out << "driver: installing " << U8(theSettings.m_szPath) << " for "
                  << NameList(outdated) << '\n';
    if (!m_run.StartDriverInstall(nullptr)) {
        m_console.err << "qvflash: the driver installation could not be started\n";
        *status = EXIT_FAILED;
        return false;
    }
    g_guarded = true;
    while (m_run.Tick())
        if (os::HANDLE thread = m_run.RunningThread())
            os::WaitForSingleObject(thread, kPollMs);
    g_guarded = false;
    if (Stopped()) {
        *status = EXIT_FAILED;
        return false;
    }
    switch (m_run.Install()) {
    case InstallOutcome::Installed:
        break;
    case InstallOutcome::NeedsReboot:
        m_console.out << "driver: installed; Windows asks for a reboot\n";
        m_console.err << "qvflash: the driver package was installed and Windows asks for a "
                         "reboot; run qvflash again after it to upgrade the firmware\n";
        m_result.SetPending(Pending::Reboot);
        *status = EXIT_RESTART;
        return false;
    default: {
        os::DWORD error = m_run.InstallError();
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error));
        m_console.err << "qvflash: the driver installation failed: "
                      << U8(os::SystemErrorText(error)) << " (" << code
                      << "); no firmware was written\n";
        *status = EXIT_FAILED;
        return false;
    }
    }
    m_console.out << "driver: installed\n";
    std::vector<std::u16string> ids;
    for (const Slot& s : m_slots)
        ids.emplace_back(s.before.InstanceId);
    theDevices.Scan(nullptr);
    std::vector<Slot> found;
    for (size_t i = 0; i < ids.size(); ++i) {
        size_t k = 0;
        while (k < std::min(theDevices.m_Devices.size(), kMaxChannels) &&
               ids[i] != std::u16string(theDevices.m_Devices[k].InstanceId))
            ++k;
        if (k == std::min(theDevices.m_Devices.size(), kMaxChannels)) {
            m_console.err << "qvflash: " << m_slots[i].name
                          << " is gone after the driver installation\n";
            *status = EXIT_FAILED;
            return false;
        }
        Slot s;
        Snapshot(s, k, m_options, m_packages);
        found.push_back(s);
    }
    m_slots = std::move(found);
    return true;
}

int ConsoleRun::Go(const std::vector<size_t>& selected) {
    for (size_t k : selected) {
        Slot s;
        Snapshot(s, k, m_options, m_packages);
        m_slots.push_back(s);
    }
    const bool reload = !m_options.noReload;
    m_console.out << "upgrade: " << m_slots.size()
                  << (m_slots.size() == 1 ? " channel" : " channels")
                  << (m_options.force ? ", forced" : "")
                  << (reload ? ", with reload" : ", without reload") << "; log: " << m_log.Path()
                  << '\n';
    int status = EXIT_OK;
    if (!InstallDriver(&status)) {
        Record(false);
        m_run.End();
        return status;
    }

    std::vector<int> channels;
    m_running.clear();
    for (Slot& s : m_slots)
        if (!s.leftOut) {
            channels.push_back(static_cast<int>(s.index));
            m_running.push_back(&s);
        }
    RunOptions options;
    options.force = m_options.force ? 1 : 0;
    options.reload = reload ? 1 : 0;
    options.skipStaged = true;
    m_run.StartUpgrade(channels, options);
    Follow();
    for (Slot* s : m_running) {
        const CUpgradeThread& w = m_workers[s->index];
        s->upgradeEnd = m_run.UpgradeEnd(static_cast<int>(s->index));
        s->final = s->upgradeEnd;
        s->staged = w.m_bStaged.load(std::memory_order_relaxed) != 0;
        Log("upgrade", *s, s->upgradeEnd);
    }
    bool reloads = false;
    for (Slot* s : m_running)
        reloads = reloads || (reload && GetsReload(s->upgradeEnd));
    if (Stopped()) {
        End();
        return EXIT_FAILED;
    }
    if (reloads) {
        m_run.StartReload();
        Follow();
        for (Slot* s : m_running)
            if (m_run.Reloaded(static_cast<int>(s->index))) {
                s->final = m_workers[s->index].m_nStatus.load(std::memory_order_relaxed);
                Log("reload", *s, s->final);
            }
    }
    status = End();
    return Stopped() ? EXIT_FAILED : status;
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
    return s.staged && s.final == STATUS_SHUTDOWN_REQUIRED ? "staged, power cycle pending"
                                                           : StatusText(s.final);
}

// Each chosen channel into the result document, as the run leaves it: a reloaded one
// runs what the reload read back from it.
void ConsoleRun::Record(bool ran) {
    for (const Slot& s : m_slots) {
        ResultChannel c;
        c.before = s.before;
        c.afterMajor = s.before.Info.FirmwareMajor;
        c.afterMinor = s.before.Info.FirmwareMinor;
        c.package = s.package;
        if (s.leftOut || !ran) {
            c.text = s.leftOut ? "left out, driver older than the driver package"
                               : "not run, the driver installation did not complete";
            m_result.Add(c);
            continue;
        }
        int k = static_cast<int>(s.index);
        bool reloaded = m_run.Reloaded(k);
        if (reloaded) {
            const QVCAP_DEVICE_INFO& now = theDevices.m_Devices[s.index].Info;
            c.afterMajor = now.FirmwareMajor;
            c.afterMinor = now.FirmwareMinor;
        }
        c.attempts = Attempts(s);
        c.regionFlag = c.attempts > 0 ? s.regionFlag : -1;
        c.status = s.final;
        c.text = EndText(s);
        c.staged = s.staged;
        c.powerCycle = m_run.NeedsPowerCycle(k);
        c.changed = c.attempts > 0 || reloaded;
        m_result.Add(c);
    }
}

// A channel ends well verified and reloaded, up to date, or verified (or found staged)
// and waiting for a power cycle; one without a package is left alone. Anything else
// failed.
int ConsoleRun::End() {
    std::vector<Slot*> failed, powerCycle;
    for (Slot& s : m_slots) {
        int f = s.final;
        if (s.leftOut) {
            m_console.out << "result: " << s.name
                          << ": left out, driver older than the driver package\n";
            failed.push_back(&s);
            continue;
        }
        if (m_run.NeedsPowerCycle(static_cast<int>(s.index)))
            powerCycle.push_back(&s);
        if (f != STATUS_NO_PACKAGE && f != STATUS_UP_TO_DATE && f != STATUS_SUCCESS &&
            f != STATUS_SHUTDOWN_REQUIRED)
            failed.push_back(&s);
        m_console.out << "result: " << s.name << ": " << f << " " << EndText(s) << '\n';
    }
    Record(true);
    m_run.End();
    if (!powerCycle.empty())
        m_console.out << "a power cycle is needed for " << NameList(powerCycle) << '\n';
    if (!failed.empty()) {
        m_console.err << "qvflash: upgrade failed on " << NameList(failed)
                      << (powerCycle.empty() ? "" : "; a power cycle is needed") << '\n';
        return EXIT_FAILED;
    }
    if (!powerCycle.empty()) {
        m_console.err << "qvflash: upgrade done; a power cycle is needed for "
                      << NameList(powerCycle) << '\n';
        m_result.SetPending(Pending::PowerCycle);
        return EXIT_RESTART;
    }
    return EXIT_OK;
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
