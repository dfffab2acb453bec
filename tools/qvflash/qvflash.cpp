// qvflash's commands: the checks that can refuse a command line come first, before the
// first request to a card beyond the scan; then list, check, upgrade or verify.
#include "tools/qvflash/qvflash.h"

#include "qvflash_args.h"
#include "qvflash_channels.h"
#include "qvflash_list.h"
#include "qvflash_log.h"
#include "qvflash_manifest.h"
#include "qvflash_result.h"
#include "qvflash_run.h"
#include "qvflash_text.h"
#include "qvflash_verify.h"

#include "flash/flash_region.h"
#include "package/catalogue.h"

#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <system_error>

namespace qvflash {

const char USAGE[] =
    "usage: qvflash list [--json] [--channels NAMES] [--packages DIR] [--expect-channels N]\n"
    "       qvflash check [--channels NAMES] [--packages DIR] [--expect-channels N]\n"
    "       qvflash upgrade [--force] [--no-reload] [--no-driver] [--channels NAMES]\n"
    "                       [--packages DIR] [--log FILE] [--expect-channels N] [--yes]\n"
    "                       [--manifest LIST] [--result FILE]\n"
    "       qvflash verify [--channels NAMES] [--packages DIR] [--region upgrade|factory]\n"
    "                      [--expect-channels N] [--manifest LIST] [--result FILE]\n"
    "       qvflash help\n"
    "\n"
    "  list     one row per channel: name, driver, hardware revision, installed and\n"
    "           available firmware, region code, whether the package is already\n"
    "           staged in flash, and the upgrade decision\n"
    "  check    one line for a detection rule: 0 up to date, 3010 only a power cycle\n"
    "           away (staged), 1 a channel needs an upgrade or is missing\n"
    "  upgrade  the run of the dialog's Upgrade button: install a newer driver package\n"
    "           first (not with --no-driver, which leaves those channels out), program\n"
    "           every channel that needs it (all with --force) unless its package is\n"
    "           already staged, then reload its firmware and restart the device (not\n"
    "           with --no-reload); asks for confirmation unless --yes\n"
    "  verify   reads each channel's region back and compares it with its package;\n"
    "           writes nothing\n"
    "\n"
    "DIR is the folder of the *.qvf packages and of the driver package Vistrel\\\n"
    "(default: this program's folder). NAMES are channels as list names them, board\n"
    "and channel such as 01-0, or instance ids, comma-separated. N is the number of\n"
    "channels the machine must have: fewer is a failure. FILE is the run log (default:\n"
    "qvflash.log in the common application data folder under VEVuzudad); a log that is\n"
    "a link or has several names is refused. After --result, FILE is the JSON document\n"
    "of the run.\n"
    "LIST is a manifest as 'qvftool manifest DIR' prints it: the packages and the driver\n"
    "package must be exactly the files it lists, with their SHA-256.\n"
    "\n"
    "Exit status: 0 done, 3010 done but a reboot or power cycle is needed, 1 a channel\n"
    "failed, needs an upgrade or is missing, or verify found a difference, 2 bad\n"
    "arguments, no usable packages folder, a name that matches no channel or no channel\n"
    "found.\n";

namespace {

int Usage(std::ostream& err, const std::string& message) {
    err << "qvflash: " << message << "\nTry 'qvflash help'.\n";
    return EXIT_USAGE;
}

int Command(const Options& options, Packages& packages, RunLog& log, RunResult& result,
            Console& console);

std::u16string ProgramFolder() {
    os::WCHAR module[os::MAX_PATH];
    os::DWORD n = os::GetModuleFileNameW(nullptr, module, os::MAX_PATH);
    if (n == 0 || n >= os::MAX_PATH)
        return {};
    std::u16string path(module, n);
    size_t cut = path.find_last_of(u'\\');
    return path.substr(0, cut == std::u16string::npos ? 0 : cut);
}

// The folder as an absolute path, '\\' between its parts: the device installer and
// SetupAPI are handed paths built from it, and a relative one would be resolved against
// whatever their current folder is then. Unchanged when it cannot be resolved.
std::u16string Absolute(const std::u16string& folder) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(FsPath(folder), ec);
    if (folder.empty() || ec)
        return folder;
    std::u16string path = full.lexically_normal().u16string();
    std::replace(path.begin(), path.end(), u'/', u'\\');
    return path;
}

// Whether the process holds its administrator rights. Programming and restarting cards
// needs them; without them a run would fail half-way, a card disabled and not enabled.
bool Elevated() {
    os::HANDLE token = nullptr;
    if (!os::OpenProcessToken(os::GetCurrentProcess(), os::TOKEN_QUERY, &token))
        return false;
    os::TOKEN_ELEVATION elevation{};
    os::DWORD size = 0;
    bool elevated =
        os::GetTokenInformation(token, os::TokenElevation, &elevation, sizeof elevation, &size) &&
        elevation.TokenIsElevated != 0;
    os::CloseHandle(token);
    return elevated;
}

// A package that only rewrites the upgrade region would be a safe re-install, but one
// of its upgrade sections reaches into the factory region's header area: the image the
// card falls back to would be damaged, so it is not counted safe. Said, since the
// package's maker surely meant otherwise.
void WarnUnconfined(const std::vector<size_t>& selected, const Packages& packages,
                    std::ostream& err) {
    for (size_t k : selected) {
        const DeviceRecord& r = theDevices.m_Devices[k];
        ChannelPlan d = PlanChannel(static_cast<int>(k));
        int section = d.unconfinedSection;
        if (d.package == nullptr || section < 0)
            continue;
        uint32_t base = r.FlashInfo.FlashBaseAddress;
        const char* name = d.package->Sections[section].Name;
        err << "qvflash: warning: " << Name(r) << ": " << Printable(packages.FileOf(d.package))
            << " is not a safe re-install: its upgrade section " << section << " ("
            << Printable(std::string(name, strnlen(name, sizeof d.package->Sections[0].Name)))
            << ") reaches into the factory region's header area (" << Hex(base, 8) << " to "
            << Hex(base + 0xFFF, 8) << ")\n";
    }
}

// An elevated run flashes and installs whatever the packages folder and its driver
// package hold: when others may change them, say so (on the console and in the log, when
// there is one), with the way to close the folder or to pin what it holds.
void WarnOpenFolders(const std::u16string& folder, RunLog* log, std::ostream& err) {
    for (const std::u16string& f : {folder, folder + u"\\Vistrel"}) {
        std::u16string who = os::OthersMayWrite(f.c_str());
        if (who.empty())
            continue;
        const std::string what = "the folder " + Printable(U8(f)) +
                                 " is not the administrators' alone: " + Printable(U8(who));
        err << "qvflash: warning: " << what
            << "; let only administrators write it (icacls) or pin its content with "
               "--manifest\n";
        if (log != nullptr)
            log->Write(Now() + " warning=" + Json(what), err);
    }
}

} // namespace

