// qvcards-setup: installs the emulated card driver inside a Wine prefix, one
// root-enumerated device per channel of a card description, each with its channel in
// the device's parameters. Run by scripts/wine-cards.
//
//   qvcards-setup check DESCRIPTION
//   qvcards-setup install DESCRIPTION INF [JOURNAL]
//   qvcards-setup reboot      (before the prefix is ended: see scripts/wine-cards)
//   qvcards-setup power-cycle [NAMES]   (the same, and the cards named, or every one,
//                                        boot from their flash at the next start)
//   qvcards-setup hold DEVICEPATH   (a device held open by another program, for tests)
//
// DESCRIPTION and JOURNAL are the machine's own (POSIX) paths, as the user gave them,
// so that messages name the file as written; Wine reaches them through drive Z:.
#include "sim/description.h"
#include "sim/running_state.h"
#include "sim/text.h"

#include <windows.h>

#include <cfgmgr32.h>

#include <newdev.h>
#include <setupapi.h>

#include "setupapi/device_state.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kHardwareId[] = L"root\\qvcard";
constexpr size_t kMaxChannels = 256; // the driver's fault counters
constexpr GUID kNoClass = {};

// Fault kinds as the driver and the test setupapi.dll read them.
enum : uint32_t { kKindFail = 0, kKindShort = 1, kKindHang = 2, kKindLie = 3, kKindRestart = 4 };
struct DriverRule {
    uint32_t op;
    uint32_t kind;
    uint32_t nth; // 0: every occurrence
};

// A POSIX path as Wine's drive Z: shows it; other paths stay as they are.
std::wstring WinePath(const std::filesystem::path& p) {
    std::wstring s = p.wstring();
    for (wchar_t& c : s)
        if (c == L'/')
            c = L'\\';
    return s.starts_with(L"\\") ? L"Z:" + s : s;
}

