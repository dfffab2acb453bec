// Devices that leave the system while the program works on them, inside Wine: taken
// out during an erase that pends for as long as the chip takes, or during one that
// hangs, the request ends in failure, the engine reports its error, nothing waits for
// ever, and a new scan does not list the device.
#include "device/device_table.h"
#include "flash/flash_engine.h"
#include "flash/status_codes.h"
#include "support/test_files.h"
#include "wine_cards.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

struct Removal {
    const char* name;
    int channel; // of cards.ini
    bool hangs;  // else its erases pend for as long as the chip takes
};

class WineRemoval : public ::testing::TestWithParam<Removal> {
protected:
    void TearDown() override { theDevices.Empty(); }
    qvtest::TempDir dir;
};

// Whether the channel's erase is under way: a hung one has reached the card; with the
// chip's timing, the first (a header sector) has ended and the 64 KiB ones follow.
bool Erasing(const Removal& c, uint32_t hangsBefore) {
    if (c.hangs)
        return winecards::DeviceParameter(c.channel, L"Hangs") > hangsBefore;
    for (const std::string& line : winecards::Journal(c.channel))
        if (line.rfind("op=erase ", 0) == 0 && line.find("ok=1") != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST_P(WineRemoval, TheEraseFailsAndTheChannelIsGone) {
    const Removal& c = GetParam();
    PackageRecord package{};
    ASSERT_TRUE(winecards::ReadCardPackage(
        dir.path(), 1, 6, 1,
        {{"Factory.Main", 0x110000, std::vector<uint8_t>(c.hangs ? 4096 : 0x80000, 0x5A)}},
        &package));
    ASSERT_TRUE(theDevices.Scan(nullptr));
    int index = winecards::IndexOf(c.channel);
    ASSERT_GE(index, 0);

    winecards::ClearJournal();
    uint32_t hangs = winecards::DeviceParameter(c.channel, L"Hangs");
    // On a thread of its own, left behind if it never ends: the test then fails
    // instead of waiting with it. It keeps what it uses.
    struct Run {
        PackageRecord package;
        std::atomic<int32_t> status{0}, percent{0}, attempt{0};
    };
    auto state = std::make_shared<Run>();
    state->package = package;
    std::packaged_task<int()> task([state, index] {
        return ProgramFlash(index, state->package,
                            FlashProgress{state->status, state->percent, state->attempt}, 1);
    });
    std::future<int> run = task.get_future();
    std::thread(std::move(task)).detach();
    for (int waited = 0; waited < 10000 && !Erasing(c, hangs); waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(Erasing(c, hangs)) << "the erase did not begin";
    ASSERT_TRUE(winecards::Unplug(c.channel));

    bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the engine still waits for a device that has gone";
    if (ended) {
        EXPECT_EQ(run.get(), 0);
        EXPECT_EQ(state->status.load(), STATUS_ERASE_ERROR);
        std::vector<std::string> journal = winecards::Journal(c.channel);
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.back().substr(0, 9), "op=erase ");
        EXPECT_NE(journal.back().find("ok=0"), std::string::npos) << journal.back();
        theDevices.Scan(nullptr);
        EXPECT_EQ(winecards::IndexOf(c.channel), -1);
    }
    ASSERT_TRUE(winecards::PlugIn(c.channel));
    theDevices.Scan(nullptr);
    EXPECT_GE(winecards::IndexOf(c.channel), 0) << "back for the tests after this one";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WineRemoval, ::testing::Values(Removal{"Pending", 18, false}, Removal{"Hung", 19, true}),
    [](const ::testing::TestParamInfo<Removal>& info) { return info.param.name; });
