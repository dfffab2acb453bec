// The worker's decision (package, version, region) over emulated cards, the status
// texts, and many channels programmed at once.
#include "device/device_table.h"
#include "flash/upgrade_run.h"
#include "flash/upgrade_thread.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "sim/sim.h"
#include "support/sim_cards.h"
#include "ui/strings.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using qvtest::Card;
using qvtest::PackageFor;

namespace {

constexpr uint32_t kBase = 0x100000;

class Worker : public qvtest::ProgramOverCardsTest {
protected:
    // Loads the cards (into fresh flash images), the packages (as the catalogue does,
    // from a folder of their own) and scans. `beforeScan` may prepare the flash.
    void Prepare(const std::vector<Card>& cards, const std::vector<PackageContents>& packages,
                 const std::function<void()>& beforeScan = {}) {
        TearDown();
        dir.emplace();
        ASSERT_TRUE(qvtest::LoadCards(*dir, cards));
        if (beforeScan)
            beforeScan();
        std::filesystem::create_directory(*dir / "program");
        for (size_t i = 0; i < packages.size(); ++i)
            qvtest::WriteFile(*dir / "program" / ("p" + std::to_string(i) + ".qvf"),
                              BuildPackage(packages[i]));
        os::host::SetModulePath(qvtest::ProgramPath(*dir / "program" / "VEVuzudad.exe"));
        theSettings.LoadPackages();
        ASSERT_EQ(theSettings.m_vecPackages.size(), packages.size());
        ASSERT_TRUE(theDevices.Scan(nullptr));
        sim::ClearJournal();
    }
    // Runs the upgrade task on a thread of its own, as the dialog does.
    void RunOnThread(CUpgradeThread& w) {
        w.m_hThread = os::CreateThread(nullptr, 0, UpgradeThreadProc, &w, 0, nullptr);
        ASSERT_NE(w.m_hThread, nullptr);
        EXPECT_EQ(os::WaitForSingleObject(w.m_hThread, os::INFINITE), os::WAIT_OBJECT_0);
        os::CloseHandle(w.m_hThread);
        w.m_hThread = nullptr;
    }
    bool Erased(uint32_t address) {
        for (const std::string& l : sim::Journal())
            if (l.rfind("ch=0 op=erase addr=0x" + Hex(address) + " ", 0) == 0)
                return true;
        return false;
    }
    static std::string Hex(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%x", v);
        return b;
    }
    std::optional<qvtest::TempDir> dir;
};

struct VersionCase {
    const char* installed;
    uint16_t major, minor;
    bool force;
    bool programmed;
};

} // namespace

TEST_F(Worker, ProgramsOnlyANewerPackageUnlessForced) {
    const VersionCase cases[] = {
        {"1.5", 1, 5, false, false},
        {"1.5", 1, 5, true, true},
        {"1.5", 2, 0, false, true},
        {"2.0", 1, 9, false, false},
        {"2.0", 1, 9, true, true},
        {"1.5", 1, 4, false, false},
        {"1.5", 1, 6, false, true},
        {"0.65535", 1, 0, false, true},
        // Unsigned 16-bit numbers: 40000 is no negative number.
        {"1.5", 1, 40000, false, true},
        {"40000.0", 2, 0, false, false},
        {"1.40000", 1, 5, false, false},
    };
    for (const VersionCase& c : cases) {
        Card card;
        card.flashBase = kBase;
        card.firmware = c.installed;
        Prepare({card}, {PackageFor(card, c.major, c.minor, 2,
                                    {{"Factory.Main", 0x110000, std::vector<uint8_t>(64, 1)}})});
        CUpgradeThread w;
        w.m_nChannel = 0;
        w.m_bForce = c.force;
        RunOnThread(w);
        std::string what = std::string(c.installed) + " vs " + std::to_string(c.major) + "." +
                           std::to_string(c.minor) + (c.force ? " forced" : "");
        EXPECT_EQ(w.m_nStatus, c.programmed ? STATUS_VERIFIED : STATUS_UP_TO_DATE) << what;
        EXPECT_EQ(sim::Journal().empty(), !c.programmed) << what;
    }
}

TEST_F(Worker, ChoosesTheRegionByTheRegionCodes) {
    struct RegionCase {
        uint16_t running; // region code of the image the channel runs (0: none found)
        uint16_t package;
        bool upgradeRegion;
    };
    const RegionCase cases[] = {
        {2, 2, true}, {1, 1, false}, {0, 2, false}, {3, 2, false}, {2, 1, false}};
    for (const RegionCase& c : cases) {
        Card card;
        card.flashBase = kBase;
        // A factory copy of the running version gives the running image's code.
        Prepare({card}, {PackageFor(card, 1, 6, c.package)}, [&] {
            if (c.running != 0)
                sim::PokeFlash(0, kBase, qvtest::HeaderBytes(PackageFor(card, 1, 5, c.running)));
        });
        ASSERT_EQ(theDevices.m_Devices[0].RegionCode, c.running);
        CUpgradeThread w;
        w.m_nChannel = 0;
        RunOnThread(w);
        EXPECT_EQ(w.m_nStatus, STATUS_VERIFIED);
        EXPECT_EQ(Erased(kBase + 4096), c.upgradeRegion) << c.running << "/" << c.package;
        EXPECT_EQ(Erased(kBase), !c.upgradeRegion) << c.running << "/" << c.package;
    }
}