bool ReadFile(const std::string& path, std::string* text) {
    std::ifstream in(std::filesystem::path(WinePath(sim::MachinePath(path))), std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// What of the description the driver honours; the rest needs the simulated platform.
bool CheckSubset(const sim::Description& d, std::string* error) {
    auto refuse = [&](const sim::ChannelConfig& c, const char* key, const std::string& problem) {
        auto it = c.keyLines.find(key);
        int line = it == c.keyLines.end() ? c.line : it->second;
        *error =
            sim::DisplayPath(d.file) + ":" + std::to_string(line) + ": " + key + ": " + problem;
        return false;
    };
    if (auto it = d.machine.keyLines.find("DriverInstall"); it != d.machine.keyLines.end()) {
        *error = sim::DisplayPath(d.file) + ":" + std::to_string(it->second) +
                 ": DriverInstall: the prefix installs drivers with Wine's own installer";
        return false;
    }
    if (d.channels.size() > kMaxChannels)
        return refuse(d.channels[kMaxChannels], "[Channel]",
                      "the emulated driver serves at most 256 channels");
    for (const sim::ChannelConfig& c : d.channels) {
        for (const char* key : {"InstanceId", "DevicePath"})
            if (c.keyLines.count(key))
                return refuse(c, key,
                              "Windows names the device itself; the emulated driver "
                              "cannot take this key");
        for (const sim::FaultRule& r : c.faults) {
            if (r.op == sim::Op::Open)
                return refuse(c, "Faults",
                              "Wine opens a device without waiting for its driver: "
                              "an open cannot fail there");
            if (r.op == sim::Op::ClassDevs || r.op == sim::Op::SetParams ||
                r.op == sim::Op::GetParams)
                return refuse(c, "Faults",
                              std::string("the test setupapi.dll cannot fail ") +
                                  sim::OpName(r.op) + " for one channel");
            bool installer = r.op == sim::Op::Disable || r.op == sim::Op::Enable;
            bool kindOk = installer
                              ? r.kind == sim::FaultKind::Fail || r.kind == sim::FaultKind::Lie ||
                                    r.kind == sim::FaultKind::Restart
                              : r.kind == sim::FaultKind::Fail || r.kind == sim::FaultKind::Short ||
                                    r.kind == sim::FaultKind::Hang;
            if (!kindOk)
                return refuse(c, "Faults",
                              std::string("the emulated driver has no such fault for ") +
                                  sim::OpName(r.op) +
                                  " (fail, short, hang; disable and enable: "
                                  "fail, lie, restart)");
            if (r.when == sim::FaultRule::When::Chance)
                return refuse(c, "Faults",
                              "the emulated driver counts occurrences (N or *), "
                              "it draws no chances");
        }
    }
    return true;
}

// The running states the driver would meet at its start, read as the simulated
// platform reads them: a damaged or foreign one is refused before anything is installed.
bool CheckRunningStates(const sim::Description& d, std::string* error) {
    for (const sim::ChannelConfig& c : d.channels) {
        if (!c.hasFlash || c.flashImage.empty())
            continue;
        sim::ChannelConfig there = c;
        there.flashImage = WinePath(c.flashImage);
        std::optional<sim::Firmware> kept;
        if (sim::LoadRunningState(there, &kept, error))
            continue;
        // Named as the user wrote the description, not through drive Z:.
        std::string seen = sim::DisplayPath(sim::RunningStateFile(there.flashImage));
        std::u8string shown = sim::RunningStateFile(c.flashImage).generic_u8string();
        if (error->starts_with(seen))
            error->replace(0, seen.size(), std::string(shown.begin(), shown.end()));
        return false;
    }
    return true;
}

bool Load(const std::string& path, sim::Description* d) {
    std::string text, error;
    if (!ReadFile(path, &text)) {
        std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
        return false;
    }
    if (!sim::ParseDescription(text, sim::MachinePath(path), d, &error) ||
        !CheckSubset(*d, &error) || !CheckRunningStates(*d, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return true;
}

std::wstring InstanceId(size_t channel) {
    wchar_t id[32];
    std::swprintf(id, 32, L"ROOT\\QVCARD\\%04u", static_cast<unsigned>(channel));
    return id;
}

void SetDword(HKEY key, const wchar_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}
void SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
    if (value.empty()) {
        RegDeleteValueW(key, name);
        return;
    }
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

uint32_t DriverKind(sim::FaultKind kind) {
    switch (kind) {
    case sim::FaultKind::Short:
        return kKindShort;
    case sim::FaultKind::Hang:
        return kKindHang;
    case sim::FaultKind::Lie:
        return kKindLie;
    case sim::FaultKind::Restart:
        return kKindRestart;
    default:
        return kKindFail;
    }
}

// The video interface as the driver reads it: none, enabled, removed, never enabled.
DWORD AliasMode(sim::AliasState alias) {
    switch (alias) {
    case sim::AliasState::None:
        return 0;
    case sim::AliasState::Removed:
        return 2;
    case sim::AliasState::NoFlags:
        return 3;
    default:
        return 1;
    }
}

void WriteParameters(HKEY key, size_t channel, const sim::ChannelConfig& c,
                     const std::wstring& journal) {
    SetDword(key, L"Channel", static_cast<DWORD>(channel));
    SetDword(key, L"ProductId", c.productId);
    SetDword(key, L"HardwareRev", c.hardwareRev);
    SetDword(key, L"HardwareVariant", c.hardwareVariant);
    SetDword(key, L"DriverVersion", static_cast<DWORD>(c.driverMajor << 8 | c.driverMinor));
    SetDword(key, L"DriverBuild", c.driverBuild);
    SetDword(key, L"BoardIndex", c.boardIndex);
    SetDword(key, L"ChannelIndex", c.channelIndex);
    SetDword(key, L"Firmware", static_cast<DWORD>(c.firmwareMajor) << 16 | c.firmwareMinor);
    SetDword(key, L"VideoAlias", AliasMode(c.videoAlias));
    SetDword(key, L"Timing", c.timing);
    SetDword(key, L"OtherMaker", c.otherMaker);
    SetDword(key, L"Pending", static_cast<DWORD>(c.pending)); // 0 none, 1 changes, 2 all
    // A filter of another maker without flash still answers nothing from it.
    SetDword(key, L"FlashBase", c.hasFlash ? c.flashBase : 0);
    SetDword(key, L"FlashSize", c.hasFlash ? c.flashSize : sim::kSectorSize);
    RegSetValueExW(key, L"DeviceName", 0, REG_BINARY,
                   reinterpret_cast<const BYTE*>(c.deviceName.data()),
                   static_cast<DWORD>(c.deviceName.size()));
    SetString(key, L"InstanceId", InstanceId(channel));
    SetString(key, L"FlashImage",
              c.hasFlash && !c.flashImage.empty() ? L"\\??\\" + WinePath(c.flashImage) : L"");
    SetString(key, L"Journal", journal.empty() ? L"" : L"\\??\\" + journal);
    std::vector<DriverRule> rules;
    for (const sim::FaultRule& r : c.faults)
        rules.push_back({static_cast<uint32_t>(r.op), DriverKind(r.kind),
                         r.when == sim::FaultRule::When::Nth ? static_cast<uint32_t>(r.nth) : 0});
    if (rules.empty())
        RegDeleteValueW(key, L"Faults");
    else
        RegSetValueExW(key, L"Faults", 0, REG_BINARY, reinterpret_cast<const BYTE*>(rules.data()),
                       static_cast<DWORD>(rules.size() * sizeof(DriverRule)));
    SetDword(key, L"OpenHandles", 0);
}

// A device left disabled by an earlier run starts enabled again.
void Reenable(const std::wstring& instanceId) {
    for (DWORD scope : {DICS_FLAG_GLOBAL, DICS_FLAG_CONFIGSPECIFIC})
        if (QvDisabledIn(instanceId.c_str(), scope))
            QvRecordDisabled(instanceId.c_str(), scope, FALSE);
    HKEY key;
    std::wstring path = L"System\\CurrentControlSet\\Enum\\" + instanceId;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE, &key) !=
        ERROR_SUCCESS)
        return;
    RegDeleteValueW(key, L"DisabledService");
    SetString(key, L"Service", L"qvcard");
    RegCloseKey(key);
}

// The devices of the emulated cards, by instance id.
std::vector<std::wstring> Devices() {
    std::vector<std::wstring> ids;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Enum\\ROOT\\QVCARD", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return ids;
    wchar_t name[MAX_DEVICE_ID_LEN];
    for (DWORD i = 0;; ++i) {
        DWORD size = MAX_DEVICE_ID_LEN;
        if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        ids.push_back(std::wstring(L"ROOT\\QVCARD\\") + name);
    }
    RegCloseKey(key);
    return ids;
}

// The machine goes down: what waited for the next start (a disable that could not
// stop its device, an enable that could not start it) is made now, so that the prefix
// starts only the devices that no disable holds, as Windows boots.
int Reboot() {
    for (const std::wstring& id : Devices()) {
        wchar_t service[256];
        QvSetDriver(id.c_str(), !QvDisabled(id.c_str()), service, 256);
    }
    return 0;
}

std::string Narrow(const wchar_t* s) {
    std::string out;
    for (; *s; ++s)
        out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

// The name the program's list gives a card of the family: board and channel, "01-0".
std::wstring ListName(const std::wstring& instanceId) {
    if (QvDeviceParameter(instanceId.c_str(), L"OtherMaker"))
        return {};
    wchar_t name[16];
    std::swprintf(name, 16, L"%02lu-%lu", QvDeviceParameter(instanceId.c_str(), L"BoardIndex"),
                  QvDeviceParameter(instanceId.c_str(), L"ChannelIndex"));
    return name;
}

// The machine goes down and comes back with the cards named in `names` (comma-separated
// list names or instance ids), or every card, switched off and on: each boots from its
// flash when its device next starts, and keeps that. The driver takes the mark then.
// Every name is checked before any card is marked, as qvsim power-cycle does.
int PowerCycle(const wchar_t* names) {
    std::vector<std::wstring> devices = Devices(), chosen;
    if (names == nullptr)
        chosen = devices;
    for (std::wstring rest = names ? names : L""; names != nullptr;) {
        size_t comma = rest.find(L',');
        std::wstring name = rest.substr(0, comma);
        std::vector<std::wstring> found;
        for (const std::wstring& id : devices)
            if (name == ListName(id) || _wcsicmp(name.c_str(), id.c_str()) == 0)
                found.push_back(id);
        if (found.size() != 1) {
            if (found.empty())
                std::fprintf(stderr, "power-cycle: no channel is named '%ls'\n", name.c_str());
            else
                std::fprintf(stderr,
                             "power-cycle: '%ls' names %zu channels; name one by its instance "
                             "id\n",
                             name.c_str(), found.size());
            return 2;
        }
        if (std::find(chosen.begin(), chosen.end(), found[0]) == chosen.end())
            chosen.push_back(found[0]);
        if (comma == std::wstring::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    for (const std::wstring& id : chosen) {
        QvSetDeviceParameter(id.c_str(), L"PowerCycle", 1);
        std::wstring name = ListName(id);
        std::printf("power-cycle [Channel%lu] %ls%s%s\n", QvDeviceParameter(id.c_str(), L"Channel"),
                    id.c_str(), name.empty() ? "" : " ", Narrow(name.c_str()).c_str());
    }
    return Reboot();
}

// Removes the devices of channels the description no longer has.
void RemoveExtra(size_t count) {
    HDEVINFO all = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (all == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    std::wstring prefix = L"ROOT\\QVCARD\\";
    for (DWORD i = 0; SetupDiEnumDeviceInfo(all, i, &dev); ++i) {
        wchar_t id[MAX_DEVICE_ID_LEN];
        if (!SetupDiGetDeviceInstanceIdW(all, &dev, id, MAX_DEVICE_ID_LEN, nullptr))
            continue;
        std::wstring s = id;
        if (s.size() > prefix.size() && _wcsnicmp(s.c_str(), prefix.c_str(), prefix.size()) == 0 &&
            std::wcstoul(s.c_str() + prefix.size(), nullptr, 10) >= count)
            SetupDiCallClassInstaller(DIF_REMOVE, all, &dev);
    }
    SetupDiDestroyDeviceInfoList(all);
}

int Install(const std::string& descriptionPath, const std::wstring& inf,
            const std::wstring& journal) {
    sim::Description d;
    if (!Load(descriptionPath, &d))
        return 2;
    RemoveExtra(d.channels.size());
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    for (size_t i = 0; i < d.channels.size(); ++i) {
        std::wstring id = InstanceId(i);
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        if (!SetupDiOpenDeviceInfoW(set, id.c_str(), nullptr, 0, &dev)) {
            static const wchar_t kIds[] = L"root\\qvcard\0";
            if (!SetupDiCreateDeviceInfoW(set, id.c_str(), &kNoClass, nullptr, nullptr, 0, &dev) ||
                !SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID,
                                                   reinterpret_cast<const BYTE*>(kIds),
                                                   sizeof kIds) ||
                !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &dev)) {
                std::fprintf(stderr, "cannot create device %ls: error 0x%lx\n", id.c_str(),
                             GetLastError());
                return 1;
            }
        }
        HKEY key =
            SetupDiCreateDevRegKeyW(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        if (key == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "cannot write the parameters of %ls\n", id.c_str());
            return 1;
        }
        WriteParameters(key, i, d.channels[i], journal);
        RegCloseKey(key);
        Reenable(id);
    }
    SetupDiDestroyDeviceInfoList(set);
    BOOL reboot = FALSE;
    if (!d.channels.empty() && !UpdateDriverForPlugAndPlayDevicesW(
                                   nullptr, kHardwareId, inf.c_str(), INSTALLFLAG_FORCE, &reboot)) {
        std::fprintf(stderr, "cannot install the driver: error 0x%lx\n", GetLastError());
        return 1;
    }
    return 0;
}

// Holds a device open as another program would, until the program is ended.
int Hold(const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open %ls: error %lu\n", path, GetLastError());
        return 1;
    }
    Sleep(INFINITE);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"check" && argc == 3) {
        sim::Description d;
        return Load(Narrow(argv[2]), &d) ? 0 : 2;
    }
    if (command == L"reboot" && argc == 2)
        return Reboot();
    if (command == L"power-cycle" && (argc == 2 || argc == 3))
        return PowerCycle(argc == 3 ? argv[2] : nullptr);
    if (command == L"hold" && argc == 3)
        return Hold(argv[2]);
    if (command == L"install" && (argc == 4 || argc == 5))
        return Install(Narrow(argv[2]), argv[3],
                       argc == 5 ? WinePath(sim::MachinePath(std::u16string_view(
                                       reinterpret_cast<const char16_t*>(argv[4]))))
                                 : L"");
    std::fprintf(stderr, "usage: qvcards-setup check DESCRIPTION\n"
                         "       qvcards-setup install DESCRIPTION INF [JOURNAL]\n"
                         "       qvcards-setup reboot\n"
                         "       qvcards-setup power-cycle [NAMES]\n"
                         "       qvcards-setup hold DEVICEPATH\n");
    return 2;
}
