/*
 * Turns a command line into a listing, a firmware upgrade or a read-back check of the device
 * channels, and into an exit status. Run parses the arguments, makes the checks that need no
 * device, then loads the packages and scans the devices into two global tables, which guard
 * objects empty at the end. The commands join the two tables through DecideUpgrade. An upgrade
 * gives each selected channel a Slot and passes it through RunPhase, first to program and then,
 * where allowed, to reload; worker threads publish their state in atomics, which the calling
 * thread polls and prints.
 */
#include "tools/qvflash.h"

#include "app/res/resource.h"
#include "device/device_table.h"
#include "flash/decision.h"
#include "flash/flash_verify.h"
#include "flash/run_rules.h"
#include "flash/upgrade_thread.h"
#include "package/catalogue.h"
#include "platform/text.h"
#include "tools/qvftool.h"
#include "ui/format.h"
#include "ui/strings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>

namespace qvflash {

// Parse does not read this text: an option added to its allowed sets has to be described here by
// hand.
const char USAGE[] =
    "usage: qvflash list [--json] [--packages DIR]\n"
    "       qvflash upgrade [--force] [--no-reload] [--channels LIST] [--packages DIR]\n"
    "                       [--log FILE] [--yes]\n"
    "       qvflash verify [--channels LIST] [--packages DIR] [--region upgrade|factory]\n"
    "       qvflash help\n"
    "\n"
    "  list     one row per channel: name, driver, hardware revision, installed and\n"
    "           available firmware, region code and the upgrade decision\n"
    "  upgrade  the run of the dialog's Upgrade button: program every channel that\n"
    "           needs it (all with --force), then reload its firmware and restart the\n"
    "           device (not with --no-reload); asks for confirmation unless --yes\n"
    "  verify   reads each channel's region back and compares it with its package;\n"
    "           writes nothing\n"
    "\n"
    "DIR is the folder of the *.qvf packages (default: this program's folder). LIST\n"
    "is channel indices and ranges as list shows them, e.g. 0,3-5. FILE is the run\n"
    "log (default: qvflash.log in the common application data folder under\n"
    "VEVuzudad, else beside this program).\n"
    "\n"
    "Exit status: 0 done, 3010 done but a restart or power cycle is needed, 1 a\n"
    "channel failed or verify found a difference, 2 bad arguments, no usable packages\n"
    "folder or no channel found.\n";

namespace {

// Applied by DeviceTable::Listed(), so a device beyond the cap can be neither shown nor selected.
constexpr size_t kMaxChannels = 64; // the most channels the program lists and runs
constexpr auto kProgressPeriod = std::chrono::milliseconds(500);
// Longest sleep between two looks at the workers in RunPhase; a status that comes and goes within
// it may not be printed.
constexpr os::DWORD kPollMs = 50;

using Clock = std::chrono::steady_clock;

std::string U8(const std::u16string& s) {
    return text::ToUtf8(s);
}

// The seam's paths use backslashes; the standard library takes forward slashes on
// every platform.
std::filesystem::path FsPath(std::u16string path) {
    std::replace(path.begin(), path.end(), u'\\', u'/');
    return std::filesystem::path(path);
}

// `digits` is a minimum width: Hex(0x1A, 4) gives 0x001A, and a larger value is printed whole.
std::string Hex(uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, value);
    return buffer;
}

std::string Version(uint16_t major, uint16_t minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

// Any value but 0 reads as factory, so LogLine tests for the -1 of an unwritten channel before
// calling this.
std::string RegionName(int regionFlag) {
    return regionFlag == 0 ? "upgrade" : "factory";
}

// ---- the command line ----

struct Options {
    std::string command;
    bool json = false;
    bool force = false;
    bool noReload = false;
    bool yes = false;
    // An unset optional means the option was not given: Run then takes the program's folder and
    // all listed channels, and OpenLog its default places.
    std::optional<std::u16string> packages;
    std::optional<std::u16string> log;
    std::optional<std::set<size_t>> channels;
    int region = VERIFY_RUNNING_REGION;
};

// "0,3-5": decimal indices and inclusive ranges.
bool ParseChannels(const std::string& text, std::set<size_t>* channels) {
    size_t pos = 0;
    // Reads up to six digits and leaves `pos` behind them. It fails when there is no digit or when
    // a seventh follows, so 1234567 is refused rather than cut to 123456, and the value cannot
    // overflow.
    auto number = [&](size_t* value) {
        size_t start = pos;
        uint64_t v = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6)
            v = v * 10 + static_cast<uint64_t>(text[pos++] - '0');
        *value = static_cast<size_t>(v);
        return pos > start && (pos == text.size() || text[pos] < '0' || text[pos] > '9');
    };
    // For "0,3-5" the first pass reads 0, inserts it and steps over the comma; the second reads 3,
    // sees the dash, reads 5, inserts 3, 4 and 5 and stops at the end of the text.
    for (;;) {
        size_t first = 0, last = 0;
        if (!number(&first))
            return false;
        last = first;
        if (pos < text.size() && text[pos] == '-') {
            ++pos;
            if (!number(&last) || last < first)
                return false;
        }
        // The set sorts and merges, so "3,1-3" gives 1, 2 and 3 once each. The number of channels
        // is not known yet; Run checks the indices after the scan.
        for (size_t i = first; i <= last; ++i)
            channels->insert(i);
        if (pos == text.size())
            return true;
        // The comma is consumed here, so a trailing one, as in "0,", sends the loop back to
        // number(), which fails on the empty rest.
        if (text[pos++] != ',')
            return false;
    }
}

// Fills `options`; false with the message in `error`.
bool Parse(const std::vector<std::u16string>& args, Options* options, std::string* error) {
    // Needs at least one argument; Run has already turned away an empty list.
    options->command = U8(args[0]);
    const std::string& command = options->command;
    // Options are accepted per command, so one that belongs to another command is refused instead
    // of silently ignored: list does not take --force, for instance.
    std::set<std::string> allowed;
    if (command == "list")
        allowed = {"--json", "--packages"};
    else if (command == "upgrade")
        allowed = {"--force", "--no-reload", "--channels", "--packages", "--log", "--yes"};
    else if (command == "verify")
        allowed = {"--channels", "--packages", "--region"};
    else {
        *error = "unknown command '" + command + "'";
        return false;
    }
    std::set<std::string> seen;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string option = U8(args[i]);
        if (allowed.count(option) == 0) {
            *error = command + ": unknown option '" + option + "'";
            return false;
        }
        if (!seen.insert(option).second) {
            *error = command + ": " + option + " given twice";
            return false;
        }
        // The conditional chain yields a reference to the chosen flag, which is then set. Its last
        // arm is `yes`, so a new flag needs both a test in the condition and an arm of its own;
        // with the test alone it would set `yes` and skip the confirmation.
        if (option == "--json" || option == "--force" || option == "--no-reload" ||
            option == "--yes") {
            (option == "--json"        ? options->json
             : option == "--force"     ? options->force
             : option == "--no-reload" ? options->noReload
                                       : options->yes) = true;
            continue;
        }
        // An empty argument counts as a missing value. Otherwise the ++i below consumes the value,
        // so the loop does not go on to read it as an option.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            *error = command + ": " + option + " needs a value";
            return false;
        }
        const std::u16string& value = args[++i];
        if (option == "--packages") {
            options->packages = value;
        } else if (option == "--log") {
            options->log = value;
        } else if (option == "--channels") {
            // Gives the optional an empty set to fill. ParseChannels succeeds only after inserting
            // at least one index, so a list that was given never selects nothing.
            options->channels.emplace();
            if (!ParseChannels(U8(value), &*options->channels)) {
                *error = command + ": --channels '" + U8(value) +
                         "' is not a list of channel indices and ranges such as 0,3-5";
                return false;
            }
        } else if (option == "--region") {
            if (value == u"upgrade") {
                options->region = VERIFY_UPGRADE_REGION;
            } else if (value == u"factory") {
                options->region = VERIFY_FACTORY_REGION;
            } else {
                *error = command + ": --region '" + U8(value) + "' is neither upgrade nor factory";
                return false;
            }
        }
    }
    return true;
}

