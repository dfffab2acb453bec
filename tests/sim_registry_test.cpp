// The simulated device registry through SetupAPI: the walk of capture filters and
// their video aliases, interface details, and the device installer's disable/enable.
#include "sim_support.h"

#include <cstddef>

using namespace simtest;

namespace {

// Drives the simulated registry the way a SetupAPI client would: build a device set, enumerate its
// interfaces, ask for aliases and details, and change a device's state through the class
// installer. Channels are loaded first, because a set lists the devices that are there when it is
// built. Sets and handles are counted, so a test has to destroy or close what it obtains. The
// outcome is read back from the API's answers and from the simulator's own state and journal.
class SimRegistry : public SimTest {};

// Asks for present interfaces only, so a disabled channel is left out. The caller owns the set and
// must destroy it, or the fixture's count at the end of the test will be off.
os::HDEVINFO CaptureSet() {
    return os::SetupDiGetClassDevsW(&KSCATEGORY_CAPTURE, nullptr, nullptr,
                                    os::DIGCF_DEVICEINTERFACE | os::DIGCF_PRESENT);
}

// SetupAPI checks cbSize before it fills a record, so a record that lacks it is refused.
os::SP_DEVICE_INTERFACE_DATA InterfaceData() {
    os::SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    return data;
}

TEST_F(SimRegistry, TheWalkOffersOnlyVideoCaptureFiltersWithALiveAlias) {
    // Channels 1 to 3 each fail in a different way: no alias, a removed one, and one that exists
    // without the active flag. Channel 4 differs only in its maker and stays in, so the walk
    // doesn't filter by maker.
    Load({Channel(0), Channel(1).Set("VideoAlias", "0"), Channel(2).Set("VideoAlias", "removed"),
          Channel(3).Set("VideoAlias", "noflags"), Channel(4).Set("OtherMaker", "1")});
    EXPECT_EQ(WalkPaths(), (std::vector<std::u16string>{sim::DevicePath(0), sim::DevicePath(4)}));
}

// Existence and flags are separate because an alias can be found and still be unusable. The flags
// are compared only when the alias exists.
struct AliasCase {
    const char* setting;
    bool exists;
    os::DWORD flags;
};

TEST_F(SimRegistry, TheVideoAliasAsDescribed) {
    const AliasCase cases[] = {
        {"1", true, os::SPINT_ACTIVE},
        {"0", false, 0},
        {"removed", true, os::SPINT_REMOVED},
        {"noflags", true, 0},
    };
    for (const AliasCase& row : cases) {
        SCOPED_TRACE(row.setting);
        Load({Channel(0).Set("VideoAlias", row.setting)});
        os::HDEVINFO set = CaptureSet();
        os::SP_DEVICE_INTERFACE_DATA data = InterfaceData();
        ASSERT_TRUE(os::SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 0, &data));
        EXPECT_TRUE(data.InterfaceClassGuid == KSCATEGORY_CAPTURE);
        // The capture interface stays active whatever the alias is like, so a client can't skip
        // the alias lookup.
        EXPECT_EQ(data.Flags, os::SPINT_ACTIVE);
        os::SP_DEVICE_INTERFACE_DATA alias = InterfaceData();
        // A junk value, so that the row expecting 0 passes only if the call really writes the
        // flags.
        alias.Flags = 0xDEAD;
        bool found = os::SetupDiGetDeviceInterfaceAlias(set, &data, &KSCATEGORY_VIDEO, &alias);
        EXPECT_EQ(found, row.exists);
        if (found) {
            EXPECT_TRUE(alias.InterfaceClassGuid == KSCATEGORY_VIDEO);
            EXPECT_EQ(alias.Flags, row.flags);
        } else {
            EXPECT_EQ(os::GetLastError(), 0xE0000216u); // ERROR_NO_SUCH_DEVICE_INTERFACE
        }
        EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));
        // Clears the platform so that the next row's channel is loaded on its own.
        sim::Reset();
    }
}

