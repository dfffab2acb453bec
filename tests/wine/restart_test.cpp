// A disable that Windows cannot make while the device runs waits for the next start,
// and only the enable after it takes it back: the program's reload over a channel
// whose rule refuses the stop, one the program itself holds open and one another
// program holds, with that enable succeeding or failing. Each case is run in two
// halves, around a restart of the prefix (restart_test.cmake): the reload before it,
// the channel looked for after it.
#include "device/device_table.h"
#include "flash/reload.h"
#include "flash/status_codes.h"
#include "wine_cards.h"

#include <gtest/gtest.h>

namespace {

enum class Holder { None, ThisProgram, AnotherProgram };

struct RefusedDisable {
    const char* name;
    int channel; // of cards.ini
    Holder holder;
    bool enableFails;
};

const RefusedDisable kCases[] = {
    {"Rule", 8, Holder::None, false},
    {"RuleEnableFails", 9, Holder::None, true},
    {"HeldHere", 10, Holder::ThisProgram, false},
    {"HeldHereEnableFails", 11, Holder::ThisProgram, true},
    {"HeldElsewhere", 12, Holder::AnotherProgram, false},
    {"HeldElsewhereEnableFails", 13, Holder::AnotherProgram, true},
};

std::string Name(const ::testing::TestParamInfo<RefusedDisable>& info) {
    return info.param.name;
}

class RefusedDisableBeforeRestart : public ::testing::TestWithParam<RefusedDisable> {
protected:
    void TearDown() override { theDevices.Empty(); }
};
class RefusedDisableAfterRestart : public RefusedDisableBeforeRestart {};

} // namespace

TEST_P(RefusedDisableBeforeRestart, TheReloadEndsWithTheErrorThatHoldsAfterIt) {
    const RefusedDisable& c = GetParam();
    ASSERT_TRUE(theDevices.Scan(nullptr));
    int index = winecards::IndexOf(c.channel);
    ASSERT_GE(index, 0);
    os::HANDLE held = os::INVALID_HANDLE_VALUE;
    if (c.holder == Holder::ThisProgram)
        held = OpenChannel(winecards::DevicePath(c.channel).c_str());
    if (c.holder == Holder::AnotherProgram) {
        ASSERT_TRUE(winecards::HoldInAnotherProgram(c.channel));
    }

    std::atomic<int32_t> status{0};
    EXPECT_EQ(ReloadFirmware(index, status), 0);
    // The restart the row asks for leaves the device disabled when the enable failed.
    EXPECT_EQ(status.load(), c.enableFails ? STATUS_ENABLE_ERROR : STATUS_DISABLE_ERROR);
    EXPECT_EQ(winecards::DeviceParameter(c.channel, L"Started"), 1u)
        << "the device runs on until the restart";
    if (os::IsValidHandle(held))
        os::CloseHandle(held);
}

TEST_P(RefusedDisableAfterRestart, OnlyTheEnableTookTheDisableBack) {
    const RefusedDisable& c = GetParam();
    theDevices.Scan(nullptr);
    EXPECT_EQ(winecards::IndexOf(c.channel) >= 0, !c.enableFails);
    os::HANDLE h = OpenChannel(winecards::DevicePath(c.channel).c_str());
    EXPECT_EQ(os::IsValidHandle(h), !c.enableFails);
    if (os::IsValidHandle(h))
        os::CloseHandle(h);

    // Back as the description has it, for the tests after these.
    winecards::ClearFaults(c.channel);
    if (c.enableFails) {
        DeviceRecord record{};
        std::u16string id = winecards::InstanceId(c.channel);
        id.copy(record.InstanceId, id.size());
        theDevices.m_Devices.assign(1, record);
        int restart = 0;
        EXPECT_EQ(ChangeDeviceState(0, 1, &restart), 1);
        EXPECT_EQ(restart, 0);
        EXPECT_EQ(winecards::DeviceParameter(c.channel, L"Started"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedDisableBeforeRestart, ::testing::ValuesIn(kCases), Name);
INSTANTIATE_TEST_SUITE_P(Cases, RefusedDisableAfterRestart, ::testing::ValuesIn(kCases), Name);