// ---- the packages folder ----

// The program's own folder, as the catalogue finds it.
std::u16string ProgramFolder() {
    os::WCHAR module[os::MAX_PATH];
    os::DWORD n = os::GetModuleFileNameW(nullptr, module, os::MAX_PATH);
    // A result as long as the buffer means the path was cut off. That case and a failed call both
    // give an empty folder, which Run refuses as a packages folder.
    if (n == 0 || n >= os::MAX_PATH)
        return {};
    std::u16string path(module, n);
    size_t cut = path.find_last_of(u'\\');
    // C:\tools\qvflash.exe gives C:\tools, without the trailing backslash; callers add their own.
    return path.substr(0, cut == std::u16string::npos ? 0 : cut);
}

// The *.qvf files of the folder in the order of the platform's directory search, the
// order the catalogue reads them in.
std::vector<std::u16string> PackageFiles(const std::u16string& folder) {
    std::vector<std::u16string> files;
    std::u16string pattern = folder + u"\\*.qvf";
    os::WIN32_FIND_DATAW found;
    os::HANDLE find = os::FindFirstFileW(pattern.c_str(), &found);
    // A failed search and a folder without matches look the same to the caller: an empty list.
    if (!os::IsValidHandle(find))
        return files;
    do {
        // The name is tested again after the pattern, because a Windows search for a three-letter
        // extension can also match a longer one, such as .qvfx, through the file's short name.
        if ((found.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            IsPackageFileName(found.cFileName))
            files.emplace_back(found.cFileName);
    } while (os::FindNextFileW(find, &found));
    os::FindClose(find);
    return files;
}

// The catalogue, loaded from the folder, with the file each record came from: the
// catalogue names each file it reads with its verdict, and appends the files it
// accepts in that order, so the n-th accepted file is the n-th record's. Each file is
// read once.
class Packages {
public:
    Packages() = default;
    // The records live in the global theSettings, and decisions and slots hold bare pointers to
    // them, so this object has to outlive every use of a PackageRecord.
    ~Packages() { theSettings.ClearPackages(); }
    // Not copyable: the destructor of a copy would clear the global catalogue while the other
    // object still relied on it.
    Packages(const Packages&) = delete;
    Packages& operator=(const Packages&) = delete;

    void Load(const std::u16string& folder, std::ostream& err) {
        // A folder whose name matches is passed over by the catalogue as a file it
        // cannot open; it is no package, and nothing is said about it.
        std::vector<std::u16string> files = PackageFiles(folder);
        theSettings.LoadPackagesFrom(
            folder, [&](const char16_t* file, const PackageFailure& verdict) {
                // Only accepted files go into m_files, which keeps it parallel to the catalogue's
                // records; adding a rejected one would shift the name of each record after it.
                if (verdict.check == PackageCheck::Passed)
                    m_files.emplace_back(file);
                else if (std::find(files.begin(), files.end(), file) != files.end())
                    err << "qvflash: skipped package " << U8(file) << ": "
                        << qvftool::FailureText(verdict) << '\n';
            });
    }

    // The file name of a catalogue record.
    std::string FileOf(const PackageRecord* record) const {
        // The index is the record's distance from the start of the catalogue's array, so the
        // pointer must come from that array and not from a copy of the record. The third record
        // has distance 2 and gets m_files[2].
        size_t i = static_cast<size_t>(record - theSettings.m_vecPackages.data());
        return i < m_files.size() ? U8(m_files[i]) : std::string();
    }

private:
    std::vector<std::u16string> m_files;
};

// ---- channels ----

// Empties the device table however the command ends.
struct DeviceTable {
    DeviceTable() = default;
    ~DeviceTable() { theDevices.Empty(); }
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;
    // Counts the global table as it stands now, so the result is meaningful only after the scan.
    size_t Listed() const { return std::min(theDevices.m_Devices.size(), kMaxChannels); }
};

// There is no bounds check: callers pass indices below Listed(), which Run enforces for
// --channels. The reference points into the global table and is good only while the table is left
// unchanged.
const DeviceRecord& Record(size_t k) {
    return theDevices.m_Devices[k];
}

// The list's name of a channel: board, channel and device name.
std::string Name(const DeviceRecord& r) {
    const QVCAP_DEVICE_INFO& info = r.Info;
    return U8(ui::Format(u"%02d-%d %s", {info.BoardIndex, info.ChannelIndex, ChannelName(info)}));
}

// The number in brackets is the same index that --channels takes.
std::string Label(size_t k) {
    std::string label = "[";
    label += std::to_string(k);
    label += "] ";
    label += Name(Record(k));
    return label;
}

// DriverVersion holds two numbers, the second in its low byte: 0x0102 with build 7 reads 1.2.7.
std::string Driver(const QVCAP_DEVICE_INFO& info) {
    return std::to_string(info.DriverVersion >> 8) + "." +
           std::to_string(info.DriverVersion & 0xFF) + "." + std::to_string(info.DriverBuild);
}

std::string Rev(const QVCAP_DEVICE_INFO& info) {
    return U8(ui::Format(u"%c", {info.HardwareRev}));
}

std::string InstanceId(const DeviceRecord& r) {
    return U8(std::u16string(r.InstanceId));
}

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int List(const Options& options, const DeviceTable& table, std::ostream& out) {
    // JSON is streamed as the loop runs, but table rows are gathered first, because a column's
    // width depends on all of them. The header row sets the number of columns, so each row pushed
    // below needs the same eight cells.
    std::vector<std::vector<std::string>> rows = {{"#", "Device Name", "Driver", "H/W Rev",
                                                   "F/W Installed", "F/W Available", "Region",
                                                   "Firmware Status"}};
    if (options.json)
        out << "{\"channels\": [";
    for (size_t k = 0; k < table.Listed(); ++k) {
        const DeviceRecord& r = Record(k);
        const QVCAP_DEVICE_INFO& info = r.Info;
        UpgradeDecision d = DecideUpgrade(r);
        std::string available =
            d.package ? Version(d.package->Header.FirmwareMajor, d.package->Header.FirmwareMinor)
                      : "--";
        std::string decision = U8(DecisionText(d));
        std::string installed = Version(info.FirmwareMajor, info.FirmwareMinor);
        if (!options.json) {
            rows.push_back({std::to_string(k), Name(r), Driver(info), Rev(info), installed,
                            available, std::to_string(r.RegionCode), decision});
            continue;
        }
        // The comma goes in front of each entry but the first, so none follows the last. The int{}
        // conversions print these fields as numbers even if their type is character-sized. A
        // missing package gives null here, where the table shows "--".
        out << (k ? ",\n  " : "\n  ") << "{\"index\": " << k << ", \"name\": " << Json(Name(r))
            << ", \"board\": " << int{info.BoardIndex}
            << ", \"channel\": " << int{info.ChannelIndex} << ", \"driver\": " << Json(Driver(info))
            << ", \"hardwareRev\": " << Json(Rev(info))
            << ", \"product\": " << Json(Hex(info.ProductId, 4))
            << ", \"variant\": " << int{info.HardwareVariant}
            << ", \"instanceId\": " << Json(InstanceId(r)) << ", \"installed\": " << Json(installed)
            << ", \"available\": " << (d.package ? Json(available) : "null")
            << ", \"region\": " << r.RegionCode
            << ", \"upgradeRequired\": " << (d.package && d.newer ? "true" : "false")
            << ", \"safeReinstall\": " << (d.package && d.safe ? "true" : "false")
            << ", \"decision\": " << Json(decision) << "}";
    }
    if (options.json) {
        out << "\n]}\n";
        return EXIT_OK;
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // The last cell is left unpadded, so lines do not end in spaces. A one-byte cell in a
            // column of width 2 is followed by 2 - 1 + 2 = 3 spaces.
            if (c + 1 < row.size())
                line.append(width[c] - row[c].size() + 2, ' ');
        }
        out << line << '\n';
    }
    return EXIT_OK;
}

