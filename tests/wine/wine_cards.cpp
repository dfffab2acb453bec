/*
 * Turns a channel number into a device instance id, and from that into the registry keys and
 * device paths through which tests watch and steer an emulated card. Results come back through the
 * registry, a journal file and image files; the files are found through environment variables,
 * which must be set beforehand. Handles are opened and closed outside this code's control, so
 * HoldInAnotherProgram and Image poll the OpenHandles value before they go on.
 */
#include "wine_cards.h"

#include "device/device_table.h"
#include "setupapi/device_state.h"
#include "support/test_files.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace winecards {
namespace {

// A POSIX path from the environment, as Wine's drive Z: shows it.
std::filesystem::path FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable gives just "Z:" and no error; /tmp/j becomes Z:\tmp\j.
    std::string s = value ? value : "";
    for (char& c : s)
        if (c == '/')
            c = '\\';
    return std::filesystem::path("Z:" + s);
}

// The device's Device Parameters key under HKEY_LOCAL_MACHINE.
std::wstring ParametersKey(int channel) {
    std::u16string id = InstanceId(channel);
    return L"System\\CurrentControlSet\\Enum\\" + std::wstring(id.begin(), id.end()) +
           L"\\Device Parameters";
}

} // namespace

std::u16string InstanceId(int channel) {
    std::u16string s = u"ROOT\\QVCARD\\";
    std::string n = std::to_string(channel);
    // Pads to four digits, 7 to "0007". The number must not be longer: the unsigned subtraction
    // would wrap to a huge count.
    s += std::u16string(4 - n.size(), u'0');
    for (char c : n)
        s += static_cast<char16_t>(c);
    return s;
}

bool ReadCardPackage(const std::filesystem::path& dir, uint16_t major, uint16_t minor,
                     uint16_t region, std::vector<PackageSection> sections, PackageRecord* out) {
    PackageContents p;
    p.productId = 0x0102;
    p.hardwareRev = 'A';
    p.firmwareMajor = major;
    p.firmwareMinor = minor;
    p.regionCode = region;
    p.sections = std::move(sections);
    qvtest::WriteFile(dir / "p.qvf", BuildPackage(p));
    return ReadPackage(qvtest::ProgramPath(dir / "p.qvf").c_str(), out);
}

int IndexOf(int channel) {
    std::u16string id = InstanceId(channel);
    for (size_t i = 0; i < theDevices.m_Devices.size(); ++i)
        if (id == theDevices.m_Devices[i].InstanceId)
            return static_cast<int>(i);
    return -1;
}

std::vector<std::string> Journal(int channel) {
    std::ifstream in(FromEnvironment("QVSIM_JOURNAL"));
    // The space after the number keeps channel 1 from taking the lines of channel 12.
    std::string prefix = "ch=" + std::to_string(channel) + " ", line;
    std::vector<std::string> out;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

void ClearJournal() {
    std::ofstream(FromEnvironment("QVSIM_JOURNAL"), std::ios::trunc);
}

uint32_t DeviceParameter(int channel, const wchar_t* name) {
    // A value that does not exist reads as 0, so the polling loops take a missing OpenHandles as
    // no open handle.
    DWORD value = 0, size = sizeof value;
    RegGetValueW(HKEY_LOCAL_MACHINE, ParametersKey(channel).c_str(), name, RRF_RT_REG_DWORD,
                 nullptr, &value, &size);
    return value;
}

bool HoldInAnotherProgram(int channel) {
    std::u16string path = DevicePath(channel);
    std::wstring command = L"qvcards-setup.exe hold " + std::wstring(path.begin(), path.end());
    std::wstring program = (FromEnvironment("QVCARDS_BUILD") / "qvcards-setup.exe").wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to the command line, hence the mutable buffer. The line repeats the
    // program name because its first word becomes the new program's argv[0].
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Waits about ten seconds at most. OpenHandles does not tell whose handle it is, so the result
    // speaks for the new program only if the channel had none open before.
    for (int waited = 0; waited < 10000; waited += 10) {
        if (DeviceParameter(channel, L"OpenHandles") != 0)
            return true;
        Sleep(10);
    }
    return false;
}

namespace {
std::wstring Wide(const std::u16string& s) {
    return std::wstring(s.begin(), s.end());
}
} // namespace

bool Unplug(int channel) {
    return QvRunDevice(Wide(InstanceId(channel)).c_str(), FALSE);
}

bool PlugIn(int channel) {
    return QvRunDevice(Wide(InstanceId(channel)).c_str(), TRUE);
}

void SetParameter(int channel, const wchar_t* name, uint32_t value) {
    QvSetDeviceParameter(Wide(InstanceId(channel)).c_str(), name, value);
}

std::u16string NewInstanceId(int channel) {
    // Channel 3 gives ROOT\QVCARD\1003. ComeBack in harness.c adds the same 1000, so the two must
    // change together.
    return InstanceId(1000 + channel);
}

bool Reclaim(int channel) {
    std::wstring id = Wide(InstanceId(channel)), newId = Wide(NewInstanceId(channel));
    bool gone = QvRunDevice(newId.c_str(), FALSE);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"System\\CurrentControlSet\\Enum\\" + newId).c_str());
    // ComeBack deleted this value from the old key when it moved the device, so it is put back
    // before the old id is started. The size counts the terminating null, as REG_SZ data should.
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, (L"System\\CurrentControlSet\\Enum\\" + id).c_str(),
                    L"DisabledService", REG_SZ, L"qvcard", sizeof L"qvcard");
    return gone && QvRunDevice(id.c_str(), TRUE);
}

void ClearFaults(int channel) {
    // Without the value, Fault in harness.c finds no rules, but its counters of disables and
    // enables keep running.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, ParametersKey(channel).c_str(), L"Faults");
}

std::vector<uint8_t> Image(int channel) {
    // The close reaches the driver after CloseHandle has returned to the program.
    for (int waited = 0; waited < 5000 && DeviceParameter(channel, L"OpenHandles") != 0;
         waited += 10)
        Sleep(10);
    std::ifstream in(FromEnvironment("QVCARDS_IMAGES") / ("ch" + std::to_string(channel) + ".bin"),
                     std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty vector.
    s << in.rdbuf();
    std::string bytes = s.str();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

} // namespace winecards

namespace winecards {

std::u16string DevicePath(int channel) {
    std::u16string id = InstanceId(channel), path = u"\\\\?\\";
    // Channel 3 becomes \\?\root#qvcard#0003, followed by the class in braces.
    for (char16_t c : id)
        path += c == u'\\' ? u'#' : (c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
    return path + u"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}";
}

} // namespace winecards