TEST_F(Worker, NoPackageForTheChannelLeavesProgressAlone) {
    Card card;
    Card other = card;
    other.variant = 9;
    Prepare({card}, {PackageFor(other, 9, 9, 2)});
    CUpgradeThread w;
    w.m_nChannel = 0;
    w.m_nPercent = 45;
    w.m_nRetry = 1;
    RunOnThread(w);
    EXPECT_EQ(w.m_nStatus, STATUS_NO_PACKAGE);
    EXPECT_EQ(w.m_nPercent, 45);
    EXPECT_EQ(w.m_nRetry, 1);
    EXPECT_TRUE(sim::Journal().empty());
}

TEST_F(Worker, SixtyFourChannelsAtOnce) {
    std::vector<Card> cards(64);
    for (size_t i = 0; i < cards.size(); ++i) {
        cards[i].channel = static_cast<uint8_t>(i);
        cards[i].extra = {i % 2 ? "Pending=1" : "Pending=0"};
    }
    std::vector<uint8_t> body(200000);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 13);
    PackageContents contents = PackageFor(cards[0], 1, 6, 2, {{"Factory.Main", 0x110000, body}});
    Prepare(cards, {contents});
    auto workers = std::make_unique<CUpgradeThread[]>(64);
    for (int i = 0; i < 64; ++i) {
        workers[i].m_nChannel = i;
        workers[i].m_hThread =
            os::CreateThread(nullptr, 0, UpgradeThreadProc, &workers[i], 0, nullptr);
        ASSERT_NE(workers[i].m_hThread, nullptr);
    }
    for (int i = 0; i < 64; ++i) {
        os::WaitForSingleObject(workers[i].m_hThread, os::INFINITE);
        os::CloseHandle(workers[i].m_hThread);
    }
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(workers[i].m_nStatus, STATUS_VERIFIED) << i;
        EXPECT_EQ(sim::PeekFlash(i, 0x110000, static_cast<uint32_t>(body.size())), body) << i;
    }
    EXPECT_EQ(sim::OpenDeviceHandles(), 0u);
}

// What a front end waits on between ticks is a thread that still runs: never one that
// has ended (the wait would return at once, a busy loop) and nothing while one runs.
TEST_F(Worker, TheRunOffersAThreadThatStillRuns) {
    Card hanging, quick;
    hanging.extra = {"Faults=erase:hang@1"};
    quick.channel = 1;
    Prepare({hanging, quick}, {PackageFor(hanging, 1, 6, 2)});
    auto workers = std::make_unique<CUpgradeThread[]>(2);
    CUpgradeRun run(workers.get(), 2);
    EXPECT_EQ(run.RunningThread(), nullptr);
    qvtest::FollowingFrontEnd front;
    ASSERT_EQ(run.Start({0, 1}, RunOptions{}, front, nullptr), RunEnd::Running);
    ASSERT_EQ(os::WaitForSingleObject(workers[1].m_hThread, 5000), os::WAIT_OBJECT_0);
    EXPECT_EQ(run.RunningThread(), workers[0].m_hThread);
    EXPECT_TRUE(run.Tick());
    EXPECT_EQ(run.RunningThread(), workers[0].m_hThread);
    sim::Unplug(0);
    while (run.Tick())
        os::WaitForSingleObject(run.RunningThread(), 1000);
    EXPECT_EQ(run.RunningThread(), nullptr);
    EXPECT_EQ(workers[1].m_nStatus, STATUS_VERIFIED);
    run.End();
}

TEST(StatusText, EveryCodeHasItsText) {
    const char16_t* texts[] = {u"Ready",
                               u"Can't find the firmware file",
                               u"Product is up to date with latest firmware",
                               u"Erasing firmware",
                               u"Error in erasing",
                               u"Writing",
                               u"Error in writing",
                               u"Verifying firmware",
                               u"Verified",
                               u"Error in verifying",
                               u"Error in reloading firmware, shut-down required",
                               u"Disabling the device",
                               u"Enabling the device",
                               u"Error in disabling the device, shut-down required",
                               u"Error in enabling the device, shut-down required",
                               u"Interrupted",
                               u"Firmware installation successful",
                               u"Shut-down required"};
    for (int code = 0; code <= 17; ++code)
        EXPECT_EQ(ui::LoadResString(StatusTextId(code)), texts[code]) << code;
    for (int code : {-1, 18, 1000})
        EXPECT_EQ(StatusTextId(code), 0u) << code;
    EXPECT_EQ(StatusTextId(2), 111u);
    EXPECT_EQ(StatusTextId(16), 134u);
    EXPECT_EQ(StatusTextId(17), 133u);
}