// ---- the run log ----

class RunLog {
public:
    // Opens the log for appending; false when it cannot be written.
    bool Open(const std::u16string& path) {
        // Keeps create_directories from throwing. Its error is not examined: if the folder could
        // not be made, the open below fails and gives the answer.
        std::error_code ec;
        std::filesystem::path file = FsPath(path);
        if (file.has_parent_path())
            std::filesystem::create_directories(file.parent_path(), ec);
        // Append mode keeps the lines of earlier runs. OpenLog may call this again after a
        // failure; a successful open clears the stream's fail state, so the second path starts
        // fresh.
        m_file.open(file, std::ios::binary | std::ios::app);
        m_path = U8(path);
        return m_file.is_open();
    }
    const std::string& Path() const { return m_path; }

    // A line that cannot be written is reported once and the run goes on.
    void Write(const std::string& line, std::ostream& err) {
        m_file << line << '\n';
        // Flushing after each line makes a write error show in the test below instead of at some
        // later line, and hands the line to the system before the run goes on.
        m_file.flush();
        if (!m_file && !m_reported) {
            err << "qvflash: cannot write the log " << m_path << "; the run goes on\n";
            // Nothing clears the stream's fail state, so later lines are dropped too; this flag
            // keeps the message from repeating for them.
            m_reported = true;
        }
    }

private:
    std::ofstream m_file;
    std::string m_path;
    bool m_reported = false;
};