TEST_F(SimRegistry, EnumerationEndsWithNoMoreItems) {
    Load({Channel(0), Channel(1)});
    os::HDEVINFO set = CaptureSet();
    os::SP_DEVICE_INTERFACE_DATA data = InterfaceData();
    // Indexes start at 0, so of two channels 1 is the last and 2 is past the end. Index 1 also
    // works without 0 having been asked for first.
    EXPECT_TRUE(os::SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 1, &data));
    EXPECT_FALSE(os::SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 2, &data));
    EXPECT_EQ(os::GetLastError(), os::ERROR_NO_MORE_ITEMS);
    os::SP_DEVICE_INTERFACE_DATA wrongSize = InterfaceData();
    // Index 0 is valid here, so the refusal can only come from the wrong record size.
    wrongSize.cbSize = 8;
    EXPECT_FALSE(os::SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 0, &wrongSize));
    EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SimRegistry, NoChannelsGiveAnEmptyButValidSet) {
    // Nothing has been loaded, yet the set is valid. A client learns that there are no devices
    // from the enumeration, and it still has a set to destroy.
    os::HDEVINFO set = CaptureSet();
    ASSERT_TRUE(os::IsValidHandle(set));
    os::SP_DEVICE_INTERFACE_DATA data = InterfaceData();
    EXPECT_FALSE(os::SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 0, &data));
    EXPECT_EQ(os::GetLastError(), os::ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));
}

// The detail call into the walk's 528-byte buffer: a path of up to 261 characters and
// its terminator fit; one more does not.
struct DetailCase {
    // Counted in UTF-16 units without the terminator.
    size_t pathLength;
    bool fits;
};

TEST_F(SimRegistry, InterfaceDetailFitsThePathOrSaysHowMuchItNeeds) {
    // The path starts 4 bytes into the record. A length of 261 needs 4 + 262 * 2 = 528 bytes and
    // just fits; 262 needs 530 and doesn't.
    for (DetailCase row : {DetailCase{261, true}, DetailCase{262, false}, DetailCase{40, true}}) {
        SCOPED_TRACE(row.pathLength);
        // The fixed prefix is 15 characters long, so a length of 40 adds 25 letters. A row shorter
        // than 15 would wrap the unsigned subtraction.
        std::string path = "\\\\?\\qvsim#long#" + std::string(row.pathLength - 15, 'p');
        Load({Channel(0).Set("DevicePath", path)});
        os::HDEVINFO set = CaptureSet();
        os::SP_DEVICE_INTERFACE_DATA data = InterfaceData();
        ASSERT_TRUE(os::SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 0, &data));
        alignas(8) uint8_t buffer[528];
        auto* detail = reinterpret_cast<os::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
        // This is the size of the fixed record, not of the buffer; the buffer's size goes in as a
        // separate argument.
        detail->cbSize = sizeof(os::SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        os::SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        os::DWORD required = 0;
        bool ok = os::SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buffer, &required,
                                                       &device);
        EXPECT_EQ(ok, row.fits);
        // Checked for both outcomes: the needed size is reported even when the path fits. The
        // added 1 is the terminator, at two bytes a character.
        EXPECT_EQ(required, offsetof(os::SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                (row.pathLength + 1) * 2);
        if (ok)
            EXPECT_EQ(std::u16string(detail->DevicePath), std::u16string(path.begin(), path.end()));
        else
            EXPECT_EQ(os::GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
        // The device record is filled in even when the path didn't fit, so a failed detail call
        // still identifies its device.
        EXPECT_NE(device.DevInst, 0u);
        EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));
        sim::Reset();
    }
}

TEST_F(SimRegistry, InterfaceDetailChecksTheCallersRecords) {
    Load({Channel(0)});
    os::HDEVINFO set = CaptureSet();
    os::SP_DEVICE_INTERFACE_DATA data = InterfaceData();
    ASSERT_TRUE(os::SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 0, &data));
    alignas(8) uint8_t buffer[528];
    auto* detail = reinterpret_cast<os::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
    detail->cbSize = 6; // the 32-bit size: wrong for a 64-bit caller
    EXPECT_FALSE(
        os::SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buffer, nullptr, nullptr));
    EXPECT_EQ(os::GetLastError(), 1784u); // ERROR_INVALID_USER_BUFFER
    // The size query without a buffer.
    os::DWORD required = 0;
    EXPECT_FALSE(os::SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(os::GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
    // The 4 bytes are the cbSize field that precedes the path.
    EXPECT_EQ(required, 4 + (sim::DevicePath(0).size() + 1) * 2);
    EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SimRegistry, SetsAreCountedUntilDestroyed) {
    Load({Channel(0)});
    size_t before = sim::OpenDeviceInfoSets();
    os::HDEVINFO a = CaptureSet();
    // This set comes from the other call and covers all classes, yet it counts the same as an
    // interface set.
    os::HDEVINFO b = os::SetupDiGetClassDevsExW(nullptr, nullptr, nullptr, os::DIGCF_ALLCLASSES,
                                                nullptr, nullptr, nullptr);
    EXPECT_EQ(sim::OpenDeviceInfoSets(), before + 2);
    EXPECT_FALSE(os::CloseHandle(a)); // a set is not a kernel handle
    EXPECT_EQ(sim::OpenDeviceInfoSets(), before + 2);
    EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(a));
    // A second destroy is refused and leaves the count alone, so `b` is still the only open set.
    EXPECT_FALSE(os::SetupDiDestroyDeviceInfoList(a));
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
    EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(b));
    EXPECT_EQ(sim::OpenDeviceInfoSets(), before);
}

