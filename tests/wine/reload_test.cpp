// The firmware reload and device restart through Windows' own SetupAPI and the driver,
// inside Wine: the device really goes away for the pause and comes back running the
// new firmware; a device that cannot be stopped asks for a restart.
#include "device/device_table.h"
#include "flash/flash_engine.h"
#include "flash/reload.h"
#include "flash/status_codes.h"
#include "support/test_files.h"
#include "wine_cards.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

class WineReload : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(theDevices.Scan(nullptr)); }
    void TearDown() override { theDevices.Empty(); }
    // Programs a header-only package of this version into the channel's upgrade region.
    void Program(int channel, uint16_t major, uint16_t minor) {
        PackageRecord package{};
        ASSERT_TRUE(winecards::ReadCardPackage(dir.path(), major, minor, 2, {}, &package));
        std::atomic<int32_t> status{0}, percent{0}, attempt{0};
        ASSERT_EQ(ProgramFlash(winecards::IndexOf(channel), package,
                               FlashProgress{status, percent, attempt}, 0),
                  1);
    }
    bool Opens(int channel) {
        os::HANDLE h = OpenChannel(winecards::DevicePath(channel).c_str());
        if (!os::IsValidHandle(h))
            return false;
        os::CloseHandle(h);
        return true;
    }
    qvtest::TempDir dir;
};

} // namespace

TEST_F(WineReload, TheRestartedChannelRunsTheNewFirmware) {
    Program(1, 3, 4);
    int index = winecards::IndexOf(1);
    DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(index)];
    EXPECT_NE(record.Info.FirmwareMajor, 3) << "the probe saw the firmware before the reload";
    record.FlashInfo = {}; // re-read below

    winecards::ClearJournal();
    std::atomic<int32_t> status{0};
    int result = -1;
    Clock::time_point start = Clock::now();
    std::thread reload([&] { result = ReloadFirmware(index, status); });
    // Halfway through the pause the device is disabled: its filter cannot be opened.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(Opens(1)) << "the channel is still there during the pause";
    EXPECT_EQ(status.load(), STATUS_DISABLING);
    reload.join();
    auto elapsed = Clock::now() - start;

    EXPECT_EQ(result, 1);
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    EXPECT_GE(elapsed, std::chrono::milliseconds(DEVICE_RESTART_PAUSE_MS));
    EXPECT_EQ(record.Info.FirmwareMajor, 3);
    EXPECT_EQ(record.Info.FirmwareMinor, 4);
    EXPECT_EQ(record.FlashInfo.FlashBaseAddress, 0x100000u);
    EXPECT_EQ(std::u16string(record.InstanceId), winecards::InstanceId(1));
    EXPECT_EQ(winecards::Journal(1),
              (Lines{"op=open ok=1", "op=reload ok=1", "op=open ok=1", "op=info ok=1",
                     "op=flashinfo ok=1", "op=instanceid ok=1"}));
    EXPECT_EQ(winecards::DeviceParameter(1, L"Started"), 1u);
}

TEST_F(WineReload, ADeviceThatCannotBeStoppedAsksForARestart) {
    int index = winecards::IndexOf(4);
    ASSERT_GE(index, 0);
    std::atomic<int32_t> status{0};
    winecards::ClearJournal();
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ReloadFirmware(index, status), 0);
    EXPECT_EQ(status.load(), STATUS_DISABLE_ERROR);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(DEVICE_RESTART_PAUSE_MS))
        << "no pause after a disable that asks for a restart";
    EXPECT_EQ(winecards::Journal(4), (Lines{"op=open ok=1", "op=reload ok=1"}));
    EXPECT_TRUE(Opens(4)) << "the device was never stopped";
}

TEST_F(WineReload, AnEnableThatAsksForARestartEndsTheReload) {
    int index = winecards::IndexOf(6);
    ASSERT_GE(index, 0);
    std::atomic<int32_t> status{0};
    EXPECT_EQ(ReloadFirmware(index, status), 0);
    EXPECT_EQ(status.load(), STATUS_ENABLE_ERROR);
    EXPECT_FALSE(Opens(6)) << "the device stays as the installer left it: disabled";
    int restart = 0;
    EXPECT_EQ(ChangeDeviceState(index, 1, &restart), 1);
    EXPECT_EQ(restart, 0);
    EXPECT_TRUE(Opens(6));
}