// The log named by --log, else qvflash.log in the common application data folder
// under the program's name, else beside the program.
bool OpenLog(const Options& options, RunLog* log, std::ostream& err) {
    // A path given with --log has no fallback: if it cannot be opened the command ends, rather
    // than logging somewhere the user did not ask for.
    if (options.log) {
        if (log->Open(*options.log))
            return true;
        err << "qvflash: cannot write the log " << U8(*options.log) << '\n';
        return false;
    }
    std::u16string common = os::CommonAppDataFolder();
    if (!common.empty() && log->Open(common + u"\\VEVuzudad\\qvflash.log"))
        return true;
    std::u16string beside = ProgramFolder() + u"\\qvflash.log";
    if (log->Open(beside))
        return true;
    err << "qvflash: cannot write the log in the common application data folder nor " << U8(beside)
        << '\n';
    return false;
}

std::string Now() {
    std::time_t t = std::time(nullptr);
    // Starts empty, so a failed gmtime gives an empty time instead of stray bytes.
    char buffer[32] = "";
    if (const std::tm* utc = std::gmtime(&t))
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", utc);
    return buffer;
}

// ---- the upgrade run ----

// One selected channel through the run.
struct Slot {
    size_t index = 0;
    DeviceRecord before{}; // the record as the scan left it, before any reload
    const PackageRecord* package = nullptr;
    std::string file;    // the package's file name
    int regionFlag = -1; // the region the worker writes; -1 when it writes nothing
    // The thread receives this object's address, so a slot must stay in place while a phase runs.
    CUpgradeThread worker;
    int shown = STATUS_READY; // the status last reported; a worker starts at Ready
    // RunPhase sets both afresh, so the seconds in a log line are those of one phase, not of the
    // whole run.
    Clock::time_point start, end;
    // Kept through the reload, because ReloadPhaseStatus, Attempts and the power cycle test look
    // back at it; `final` is what the reload may change.
    int upgradeEnd = STATUS_READY;
    int final = STATUS_READY;
};

