// The simulated platform over whichever kernel side it is linked with: the host's
// own events and threads, or Windows' (under Wine, in the win-sim build). The paths
// the program takes, end to end through the seam.
#include "sim_support.h"

#include <thread>

using namespace simtest;

namespace {

class SimSeam : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes first, so the counts taken next are the baseline after any earlier test.
        // TearDown compares with them instead of with zero, and does so before its own Reset.
        sim::Reset();
        m_handles = sim::OpenDeviceHandles();
        m_sets = sim::OpenDeviceInfoSets();
    }
    void TearDown() override {
        EXPECT_EQ(sim::OpenDeviceHandles(), m_handles);
        EXPECT_EQ(sim::OpenDeviceInfoSets(), m_sets);
        sim::Reset();
    }
    qvtest::TempDir dir;

private:
    size_t m_handles = 0, m_sets = 0;
};

TEST_F(SimSeam, AnUpgradeOfOneChannelFromWalkToRestart) {
    // Pending makes requests on channel 0 finish later, on another thread, so the overlapped path
    // is used. Channel 1 has no video alias, which is why the walk below finds one path and not
    // two.
    qvtest::WriteText(dir / "cards.ini", Description({Channel(0).Set("Pending", "1"),
                                                      Channel(1).Set("VideoAlias", "0")}));
    std::string error;
    ASSERT_TRUE(sim::LoadDescriptionFile(dir / "cards.ini", &error)) << error;
    std::vector<std::u16string> paths = WalkPaths();
    ASSERT_EQ(paths, std::vector<std::u16string>{sim::DevicePath(0)});

    os::HANDLE h = os::CreateFileW(paths[0].c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0,
                                   nullptr, os::OPEN_EXISTING,
                                   os::FILE_ATTRIBUTE_NORMAL | os::FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_TRUE(os::IsValidHandle(h));
    EXPECT_TRUE(SetSupport(h).ok);
    QVCAP_DEVICE_INFO info{};
    EXPECT_TRUE(Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, &info, sizeof info).ok);
    EXPECT_EQ(info.FirmwareMajor, 1u);
    std::vector<uint8_t> header = Header({.major = 2, .minor = 3});
    // The region is erased before it is written, and exactly as many bytes as the header has.
    Reply erase = Erase(h, kUpgrade, static_cast<uint32_t>(header.size()));
    EXPECT_TRUE(erase.pended);
    EXPECT_TRUE(erase.ok);
    Reply write = Write(h, kUpgrade, header);
    EXPECT_TRUE(write.pended);
    EXPECT_EQ(write.bytes, header.size());
    std::vector<uint8_t> back;
    EXPECT_TRUE(Read(h, kUpgrade, static_cast<uint32_t>(header.size()), &back).ok);
    EXPECT_EQ(back, header);
    EXPECT_TRUE(Reload(h).ok);
    // The handle is closed before the device is disabled and enabled; the path from the first walk
    // still opens it afterwards.
    EXPECT_TRUE(os::CloseHandle(h));

    Change off = ChangeState(sim::InstanceId(0), false);
    EXPECT_TRUE(off.ok);
    EXPECT_FALSE(off.needsReboot);
    EXPECT_TRUE(ChangeState(sim::InstanceId(0), true).ok);

    h = os::CreateFileW(paths[0].c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                        os::OPEN_EXISTING, os::FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_TRUE(Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, &info, sizeof info).ok);
    // The device information now gives 2.3, the version in the header written above, where it gave
    // 1.5 before.
    EXPECT_EQ(info.FirmwareMajor, 2u);
    EXPECT_EQ(info.FirmwareMinor, 3u);
    os::CloseHandle(h);

    std::vector<uint8_t> image = qvtest::ReadFileBytes(dir / "flash0.bin");
    ASSERT_EQ(image.size(), kSize);
    // The image file begins at the flash base, so what was written at kUpgrade lies 4096 bytes
    // into it.
    EXPECT_TRUE(std::equal(header.begin(), header.end(), image.begin() + 4096));
    EXPECT_EQ(sim::Journal().size(), 11u);
}

TEST_F(SimSeam, AThreadWaitingOnAHungRequestIsReleasedByAReset) {
    ASSERT_TRUE(sim::LoadDescriptionText(Description({Channel(0).Set("Faults", "read:hang@1")}),
                                         dir / "cards.ini", nullptr));
    os::HANDLE h = Open(0);
    ASSERT_TRUE(os::IsValidHandle(h));
    os::DWORD waited = 0;
    os::OVERLAPPED ov{};
    ov.hEvent = os::CreateEventW(nullptr, os::FALSE, os::FALSE, nullptr);
    KSPROPERTY_QVCAP_FLASH_S request{Property(KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_GET),
                                     kBase};
    uint8_t value[157];
    // The request is sent directly and not through Read, whose Call would wait for ever on a
    // request that hangs. The request, value and ov must stay in place until it completes.
    ASSERT_FALSE(os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, &request, sizeof request, value,
                                     sizeof value, nullptr, &ov));
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    // It does not matter whether the thread waits before or after the reset: an auto-reset event
    // stays signalled until one wait takes it. The thread writes waited, which is read only after
    // join.
    std::thread waiter([&] { waited = os::WaitForSingleObject(ov.hEvent, os::INFINITE); });
    sim::Reset();
    waiter.join();
    EXPECT_EQ(waited, os::WAIT_OBJECT_0);
    os::DWORD bytes = 0;
    // The wake-up alone does not mean success. The result must say that the request failed because
    // the device went away.
    EXPECT_FALSE(os::GetOverlappedResult(h, &ov, &bytes, os::FALSE));
    EXPECT_EQ(os::GetLastError(), os::ERROR_DEVICE_NOT_CONNECTED);
    os::CloseHandle(ov.hEvent);
    // The test still owns its handle after the reset and closes it, which the count in TearDown
    // checks.
    os::CloseHandle(h);
}

} // namespace