int Run(const std::vector<std::u16string>& args, Console& console) {
    if (args.empty()) {
        console.err << "qvflash: no command given\n" << USAGE;
        return EXIT_USAGE;
    }
    // No argument is guessed at: one that is not text cannot name the file or channel
    // meant, and has no form the standard library's paths accept.
    for (size_t i = 0; i < args.size(); ++i)
        if (size_t at = text::FirstLoneSurrogate(args[i]); at != std::u16string::npos)
            return Usage(console.err, "argument " + std::to_string(i + 1) +
                                          " is not valid text: a lone UTF-16 surrogate at "
                                          "character " +
                                          std::to_string(at + 1));
    std::string command = U8(args[0]);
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
    std::u16string folder = Absolute(options.packages ? *options.packages : ProgramFolder());
    while (folder.size() > 1 && (folder.back() == u'\\' || folder.back() == u'/'))
        folder.pop_back();
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(FsPath(folder), ec)) {
        console.err << "qvflash: the packages folder " << Printable(U8(folder))
                    << " is not a folder\n";
        return EXIT_USAGE;
    }
    if (PackageFiles(folder).empty()) {
        console.err << "qvflash: the packages folder " << Printable(U8(folder))
                    << " holds no package file (*.qvf)\n";
        return EXIT_USAGE;
    }
    // With a manifest the catalogue is exactly what it pins, each package checked in the
    // bytes it was read into: what is programmed is what was checked.
    Manifest manifest;
    Packages packages;
    PinnedDriverPackage driverPackage;
    bool pinned = options.manifest.has_value();
    bool matches = !pinned || manifest.Read(*options.manifest, console.err);
    if (pinned && matches) {
        // Every difference is named, the driver package's and the packages' alike.
        bool driver = MatchesDriverPackage(folder, manifest, console.err, &driverPackage);
        matches = packages.Load(folder, &manifest, true, console.err) && driver;
    }
    if (!matches) {
        console.err << "qvflash: the packages folder " << Printable(U8(folder))
                    << " does not match its manifest (--manifest); nothing was done\n";
        return EXIT_USAGE;
    }
    if (command == "upgrade" && !Elevated()) {
        console.err << "qvflash: upgrade needs administrator rights: run it from an elevated "
                       "prompt (Run as administrator) or as SYSTEM; nothing was done\n";
        return EXIT_USAGE;
    }
    if (command == "upgrade" && !options.yes && !console.interactive) {
        console.err << "qvflash: upgrade: the input is not a terminal; give --yes to upgrade "
                       "without confirmation\n";
        return EXIT_USAGE;
    }
    RunLog log;
    if (command == "upgrade" && !OpenLog(options, &log, console.err))
        return EXIT_USAGE;
    if (!pinned && Elevated())
        WarnOpenFolders(folder, command == "upgrade" ? &log : nullptr, console.err);
    // The installer reads the pinned driver package from a copy of the administrators',
    // not from the packages folder, which may have changed since it was checked.
    DriverCopy driverCopy;
    if (command == "upgrade" && !driverPackage.paths.empty() && !options.noDriver) {
        std::string aside, why;
        std::u16string parent = ProgramDataFolder(&aside, &why, console.err);
        if (!aside.empty())
            log.Write(aside, console.err);
        if (parent.empty()) {
            console.err << "qvflash: cannot copy the driver package to " << why
                        << "; nothing was done\n";
            return EXIT_USAGE;
        }
        if (!driverCopy.Write(driverPackage, parent, console.err))
            return EXIT_USAGE;
        theSettings.UseFolder(driverCopy.Folder());
    }
    RunResult result(args, packages);
    if (options.result && !result.Open(*options.result, console.err))
        return EXIT_USAGE;
    if (!pinned)
        packages.Load(folder, nullptr, options.result.has_value(), console.err);
    // Once the document is open, it tells how the command ended, however it ends.
    return result.Finish(Command(options, packages, log, result, console), console.err);
}