void ReportChange(Slot& s, std::ostream& out) {
    // Relaxed order is enough, as the number is only compared and printed; no other data is read
    // on the strength of it.
    int status = s.worker.m_nStatus.load(std::memory_order_relaxed);
    if (status == s.shown)
        return;
    s.shown = status;
    out << Label(s.index) << ": " << U8(GetStatusText(status)) << '\n';
}

// Runs one phase's task on the slots at once, each worker on its own thread as the
// dialog runs them, reporting each change of status and, at most twice a second,
// the progress of the channels that are programming.
void RunPhase(std::vector<Slot*>& slots, os::LPTHREAD_START_ROUTINE task, std::ostream& out) {
    for (Slot* s : slots) {
        s->worker.m_nChannel = static_cast<int>(s->index);
        s->start = Clock::now();
        // If one thread cannot be created the others still run. The null handle makes the loop
        // below treat that slot as ended, and its status stays as it was before the phase.
        s->worker.m_hThread = os::CreateThread(nullptr, 0, task, &s->worker, 0, nullptr);
        if (s->worker.m_hThread == nullptr)
            s->end = s->start; // never started: counts as ended
    }
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        // Will hold the first thread still running in this pass; if it stays null the phase is
        // over.
        os::HANDLE running = nullptr;
        for (Slot* s : slots) {
            os::HANDLE& thread = s->worker.m_hThread;
            // A thread found ended shows its final status in this same pass.
            if (thread != nullptr && os::WaitForSingleObject(thread, 0) == os::WAIT_OBJECT_0) {
                // Closing and clearing the handle marks the slot as ended, so `end` is taken once
                // and later passes skip the wait. `thread` is a reference, so this clears the
                // worker's own handle. The time is when the loop noticed the end, which can be
                // about one poll late.
                os::CloseHandle(thread);
                thread = nullptr;
                s->end = Clock::now();
            }
            ReportChange(*s, out);
            if (thread != nullptr && running == nullptr)
                running = thread;
        }
        // By now all handles are closed and no worker runs, so the caller may write to the slots
        // and start another phase on them.
        if (running == nullptr)
            return;
        if (Clock::now() - lastProgress >= kProgressPeriod) {
            lastProgress = Clock::now();
            std::string line;
            for (Slot* s : slots) {
                const CUpgradeThread& w = s->worker;
                int status = w.m_nStatus.load(std::memory_order_relaxed);
                // Ended channels and those whose status carries no progress are left out. If none
                // remains, no line is printed, but the period starts anew all the same.
                if (s->worker.m_hThread == nullptr || !ShowsProgress(status))
                    continue;
                line += (line.empty() ? "progress: [" : " | [") + std::to_string(s->index) + "] " +
                        U8(ProgressText(status, w.m_nPercent.load(std::memory_order_relaxed),
                                        w.m_nRetry.load(std::memory_order_relaxed)));
            }
            if (!line.empty())
                out << line << '\n';
        }
        // Waits on one running thread instead of sleeping blindly: its end wakes the loop at once,
        // and the end of another is noticed after at most kPollMs.
        os::WaitForSingleObject(running, kPollMs);
    }
}

// The engine's attempts: none for a channel it never ran on.
int Attempts(const Slot& s) {
    // The range test relies on the numeric order of the status constants, so a new one placed
    // between these two counts as programmed. It uses upgradeEnd, so the reload's log line still
    // reports the attempts of the upgrade.
    bool programmed = s.upgradeEnd == STATUS_SHUTDOWN_REQUIRED ||
                      (s.upgradeEnd >= STATUS_ERASING && s.upgradeEnd <= STATUS_VERIFY_ERROR);
    // m_nRetry leaves out the first attempt: 0 retries are 1 attempt, 2 retries are 3.
    return programmed ? s.worker.m_nRetry.load(std::memory_order_relaxed) + 1 : 0;
}

