// qvsim: the emulator's bench. Runs the program's own device scan and upgrade run
// (workers and firmware reload) over the simulated platform described by QVSIM_CARDS, and
// prints what each channel did, one line per channel; and switches cards off and on,
// since a card keeps running what it booted from one run to the next.
#include "device/device_table.h"
#include "flash/upgrade_run.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "platform/text.h"
#include "sim/sim.h"
#include "sim/text.h"
#include "texts/strings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const char kUsage[] = "usage: qvsim scan\n"
                      "       qvsim upgrade [--force] [--reload] --packages DIR\n"
                      "       qvsim power-cycle [--channels NAMES]\n"
                      "The emulated cards are described by the file named in QVSIM_CARDS\n"
                      "(else qvsim.ini beside this program). NAMES: comma-separated names as\n"
                      "the program lists them (01-0: board and channel) or instance ids.\n";

bool LoadCards() {
    std::string error;
    if (!sim::LoadDefaultDescription(&error)) {
        std::fprintf(stderr, "qvsim: %s\n", error.c_str());
        return false;
    }
    return true;
}

void PrintRecords() {
    for (size_t i = 0; i < theDevices.m_Devices.size(); ++i) {
        const DeviceRecord& r = theDevices.m_Devices[i];
        const QVCAP_DEVICE_INFO& info = r.Info;
        std::string name(info.DeviceName, strnlen(info.DeviceName, sizeof info.DeviceName));
        std::printf("index=%zu product=0x%04X rev=%c variant=%u firmware=%u.%u driver=%u.%u.%u "
                    "region=%u board=%u channel=%u name=%s\n",
                    i, info.ProductId, info.HardwareRev, info.HardwareVariant, info.FirmwareMajor,
                    info.FirmwareMinor, info.DriverVersion >> 8, info.DriverVersion & 0xFF,
                    info.DriverBuild, r.RegionCode, info.BoardIndex, info.ChannelIndex,
                    name.c_str());
    }
}

// The run the program's front ends drive, followed to its end: every phase it enters is
// ticked until its threads have ended.
class Bench : public CRunFrontEnd {
public:
    bool Follow(RunPhase) override { return true; }
    void Rescan() override { theDevices.Scan(nullptr); }
};

void PrintChannels(const char* phase, const CUpgradeRun& run, const CUpgradeThread* workers,
                   size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const CUpgradeThread& w = workers[i];
        int status = run.Status(static_cast<int>(i));
        std::printf("phase=%s index=%zu status=%d percent=%d retry=%d text=%s\n", phase, i, status,
                    w.m_nPercent.load(std::memory_order_relaxed),
                    w.m_nRetry.load(std::memory_order_relaxed),
                    text::ToUtf8(texts::LoadResString(StatusTextId(status))).c_str());
    }
}

int Upgrade(bool force, bool reload, const std::string& packages) {
    // The catalogue reads the folder of the running program: stand the program there.
    os::host::SetModulePath(os::host::FromHostPath(packages + "/qvsim"));
    theSettings.LoadPackages();
    theDevices.Scan(nullptr);

    auto workers = std::make_unique<CUpgradeThread[]>(MAX_CHANNELS);
    CUpgradeRun run(workers.get(), MAX_CHANNELS);
    std::vector<int> channels;
    for (size_t i = 0; i < std::min<size_t>(theDevices.m_Devices.size(), MAX_CHANNELS); ++i)
        channels.push_back(static_cast<int>(i));
    RunOptions options;
    options.force = force ? 1 : 0;
    options.reload = reload ? 1 : 0;
    Bench bench;
    for (RunEnd end = run.Start(channels, options, bench, nullptr); end == RunEnd::Running;
         end = run.Advance()) {
        while (run.Tick())
            os::WaitForSingleObject(run.RunningThread(), 100);
        if (run.Phase() == RunPhase::Upgrade)
            PrintChannels("upgrade", run, workers.get(), channels.size());
        else if (run.Phase() == RunPhase::Reload)
            PrintChannels("reload", run, workers.get(), channels.size());
    }
    run.End();
    theDevices.Empty();
    theSettings.ClearPackages();
    return 0;
}