namespace {

// The command over the channels, once nothing on the command line can refuse it.
int Command(const Options& options, Packages& packages, RunLog& log, RunResult& result,
            Console& console) {
    const std::string& command = options.command;
    DeviceTable table;
    theDevices.Scan(nullptr);
    if (table.Listed() == 0 && !options.expectChannels) {
        console.err << "qvflash: no channel found\n";
        return EXIT_USAGE;
    }
    std::vector<std::string> unmatched;
    std::vector<size_t> selected =
        SelectChannels(options.channels ? &*options.channels : nullptr, &unmatched);
    std::string shortfall;
    if (options.expectChannels && table.Listed() < *options.expectChannels) {
        size_t missing = *options.expectChannels - table.Listed();
        shortfall = std::to_string(missing) + (missing == 1 ? " channel" : " channels") + " (" +
                    std::to_string(table.Listed()) + " found of " +
                    std::to_string(*options.expectChannels) + " expected)";
    }
    // To a detection rule a channel that is not there is a missing one, named or counted.
    if (command == "check") {
        if (!shortfall.empty())
            unmatched.push_back(shortfall);
        return Check(selected, unmatched, console.out);
    }
    if (!unmatched.empty()) {
        for (const std::string& u : unmatched)
            console.err << "qvflash: --channels: " << u << '\n';
        console.err << "qvflash: channels are named as list names them (board and channel, "
                       "such as 01-0) or by instance id\n";
        return EXIT_USAGE;
    }
    if (!shortfall.empty()) {
        std::string found;
        for (size_t k = 0; k < table.Listed(); ++k)
            found += (found.empty() ? "" : ", ") + Name(theDevices.m_Devices[k]);
        console.err << "qvflash: missing " << shortfall << (found.empty() ? "" : "; found " + found)
                    << '\n';
        return EXIT_FAILED;
    }

    if (command == "list" || command == "upgrade")
        WarnUnconfined(selected, packages, console.err);
    if (command == "list")
        return List(options, selected, console.out);
    if (command == "upgrade")
        return Upgrade(options, selected, packages, log, result, console);
    return Verify(options, selected, packages, result, console.out, console.err);
}

} // namespace

int Main(const std::vector<std::u16string>& commandLine, Console& console) {
    // Before anything else: whatever library is loaded later (the device installer's)
    // comes from the system folder, never from the folder of the program or the packages.
    os::SetDefaultDllDirectories(os::LOAD_LIBRARY_SEARCH_SYSTEM32);
    std::vector<std::u16string> args(commandLine.begin() + (commandLine.empty() ? 0 : 1),
                                     commandLine.end());
    int status = Run(args, console);
    console.out.flush();
    return status;
}

} // namespace qvflash