std::string LogLine(const Slot& s, const char* phase, int status) {
    // Taken from the copy made before the run, so before= names the earlier firmware in the reload
    // line as well.
    const DeviceRecord& r = s.before;
    const QVCAP_DEVICE_INFO& info = r.Info;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  std::chrono::duration<double>(s.end - s.start).count());
    std::string version =
        s.package ? Version(s.package->Header.FirmwareMajor, s.package->Header.FirmwareMinor)
                  : "--";
    // Fields are key=value pairs parted by spaces; the names, ids and texts that may contain
    // spaces themselves go through Json, whose quotes keep the line splittable.
    return Now() + " phase=" + phase + " channel=" + std::to_string(s.index) +
           " name=" + Json(Name(r)) + " instance=" + Json(InstanceId(r)) +
           " product=" + Hex(info.ProductId, 4) + " rev=" + Rev(info) +
           " variant=" + std::to_string(info.HardwareVariant) +
           " before=" + Version(info.FirmwareMajor, info.FirmwareMinor) +
           " package=" + (s.package ? Json(s.file) : "none") + " version=" + version +
           " region=" + (s.regionFlag < 0 ? "none" : RegionName(s.regionFlag)) +
           " attempts=" + std::to_string(Attempts(s)) + " seconds=" + seconds +
           " status=" + std::to_string(status) + " text=" + Json(U8(GetStatusText(status)));
}