TEST_F(SimRegistry, ASetKeepsTheDevicesItListedWhenBuilt) {
    Load({Channel(0), Channel(1)});
    os::HDEVINFO set = CaptureSet();
    // The set was built while both channels were enabled, so this change comes too late to remove
    // channel 1 from it.
    EXPECT_TRUE(ChangeState(sim::InstanceId(1), false).ok);
    os::SP_DEVICE_INTERFACE_DATA data = InterfaceData();
    EXPECT_TRUE(os::SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 1, &data));
    EXPECT_EQ(data.Flags, 0u); // listed, but its interface is no longer active
    EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));
    // The walk builds a new set, which no longer lists the disabled channel.
    EXPECT_EQ(WalkPaths(), std::vector<std::u16string>{sim::DevicePath(0)});
}

TEST_F(SimRegistry, ADisabledChannelCannotBeOpenedUntilEnabled) {
    Load({Channel(0)});
    // No handle is open, so the disable takes effect at once and asks for no reboot.
    Change off = ChangeState(sim::InstanceId(0), false);
    EXPECT_TRUE(off.ok);
    EXPECT_FALSE(off.needsReboot);
    EXPECT_FALSE(sim::Inspect(0)->enabled);
    EXPECT_EQ(Open(0), os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
    // Its interfaces are not active, so the present capture filters leave it out.
    os::HDEVINFO set = CaptureSet();
    os::SP_DEVICE_INTERFACE_DATA data = InterfaceData();
    EXPECT_FALSE(os::SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 0, &data));
    EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));
    Change on = ChangeState(sim::InstanceId(0), true);
    EXPECT_TRUE(on.ok);
    EXPECT_FALSE(on.needsReboot);
    os::HANDLE h = Open(0);
    EXPECT_TRUE(os::IsValidHandle(h));
    os::CloseHandle(h);
    // The failed open is recorded along with the successful requests, in call order. Building and
    // enumerating the set leaves no entry.
    EXPECT_EQ(sim::Journal(),
              (std::vector<std::string>{"ch=0 op=disable ok=1", "ch=0 op=open ok=0",
                                        "ch=0 op=enable ok=1", "ch=0 op=open ok=1"}));
}

TEST_F(SimRegistry, DisablingAnOpenChannelNeedsAReboot) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    // The open handle holds the disable back: the call succeeds but asks for a reboot, and until
    // then the channel stays enabled and goes on answering. Success alone therefore doesn't mean
    // that the device is off.
    Change c = ChangeState(sim::InstanceId(0), false);
    EXPECT_TRUE(c.ok);
    EXPECT_TRUE(c.needsReboot);
    EXPECT_TRUE(sim::Inspect(0)->enabled);
    EXPECT_TRUE(SetSupport(h).ok);
    os::CloseHandle(h);
}

TEST_F(SimRegistry, DevicesAreFoundByInstanceIdWhateverTheCase) {
    Load({Channel(0), Channel(1)});
    std::u16string id = sim::InstanceId(1);
    // Lowers ASCII capitals only, which is enough to give the identifier another spelling.
    for (char16_t& c : id)
        if (c >= u'A' && c <= u'Z')
            c = c - u'A' + u'a';
    // If the identifier had no capitals the loop would change nothing and the test would prove
    // nothing.
    ASSERT_NE(id, sim::InstanceId(1));
    EXPECT_TRUE(ChangeState(id, false).ok);
    EXPECT_FALSE(sim::Inspect(1)->enabled);
    // Guards against a loose match that would disable the wrong channel.
    EXPECT_TRUE(sim::Inspect(0)->enabled);
    Change unknown = ChangeState(u"QVSIM\\NOSUCH\\0", true);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, os::ERROR_NO_SUCH_DEVINST);
}