// Windows will not stop a device someone holds open: the change asks for a restart.
TEST_F(WineReload, DisablingAnOpenDeviceAsksForARestart) {
    int index = winecards::IndexOf(0);
    ASSERT_GE(index, 0);
    os::HANDLE h = OpenChannel(winecards::DevicePath(0).c_str());
    ASSERT_TRUE(os::IsValidHandle(h));
    int restart = 0;
    EXPECT_EQ(ChangeDeviceState(index, 0, &restart), 1);
    EXPECT_EQ(restart, 1);
    os::CloseHandle(h);
    EXPECT_TRUE(Opens(0));
}

// The restart's own failures, as a description gives them: a disable that fails is
// taken back by the enable after it (13, no pause); an enable that fails leaves the
// device disabled (14, after the pause).
TEST_F(WineReload, ARestartThatFailsEndsWithItsCode) {
    struct Case {
        int channel;
        int32_t status;
        bool paused;
        bool runsAfter;
    };
    for (const Case& c : {Case{16, STATUS_DISABLE_ERROR, false, true},
                          Case{17, STATUS_ENABLE_ERROR, true, false}}) {
        int index = winecards::IndexOf(c.channel);
        ASSERT_GE(index, 0);
        std::atomic<int32_t> status{0};
        winecards::ClearJournal();
        Clock::time_point start = Clock::now();
        EXPECT_EQ(ReloadFirmware(index, status), 0);
        EXPECT_EQ(status.load(), c.status) << c.channel;
        EXPECT_EQ(Clock::now() - start >= std::chrono::milliseconds(DEVICE_RESTART_PAUSE_MS),
                  c.paused)
            << c.channel;
        EXPECT_EQ(winecards::Journal(c.channel), (Lines{"op=open ok=1", "op=reload ok=1"}));
        EXPECT_EQ(Opens(c.channel), c.runsAfter) << c.channel;
    }
    // Back as it was, for the tests after this one.
    winecards::ClearFaults(17);
    int restart = 0;
    EXPECT_EQ(ChangeDeviceState(winecards::IndexOf(17), 1, &restart), 1);
    EXPECT_TRUE(Opens(17));
}

// A card whose reload takes it off the bus comes back before the restart. Under its
// own instance id the restart and the re-read go on as usual and meet the device that
// came back.
TEST_F(WineReload, ACardBackUnderItsOwnInstanceIdIsRestartedAndReRead) {
    Program(20, 3, 4);
    int index = winecards::IndexOf(20);
    DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(index)];
    uint32_t starts = winecards::DeviceParameter(20, L"Starts");
    winecards::SetParameter(20, L"ReloadReplug", 1);
    std::atomic<int32_t> status{0};
    EXPECT_EQ(ReloadFirmware(index, status), 1);
    winecards::SetParameter(20, L"ReloadReplug", 0);
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    EXPECT_EQ(winecards::DeviceParameter(20, L"Starts"), starts + 2)
        << "back once after the reload, once after the restart";
    EXPECT_EQ(record.Info.FirmwareMajor, 3);
    EXPECT_EQ(record.Info.FirmwareMinor, 4);
    EXPECT_EQ(std::u16string(record.InstanceId), winecards::InstanceId(20));
}

// Under a new instance id the device the record names has left the system: the
// restart cannot be made nor taken back (14, at once), and only a new scan finds the
// card, running its new firmware.
TEST_F(WineReload, ACardBackUnderANewInstanceIdIsFoundByTheNextScan) {
    Program(21, 3, 4);
    int index = winecards::IndexOf(21);
    winecards::SetParameter(21, L"ReloadReplug", 2);
    std::atomic<int32_t> status{0};
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ReloadFirmware(index, status), 0);
    EXPECT_EQ(status.load(), STATUS_ENABLE_ERROR);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(DEVICE_RESTART_PAUSE_MS));

    ASSERT_TRUE(theDevices.Scan(nullptr));
    EXPECT_EQ(winecards::IndexOf(21), -1);
    const DeviceRecord* back = nullptr;
    for (const DeviceRecord& r : theDevices.m_Devices)
        if (std::u16string(r.InstanceId) == winecards::NewInstanceId(21))
            back = &r;
    ASSERT_NE(back, nullptr) << "the card is not listed under its new instance id";
    EXPECT_EQ(back->Info.FirmwareMajor, 3);
    EXPECT_EQ(back->Info.FirmwareMinor, 4);

    // Back under its own instance id, for the tests after this one.
    EXPECT_TRUE(winecards::Reclaim(21));
}