// Asks the confirmation of the dialog on the console; true on yes.
bool Confirmed(Console& console) {
    std::u16string question = ui::LoadResString(IDS_CONFIRM_UPGRADE);
    std::u16string shown;
    // Carriage returns are dropped so that a text with CR LF line ends prints with plain line
    // feeds.
    for (char16_t c : question)
        if (c != u'\r')
            shown += c;
    // The prompt ends without a newline, so it is flushed to be visible before getline blocks.
    console.out << U8(shown) << "\nUpgrade? [y/N] " << std::flush;
    std::string answer;
    // At the end of the input the answer stays empty, which counts as no; so does anything but the
    // four forms below, even YES.
    std::getline(console.in, answer);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

std::string IndexList(const std::vector<size_t>& indices) {
    std::string text;
    for (size_t k : indices)
        text += (text.empty() ? "" : ", ") + std::to_string(k);
    return text;
}

int Upgrade(const Options& options, const std::vector<size_t>& selected, const Packages& packages,
            RunLog& log, Console& console) {
    if (!options.yes) {
        if (!Confirmed(console)) {
            console.err << "qvflash: upgrade not confirmed; nothing was written\n";
            return EXIT_FAILED;
        }
    }
    const bool reload = !options.noReload;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Slot*> upgrading;
    for (size_t k : selected) {
        auto s = std::make_unique<Slot>();
        s->index = k;
        // Copied, not referenced, because the log lines need the values from before the reload.
        s->before = Record(k);
        UpgradeDecision d = DecideUpgrade(s->before);
        s->package = d.package;
        if (d.package) {
            s->file = packages.FileOf(d.package);
            // Worked out for the log only: the worker is given just its channel and the force
            // flag, so this has to follow the same rule the worker does. An up-to-date channel
            // keeps -1 and logs region=none, but with --force it gets 0 or 1.
            if (options.force || d.newer)
                s->regionFlag =
                    UsesUpgradeRegion(d.package->Header.RegionCode, s->before.RegionCode) ? 0 : 1;
        }
        s->worker.m_bForce = options.force ? 1 : 0;
        // These borrowed pointers survive the growth of `slots`, which moves the unique_ptrs and
        // not the Slot objects.
        upgrading.push_back(s.get());
        slots.push_back(std::move(s));
    }
    console.out << "upgrade: " << slots.size() << (slots.size() == 1 ? " channel" : " channels")
                << (options.force ? ", forced" : "")
                << (reload ? ", with reload" : ", without reload") << "; log: " << log.Path()
                << '\n';

    RunPhase(upgrading, UpgradeThreadProc, console.out);
    std::vector<Slot*> reloading;
    for (Slot* s : upgrading) {
        int status = s->worker.m_nStatus.load(std::memory_order_relaxed);
        // The status a worker ended with can be replaced here, depending on whether a reload
        // follows. The new one is stored back so that ReportChange prints it and the reload phase
        // does not report it again.
        s->upgradeEnd = UpgradePhaseStatus(status, reload);
        s->final = s->upgradeEnd;
        if (s->upgradeEnd != status) {
            s->worker.m_nStatus.store(s->upgradeEnd, std::memory_order_relaxed);
            ReportChange(*s, console.out);
        }
        log.Write(LogLine(*s, "upgrade", s->upgradeEnd), console.err);
        if (reload && GetsReload(s->upgradeEnd))
            reloading.push_back(s);
    }
    if (!reloading.empty()) {
        // No reload begins until all upgrade threads have ended and their lines are logged.
        RunPhase(reloading, ReloadThreadProc, console.out);
        for (Slot* s : reloading) {
            s->final = ReloadPhaseStatus(s->upgradeEnd,
                                         s->worker.m_nStatus.load(std::memory_order_relaxed));
            if (s->final != s->worker.m_nStatus.load(std::memory_order_relaxed)) {
                s->worker.m_nStatus.store(s->final, std::memory_order_relaxed);
                ReportChange(*s, console.out);
            }
            log.Write(LogLine(*s, "reload", s->final), console.err);
        }
    }

    // A channel ends well verified and reloaded, up to date, or verified and waiting
    // for a power cycle; one without a package is left alone. Anything else failed.
    std::vector<size_t> failed, powerCycle;
    for (const auto& s : slots) {
        int f = s->final;
        // The condition repeats the one that filled `reloading`, so a channel is judged by the
        // rule of the last phase it was chosen for; change the two together.
        bool needsCycle = reload && GetsReload(s->upgradeEnd) ? PowerCycleAfterReload(f)
                                                              : PowerCycleAfterUpgrade(f);
        if (needsCycle)
            powerCycle.push_back(s->index);
        // Lists the good ends, so a new status counts as failed until it is added here. A channel
        // can be in both lists.
        if (f != STATUS_NO_PACKAGE && f != STATUS_UP_TO_DATE && f != STATUS_SUCCESS &&
            f != STATUS_SHUTDOWN_REQUIRED)
            failed.push_back(s->index);
    }
    for (const auto& s : slots)
        console.out << "result: " << Label(s->index) << ": " << s->final << " "
                    << U8(GetStatusText(s->final)) << '\n';
    if (!powerCycle.empty())
        console.out << "a power cycle is needed for channel" << (powerCycle.size() > 1 ? "s " : " ")
                    << IndexList(powerCycle) << '\n';
    // Failure outranks the power cycle: if channel 1 failed and channel 2 needs a cycle, the exit
    // status is EXIT_FAILED and the message mentions both.
    if (!failed.empty()) {
        console.err << "qvflash: upgrade failed on channel" << (failed.size() > 1 ? "s " : " ")
                    << IndexList(failed) << (powerCycle.empty() ? "" : "; a power cycle is needed")
                    << '\n';
        return EXIT_FAILED;
    }
    if (!powerCycle.empty()) {
        console.err << "qvflash: upgrade done; a power cycle is needed for channel"
                    << (powerCycle.size() > 1 ? "s " : " ") << IndexList(powerCycle) << '\n';
        return EXIT_RESTART;
    }
    return EXIT_OK;
}

// ---- verify ----

int Verify(const Options& options, const std::vector<size_t>& selected, const Packages& packages,
           std::ostream& out, std::ostream& err) {
    std::vector<size_t> differing;
    for (size_t k : selected) {
        const DeviceRecord& r = Record(k);
        UpgradeDecision d = DecideUpgrade(r);
        // Having no package is not a difference, so such a channel leaves the exit status alone.
        if (!d.package) {
            out << Label(k) << ": " << U8(GetStatusText(STATUS_NO_PACKAGE)) << ", not verified\n";
            continue;
        }
        // Without --region the choice is left to VerifyRegion; v.regionFlag tells which region it
        // took.
        RegionVerification v = VerifyRegion(static_cast<int>(k), *d.package, options.region);
        const PackageHeader& h = d.package->Header;
        if (!v.opened) {
            out << Label(k) << ": cannot be opened\n";
            // A channel that cannot be opened joins the differing ones, so verify does not end
            // with EXIT_OK when a region was left unread.
            differing.push_back(k);
            continue;
        }
        out << Label(k) << ": " << RegionName(v.regionFlag) << " region against "
            << packages.FileOf(d.package) << " " << Version(h.FirmwareMajor, h.FirmwareMinor)
            << '\n';
        for (const VerifiedPart& p : v.parts) {
            // A negative section number stands for the header. The section name is read with a
            // bound of 16, so it may fill its field without a terminator.
            std::string what =
                p.section < 0 ? std::string("header")
                              : "section " + std::to_string(p.section) + " " +
                                    std::string(d.package->Sections[p.section].Name,
                                                strnlen(d.package->Sections[p.section].Name, 16));
            out << "  " << what << " at " << Hex(p.address, 8) << ", " << p.size << " bytes"
                << (p.clr ? " (CLR, blank)" : "") << ": "
                << (p.outcome == VerifiedPart::Match     ? std::string("match")
                    : p.outcome == VerifiedPart::Differs ? "differs at " + Hex(p.at, 8)
                                                         : "read failed at " + Hex(p.at, 8))
                << '\n';
        }
        bool match = v.Matches();
        out << Label(k) << ": " << (match ? "match" : "DIFFERS") << '\n';
        if (!match)
            differing.push_back(k);
    }
    if (!differing.empty()) {
        err << "qvflash: verify found a difference on channel"
            << (differing.size() > 1 ? "s " : " ") << IndexList(differing) << '\n';
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Returns the exit status so that callers can report and leave in one statement.
int Usage(std::ostream& err, const std::string& message) {
    err << "qvflash: " << message << "\nTry 'qvflash help'.\n";
    return EXIT_USAGE;
}

} // namespace

int Run(const std::vector<std::u16string>& args, Console& console) {
    if (args.empty()) {
        console.err << "qvflash: no command given\n" << USAGE;
        return EXIT_USAGE;
    }
    std::string command = U8(args[0]);
    // Handled before Parse, which would refuse these words as unknown commands; further arguments
    // are ignored.
    if (command == "help" || command == "--help" || command == "-h") {
        console.out << USAGE;
        return EXIT_OK;
    }
    Options options;
    std::string error;
    if (!Parse(args, &options, &error))
        return Usage(console.err, error);

    // Every check that can refuse the command comes before the first request to a card
    // beyond the scan.
    std::u16string folder = options.packages ? *options.packages : ProgramFolder();
    // PackageFiles adds its own backslash, so trailing separators go: packs// becomes packs. A
    // lone separator is kept, as removing it would leave an empty path.
    while (folder.size() > 1 && (folder.back() == u'\\' || folder.back() == u'/'))
        folder.pop_back();
    std::error_code ec;
    // With `ec` the test does not throw; a path that cannot be examined counts as no folder.
    if (folder.empty() || !std::filesystem::is_directory(FsPath(folder), ec)) {
        console.err << "qvflash: the packages folder " << U8(folder) << " is not a folder\n";
        return EXIT_USAGE;
    }
    // Looks at names only. Files that turn out to be unusable are reported by Load, and the
    // command goes on without them.
    if (PackageFiles(folder).empty()) {
        console.err << "qvflash: the packages folder " << U8(folder)
                    << " holds no package file (*.qvf)\n";
        return EXIT_USAGE;
    }
    if (command == "upgrade" && !options.yes && !console.interactive) {
        console.err << "qvflash: upgrade: the input is not a terminal; give --yes to upgrade "
                       "without confirmation\n";
        return EXIT_USAGE;
    }
    RunLog log;
    // Only an upgrade opens the log, and it does so before the scan, so a run that cannot be
    // logged does not start.
    if (command == "upgrade" && !OpenLog(options, &log, console.err))
        return EXIT_USAGE;

    // Declared before `table`, so on return the devices are emptied first and the packages after
    // them.
    Packages packages;
    packages.Load(folder, console.err);
    DeviceTable table;
    theDevices.Scan(nullptr);
    // This also ends list --json, with nothing written to the output stream.
    if (table.Listed() == 0) {
        console.err << "qvflash: no channel found\n";
        return EXIT_USAGE;
    }
    std::vector<size_t> selected;
    if (options.channels) {
        for (size_t k : *options.channels) {
            // One index out of range refuses the whole command before a channel is touched: with
            // two channels found, "0-5" stops at 2 and reports 0 to 1.
            if (k >= table.Listed()) {
                console.err << "qvflash: channel " << k << " is out of range: " << table.Listed()
                            << (table.Listed() == 1 ? " channel" : " channels") << " found, 0 to "
                            << table.Listed() - 1 << '\n';
                return EXIT_USAGE;
            }
            selected.push_back(k);
        }
    } else {
        for (size_t k = 0; k < table.Listed(); ++k)
            selected.push_back(k);
    }

    if (command == "list")
        return List(options, table, console.out);
    if (command == "upgrade")
        return Upgrade(options, selected, packages, log, console);
    // Parse lets only three commands through, so what remains here is verify.
    return Verify(options, selected, packages, console.out, console.err);
}

} // namespace qvflash