TEST_F(SimRegistry, TheClassInstallerNeedsItsParameters) {
    Load({Channel(0)});
    os::HDEVINFO set = os::SetupDiGetClassDevsExW(nullptr, nullptr, nullptr, os::DIGCF_ALLCLASSES,
                                                  nullptr, nullptr, nullptr);
    os::SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    std::u16string id = sim::InstanceId(0);
    // Opening the device adds it to the set and fills `device`, but doesn't select it; that is why
    // the installer call right below still fails.
    ASSERT_TRUE(
        os::SetupDiOpenDeviceInfoW(set, id.c_str(), nullptr, os::DIOD_INHERIT_CLASSDRVS, &device));
    EXPECT_FALSE(os::SetupDiCallClassInstaller(os::DIF_PROPERTYCHANGE, set, nullptr));
    EXPECT_EQ(os::GetLastError(), 0xE0000211u); // ERROR_NO_DEVICE_SELECTED
    // With a device selected, the same call gets one step further and now misses its parameters.
    // The device is thus checked before the parameters.
    ASSERT_TRUE(os::SetupDiSetSelectedDevice(set, &device));
    EXPECT_FALSE(os::SetupDiCallClassInstaller(os::DIF_PROPERTYCHANGE, set, nullptr));
    EXPECT_EQ(os::GetLastError(), 0xE0000215u); // ERROR_NO_CLASSINSTALL_PARAMS
    os::SP_PROPCHANGE_PARAMS params{};
    // The header holds its own size, while the size of the whole record is passed to the call.
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = os::DIF_PROPERTYCHANGE;
    params.StateChange = os::DICS_DISABLE;
    params.Scope = os::DICS_FLAG_CONFIGSPECIFIC;
    // The full record is 20 bytes, an 8-byte header and three 4-byte fields, so 16 would cut off
    // the last field and is refused.
    EXPECT_FALSE(os::SetupDiSetClassInstallParamsW(set, &device, &params.ClassInstallHeader, 16));
    ASSERT_TRUE(
        os::SetupDiSetClassInstallParamsW(set, &device, &params.ClassInstallHeader, sizeof params));
    // The selected device serves a call without one.
    EXPECT_TRUE(os::SetupDiCallClassInstaller(os::DIF_PROPERTYCHANGE, set, nullptr));
    EXPECT_FALSE(sim::Inspect(0)->enabled);
    os::SP_DEVINSTALL_PARAMS_W install{};
    install.cbSize = sizeof install;
    EXPECT_TRUE(os::SetupDiGetDeviceInstallParamsW(set, &device, &install));
    // A needed reboot is reported in these flags and not by the installer call's result. With no
    // handle open, neither is set.
    EXPECT_EQ(install.Flags & (os::DI_NEEDREBOOT | os::DI_NEEDRESTART), 0u);
    EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SimRegistry, SixtyFiveChannelsAreAllWalked) {
    std::vector<Channel> channels;
    for (int i = 0; i < 65; ++i)
        channels.push_back(Channel(i));
    Load(channels);
    std::vector<std::u16string> paths = WalkPaths();
    // Stops the test on a wrong count, which keeps the indexes in the loop below within the
    // vector.
    ASSERT_EQ(paths.size(), 65u);
    for (int i = 0; i < 65; ++i)
        EXPECT_EQ(paths[static_cast<size_t>(i)], sim::DevicePath(i));
}

TEST_F(SimRegistry, PathsThatAreNotDevicesGoToTheDisk) {
    Load({Channel(0)});
    size_t before = sim::OpenDeviceHandles();
    qvtest::WriteText(dir / "plain.txt", "hello");
    std::u16string path = qvtest::ProgramPath(dir / "plain.txt");
    // The same CreateFileW serves both kinds of path. A name that matches no device opens the real
    // file, and the count of device handles doesn't move.
    os::HANDLE file = os::CreateFileW(path.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ, nullptr,
                                      os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_TRUE(os::IsValidHandle(file));
    EXPECT_EQ(sim::OpenDeviceHandles(), before);
    char text[5];
    os::DWORD read = 0;
    EXPECT_TRUE(os::ReadFile(file, text, 5, &read, nullptr));
    // ReadFile adds no terminator, so the string is built from the number of bytes read.
    EXPECT_EQ(std::string(text, read), "hello");
    EXPECT_TRUE(os::CloseHandle(file));
    // A device path is matched whatever its case.
    std::u16string upper = sim::DevicePath(0);
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z')
            c = c - u'a' + u'A';
    os::HANDLE h = os::CreateFileW(upper.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                                   os::OPEN_EXISTING, os::FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_TRUE(os::IsValidHandle(h));
    // The raised count shows that the path in capitals reached the simulated device and not the
    // disk.
    EXPECT_EQ(sim::OpenDeviceHandles(), before + 1);
    os::CloseHandle(h);
}

} // namespace
