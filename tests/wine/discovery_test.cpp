// The program's discovery walk through Windows' own SetupAPI and the driver, inside
// Wine: which filters are opened, what each is asked, and a disabled channel.
#include "device/device_table.h"
#include "flash/reload.h"
#include "wine_cards.h"

#include <gtest/gtest.h>

#include <cstring>

using winecards::IndexOf;
using winecards::Journal;
using Lines = std::vector<std::string>;

namespace {

// A made-up value, not a real window: the first test only checks that Scan keeps it in
// m_hWndParent.
os::HWND const kWindow = reinterpret_cast<os::HWND>(uintptr_t{0x1234});

// Keeps the low byte of each UTF-16 unit, so the result is right for ASCII text only; s must end
// in a zero.
std::string Narrow(const char16_t* s) {
    std::string out;
    for (; *s; ++s)
        out += static_cast<char>(*s);
    return out;
}

} // namespace

TEST(WineDiscovery, VideoCaptureFiltersOfTheFamilyAreFoundInOrder) {
    // The driver appends to its journal, so lines from earlier requests would break the exact
    // comparisons below.
    winecards::ClearJournal();
    ASSERT_TRUE(theDevices.Scan(kWindow));
    EXPECT_EQ(theDevices.m_hWndParent, kWindow);
    std::vector<std::string> ids;
    for (const DeviceRecord& r : theDevices.m_Devices)
        ids.push_back(Narrow(r.InstanceId));
    // Comparing whole vectors checks order and count too. 0002, 0003, 0014 and 0015 are absent for
    // the reasons checked at the end of this test.
    EXPECT_EQ(ids, (Lines{"ROOT\\QVCARD\\0000", "ROOT\\QVCARD\\0001", "ROOT\\QVCARD\\0004",
                          "ROOT\\QVCARD\\0005", "ROOT\\QVCARD\\0006", "ROOT\\QVCARD\\0007",
                          "ROOT\\QVCARD\\0008", "ROOT\\QVCARD\\0009", "ROOT\\QVCARD\\0010",
                          "ROOT\\QVCARD\\0011", "ROOT\\QVCARD\\0012", "ROOT\\QVCARD\\0013",
                          "ROOT\\QVCARD\\0016", "ROOT\\QVCARD\\0017", "ROOT\\QVCARD\\0018",
                          "ROOT\\QVCARD\\0019", "ROOT\\QVCARD\\0020", "ROOT\\QVCARD\\0021"}));

    const DeviceRecord& r = theDevices.m_Devices[0];
    // Wine names interfaces without a reference string.
    EXPECT_EQ(Narrow(r.DevicePath),
              "\\\\?\\root#qvcard#0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}");
    EXPECT_EQ(r.Info.ProductId, 0x0102);
    EXPECT_EQ(r.Info.HardwareRev, 'A');
    EXPECT_EQ(r.Info.FirmwareMajor, 1);
    EXPECT_EQ(r.Info.FirmwareMinor, 5);
    EXPECT_EQ(r.Info.DriverVersion, 0x0102);
    EXPECT_EQ(r.Info.DriverBuild, 300);
    EXPECT_STREQ(r.Info.DeviceName, "QV Capture");
    EXPECT_EQ(r.Info.BoardIndex, 1);
    EXPECT_EQ(r.Info.ChannelIndex, 0);
    // The header reads expected below follow from this base: the upgrade copy lies 4096 bytes
    // above it, at 0x101000, and the factory copy at 0x100000 itself.
    EXPECT_EQ(r.FlashInfo.FlashBaseAddress, 0x100000u);
    EXPECT_EQ(r.RegionCode, 0);

    // A blank upgrade region sends the probe on to the factory copy.
    EXPECT_EQ(Journal(0),
              (Lines{"op=open ok=1", "op=setsupport ok=1", "op=info ok=1", "op=flashinfo ok=1",
                     "op=instanceid ok=1", "op=read addr=0x101000 len=157 ok=1",
                     "op=read addr=0x100000 len=157 ok=1"}));
    EXPECT_EQ(Journal(2), Lines{}) << "an audio-only filter is never opened";
    EXPECT_EQ(Journal(14), Lines{}) << "nor one whose video alias is removed";
    EXPECT_EQ(Journal(15), Lines{}) << "nor one whose video alias has no flags";
    // The driver refuses the property set of a card marked as another maker's and journals ok=0;
    // no further request may follow.
    EXPECT_EQ(Journal(3), (Lines{"op=open ok=1", "op=setsupport ok=0"}))
        << "a webcam is dropped at the set-support query";
    theDevices.Empty();
}

TEST(WineDiscovery, ADisabledChannelIsNotListedUntilEnabled) {
    ASSERT_TRUE(theDevices.Scan(kWindow));
    int index = IndexOf(0);
    ASSERT_GE(index, 0);
    int restart = 0;
    ASSERT_EQ(ChangeDeviceState(index, 0, &restart), 1);
    EXPECT_EQ(restart, 0);
    // The driver clears this value when its device is stopped or removed, so the check does not
    // rest on the return value alone.
    EXPECT_EQ(winecards::DeviceParameter(0, L"Started"), 0u);

    // Copied before the rescan drops the channel, because enabling it again needs its record.
    DeviceRecord saved = theDevices.m_Devices[static_cast<size_t>(index)];
    theDevices.Scan(kWindow);
    EXPECT_EQ(IndexOf(0), -1);
    // Shows that the rescan still finds cards, so the -1 above does not come from an empty table.
    EXPECT_NE(IndexOf(1), -1);

    // ChangeDeviceState takes a table index; putting the record at the front makes it index 0.
    theDevices.m_Devices.insert(theDevices.m_Devices.begin(), saved);
    ASSERT_EQ(ChangeDeviceState(0, 1, &restart), 1);
    EXPECT_EQ(restart, 0);
    theDevices.Scan(kWindow);
    EXPECT_NE(IndexOf(0), -1);
    theDevices.Empty();
}