// The name the program's list gives a card of the family: board and channel, "01-0".
std::string ListName(int channel) {
    std::optional<sim::Location> at = sim::LocationOf(channel);
    if (!at)
        return {};
    char name[16];
    std::snprintf(name, sizeof name, "%02u-%u", at->board, at->channel);
    return name;
}

// The channels a name stands for: a list name, or an instance id in any case.
std::vector<int> Named(const std::string& name) {
    std::u16string id = sim::FoldCase(text::FromUtf8(name));
    std::vector<int> found;
    for (int c = 0; c < static_cast<int>(sim::ChannelCount()); ++c) {
        std::string listed = ListName(c);
        if ((!listed.empty() && name == listed) || sim::FoldCase(sim::InstanceId(c)) == id)
            found.push_back(c);
    }
    return found;
}

// Every card, or the named ones, off and on again: each boots from its flash. Every
// name is checked before any card is touched.
int PowerCycle(const std::optional<std::string>& names) {
    std::set<int> chosen;
    for (int c = 0; !names && c < static_cast<int>(sim::ChannelCount()); ++c)
        chosen.insert(c);
    for (size_t at = 0; names && at <= names->size();) {
        size_t comma = std::min(names->find(',', at), names->size());
        std::string name = names->substr(at, comma - at);
        at = comma + 1;
        std::vector<int> found = Named(name);
        if (found.size() != 1) {
            std::string which;
            for (int c : found)
                which += (which.empty() ? "" : ", ") + ("[Channel" + std::to_string(c) + "]");
            if (found.empty())
                std::fprintf(stderr, "qvsim: power-cycle: no channel is named '%s'\n",
                             name.c_str());
            else
                std::fprintf(stderr,
                             "qvsim: power-cycle: '%s' names %zu channels (%s); name one by its "
                             "instance id\n",
                             name.c_str(), found.size(), which.c_str());
            return 2;
        }
        chosen.insert(found[0]);
    }
    for (int c : chosen) {
        sim::PowerCycle(c);
        std::optional<sim::ChannelState> state = sim::Inspect(c);
        std::string name = ListName(c);
        if (name.empty())
            name = text::ToUtf8(sim::InstanceId(c));
        std::printf("power-cycle [Channel%d] %s firmware=%u.%u boot=%s\n", c, name.c_str(),
                    state->firmwareMajor, state->firmwareMinor, sim::BootName(state->bootSource));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "scan") {
        if (!LoadCards())
            return 2;
        theDevices.Scan(nullptr);
        PrintRecords();
        return 0;
    }
    if (!args.empty() && args[0] == "upgrade") {
        bool force = false, reload = false;
        std::string packages;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--force") {
                force = true;
            } else if (args[i] == "--reload") {
                reload = true;
            } else if (args[i] == "--packages" && i + 1 < args.size()) {
                packages = args[++i];
            } else {
                std::fprintf(stderr, "qvsim: unexpected argument '%s'\n%s", args[i].c_str(),
                             kUsage);
                return 2;
            }
        }
        if (packages.empty()) {
            std::fprintf(stderr, "qvsim: upgrade needs --packages DIR\n%s", kUsage);
            return 2;
        }
        std::error_code ec;
        if (!std::filesystem::is_directory(packages, ec)) {
            std::fprintf(stderr, "qvsim: %s is not a folder\n", packages.c_str());
            return 2;
        }
        if (!LoadCards())
            return 2;
        return Upgrade(force, reload, packages);
    }
    if (!args.empty() && args[0] == "power-cycle") {
        std::optional<std::string> names;
        if (args.size() == 3 && args[1] == "--channels") {
            names = args[2];
        } else if (args.size() != 1) {
            std::fprintf(stderr, "qvsim: power-cycle takes only --channels NAMES\n%s", kUsage);
            return 2;
        }
        if (!LoadCards())
            return 2;
        return PowerCycle(names);
    }
    std::fprintf(stderr, "%s", kUsage);
    return 2;
}
