// The worker's decision (package, version, region) over emulated cards, the status
// texts, and many channels programmed at once.
#include "device/device_table.h"
#include "flash/upgrade_run.h"
#include "flash/upgrade_thread.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "sim/sim.h"
#include "support/sim_cards.h"
#include "texts/strings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <pthread.h>
#include <thread>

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

size_t Count(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (const std::string& l : lines)
        n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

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

// The flash a plan case starts from.
enum class Flash {
    Blank,             // the card runs its configured 1.5, no header valid
    RunsUpgradeRegion, // a 1.5 image of region code 2 in the upgrade region, booted
    StagedUpgrade, // booted from the factory region, the 1.6 package whole in the upgrade region
    StagedFactory, // the 1.6 package whole in the factory region, nothing booted from it
    RunsUpgradeStaged,  // booted 1.5 from the upgrade region, then 1.6 written there
    RunsUpgradeDamaged, // the same with one byte of its image wrong
};

struct PlanCase {
    const char* what;
    Flash flash;
    uint16_t major, minor, regionCode; // the package; major 0: none fits the card
    bool force;
    bool driverOutdated;
    PlanAction action; // with the driver first and the flash read back
    PlanReason reason;
    int region, stagedRegion;
    int status;     // what the worker reports, the run having dealt with the driver
    int erasedFlag; // the region the worker erases: 0 upgrade, 1 factory, -1 none
};

class Plan : public Worker, public ::testing::WithParamInterface<PlanCase> {
protected:
    void TearDown() override {
        theSettings.m_byDriverMajor = 0;
        Worker::TearDown();
    }
};

// Every decision about a channel comes from its plan, and the run acts on it: a package
// found in place needs no worker, and every other worker does what its plan on its own
// thread says: what it writes, where, or why nothing.
TEST_P(Plan, TheRunDoesWhatThePlanSays) {
    const PlanCase& c = GetParam();
    Card card;
    card.flashBase = kBase;
    Card other = card;
    other.product = 0x0999;
    const std::vector<uint8_t> image(6000, 0x3C), factory(5000, 0x5A);
    PackageContents package =
        PackageFor(c.major == 0 ? other : card, c.major, c.minor, c.regionCode,
                   {{"Upgrade.Image", kBase + 0x10000, image},
                    {"Upgrade.CLR", kBase + 0x20000, std::vector<uint8_t>(4096, 1)},
                    {"Factory.Image", kBase + 0x40000, factory}});
    auto stage = [&](int flag) {
        sim::PokeFlash(0, kBase + (flag == 0 ? 4096u : 0u), qvtest::HeaderBytes(package));
        if (flag == 0)
            sim::PokeFlash(0, kBase + 0x10000, image);
        else
            sim::PokeFlash(0, kBase + 0x40000, factory);
    };
    auto runUpgrade = [&] {
        sim::PokeFlash(0, kBase + 4096, qvtest::HeaderBytes(PackageFor(card, 1, 5, 2)));
        sim::Reboot(0);
    };
    Prepare({card}, {package}, [&] {
        switch (c.flash) {
        case Flash::Blank:
            break;
        case Flash::RunsUpgradeRegion:
            runUpgrade();
            break;
        case Flash::StagedUpgrade:
            stage(0);
            break;
        case Flash::StagedFactory:
            stage(1);
            break;
        case Flash::RunsUpgradeStaged:
        case Flash::RunsUpgradeDamaged:
            runUpgrade();
            stage(0);
            if (c.flash == Flash::RunsUpgradeDamaged)
                sim::PokeFlash(0, kBase + 0x10000 + 4000, {0x00});
            break;
        }
    });
    if (c.driverOutdated)
        theSettings.m_byDriverMajor = 9;
    sim::ClearJournal();

    PlanOptions options;
    options.force = c.force;
    options.stagedTest = true;
    ChannelPlan plan = PlanChannel(0, options);
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.reason, c.reason);
    EXPECT_EQ(plan.region, c.region);
    EXPECT_EQ(plan.stagedRegion, c.stagedRegion);
    EXPECT_EQ(plan.driverOutdated, c.driverOutdated);
    EXPECT_EQ(Count(sim::Journal(), "op=erase") + Count(sim::Journal(), "op=write"), 0u)
        << "a plan only reads";

    theSettings.m_byDriverMajor = 0; // the run has dealt with the driver
    auto workers = std::make_unique<CUpgradeThread[]>(1);
    CUpgradeRun run(workers.get(), 1);
    qvtest::FollowingFrontEnd front;
    RunOptions runOptions;
    runOptions.force = c.force ? 1 : 0;
    runOptions.stagedTest = true;
    ASSERT_EQ(run.Start({0}, runOptions, front, nullptr), RunEnd::Running);
    while (run.Tick())
        os::WaitForSingleObject(run.RunningThread(), 1000);
    const bool staged = c.stagedRegion >= 0;
    EXPECT_EQ(run.UpgradeEnd(0), c.status);
    EXPECT_EQ(run.Staged(0), staged);
    EXPECT_EQ(run.Region(0), staged ? c.stagedRegion : c.erasedFlag);
    EXPECT_EQ(run.Changed(0), c.erasedFlag >= 0);
    EXPECT_EQ(workers[0].m_nStatus, staged ? STATUS_READY : c.status)
        << "a worker ran for a package found in place";
    run.End();
    EXPECT_EQ(Erased(kBase + 4096), c.erasedFlag == 0);
    EXPECT_EQ(Erased(kBase), c.erasedFlag == 1);
    if (c.erasedFlag < 0) {
        EXPECT_EQ(Count(sim::Journal(), "op=erase") + Count(sim::Journal(), "op=write"), 0u);
    }
}

using A = PlanAction;
using R = PlanReason;
INSTANTIATE_TEST_SUITE_P(
    Channels, Plan,
    ::testing::Values(
        PlanCase{"NoPackage", Flash::Blank, 0, 0, 2, false, false, A::NoPackage, R::NoPackage, -1,
                 -1, STATUS_NO_PACKAGE, -1},
        PlanCase{"UpToDate", Flash::Blank, 1, 5, 2, false, false, A::Nothing, R::UpToDate, 1, -1,
                 STATUS_UP_TO_DATE, -1},
        PlanCase{"NewerIntoTheFactoryRegion", Flash::Blank, 1, 6, 2, false, false, A::Program,
                 R::Newer, 1, -1, STATUS_VERIFIED, 1},
        PlanCase{"NewerOverAnOlderUpgradeRegion", Flash::RunsUpgradeRegion, 1, 6, 2, false, false,
                 A::Program, R::Newer, 0, -1, STATUS_VERIFIED, 0},
        PlanCase{"Forced", Flash::Blank, 1, 5, 2, true, false, A::Program, R::Forced, 1, -1,
                 STATUS_VERIFIED, 1},
        PlanCase{"ForcedOverAStagedImage", Flash::StagedFactory, 1, 6, 2, true, false, A::Program,
                 R::Newer, 1, -1, STATUS_VERIFIED, 1},
        PlanCase{"DriverOutdated", Flash::Blank, 1, 6, 2, false, true, A::DriverFirst,
                 R::DriverOutdated, 1, -1, STATUS_VERIFIED, 1},
        PlanCase{"DriverOutdatedAndStaged", Flash::StagedFactory, 1, 6, 2, false, true,
                 A::DriverFirst, R::DriverOutdated, 1, 1, STATUS_VERIFIED, -1},
        PlanCase{"StagedInTheFactoryRegion", Flash::StagedFactory, 1, 6, 2, false, false, A::Staged,
                 R::StagedFactory, 1, 1, STATUS_VERIFIED, -1},
        PlanCase{"StagedInTheUpgradeRegionTheRuleDoesNotPick", Flash::StagedUpgrade, 1, 6, 2, false,
                 false, A::Staged, R::StagedUpgrade, 1, 0, STATUS_VERIFIED, -1},
        PlanCase{"StagedInTheUpgradeRegionItBooted", Flash::RunsUpgradeStaged, 1, 6, 2, false,
                 false, A::Staged, R::StagedUpgrade, 1, 0, STATUS_VERIFIED, -1},
        PlanCase{"ADamagedCopyIsWrittenAgain", Flash::RunsUpgradeDamaged, 1, 6, 2, false, false,
                 A::Program, R::Newer, 1, -1, STATUS_VERIFIED, 1},
        PlanCase{"RegionCodeOneIsNeverStagedInTheUpgradeRegion", Flash::StagedUpgrade, 1, 6, 1,
                 false, false, A::Program, R::Newer, 1, -1, STATUS_VERIFIED, 1},
        PlanCase{"RegionCodeOneStagedInTheFactoryRegion", Flash::StagedFactory, 1, 6, 1, false,
                 false, A::Staged, R::StagedFactory, 1, 1, STATUS_VERIFIED, -1}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.what); });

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

// Channels read back together are planned each as alone, in the order asked, whether
// the reads run on threads of their own or, when none can be created, on the caller's.
TEST_F(Worker, ChannelsReadBackTogetherArePlannedAsEachAlone) {
    constexpr int kChannels = 10;
    std::vector<Card> cards(kChannels);
    for (int i = 0; i < kChannels; ++i) {
        cards[i].channel = static_cast<uint8_t>(i);
        if (i % 3 == 2)
            cards[i].firmware = "1.6";
    }
    cards[kChannels - 1].product = 0x0999; // no package fits it
    const std::vector<uint8_t> body(70000, 0x6B);
    PackageContents package = PackageFor(cards[0], 1, 6, 1, {{"Factory.Main", 0x110000, body}});
    Prepare(cards, {package}, [&] {
        for (int i = 0; i < kChannels; i += 3) { // staged in the factory region
            sim::PokeFlash(i, kBase, qvtest::HeaderBytes(package));
            sim::PokeFlash(i, 0x110000, body);
        }
    });
    std::vector<int> channels;
    for (int i = kChannels - 1; i >= 0; --i)
        channels.push_back(i);
    PlanOptions options;
    options.stagedTest = true;
    for (int failedThreads : {0, 1000}) {
        SCOPED_TRACE(failedThreads == 0 ? "on threads" : "on the caller's thread");
        os::host::FailThreadCreations(failedThreads);
        const std::vector<ChannelPlan> plans = PlanChannels(channels, options);
        os::host::FailThreadCreations(0);
        ASSERT_EQ(plans.size(), channels.size());
        for (size_t i = 0; i < plans.size(); ++i) {
            const int k = channels[i];
            const ChannelPlan alone = PlanChannel(k, options);
            EXPECT_EQ(plans[i].action, alone.action) << k;
            EXPECT_EQ(plans[i].stagedRegion, alone.stagedRegion) << k;
            EXPECT_EQ(plans[i].action, k == kChannels - 1 ? PlanAction::NoPackage
                                       : k % 3 == 0       ? PlanAction::Staged
                                       : k % 3 == 1       ? PlanAction::Program
                                                          : PlanAction::Nothing)
                << k;
        }
        EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Thread), 0u);
    }
    EXPECT_EQ(Count(sim::Journal(), "op=erase") + Count(sim::Journal(), "op=write"), 0u);
}

// Reads that wait on their cards are all under way at once, however few the processors:
// here every channel's first read hangs until its card is pulled out.
TEST_F(Worker, ReadsThatWaitOnTheirCardsAreAllUnderWayAtOnce) {
    constexpr int kChannels = 12;
    std::vector<Card> cards(kChannels);
    for (int i = 0; i < kChannels; ++i)
        cards[i].channel = static_cast<uint8_t>(i);
    Prepare(cards, {PackageFor(cards[0], 1, 6, 1,
                               {{"Factory.Main", 0x110000, std::vector<uint8_t>(64, 1)}})});
    std::vector<int> channels;
    for (int i = 0; i < kChannels; ++i) {
        std::string problem;
        ASSERT_TRUE(sim::SetFaults(i, "read:hang@1", 0, &problem)) << problem;
        channels.push_back(i);
    }
    PlanOptions options;
    options.stagedTest = true;
    std::vector<ChannelPlan> plans;
    std::thread planning([&] { plans = PlanChannels(channels, options); });
    auto hung = [&] {
        size_t n = 0;
        for (int i = 0; i < kChannels; ++i)
            n += sim::Inspect(i)->hungRequests;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hung() < size_t{kChannels} && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(hung(), size_t{kChannels}) << "channels waited for a thread while others waited";
    for (int i = 0; i < kChannels; ++i)
        sim::Unplug(i);
    planning.join();
    for (const ChannelPlan& p : plans) {
        EXPECT_EQ(p.action, PlanAction::Program);
        EXPECT_EQ(p.stagedRegion, -1);
    }
}

// A run concludes nothing from what its workers show of an earlier run: the dialog runs
// the same workers again, and a channel that ended verified and waiting for a power
// cycle, programmed again and failing, is said to fail, however soon the run looks.
TEST_F(Worker, ASecondRunConcludesNothingFromTheFirst) {
    Prepare({Card{}}, {PackageFor(Card{}, 1, 6, 2)});
    auto workers = std::make_unique<CUpgradeThread[]>(1);
    CUpgradeRun run(workers.get(), 1);
    qvtest::FollowingFrontEnd front;
    RunOptions options;
    options.reload = 0;
    auto runToEnd = [&] {
        RunEnd end = run.Start({0}, options, front, nullptr);
        while (end == RunEnd::Running) {
            while (run.Tick())
                os::WaitForSingleObject(run.RunningThread(), 1000);
            end = run.Advance();
        }
        return end;
    };
    ASSERT_EQ(runToEnd(), RunEnd::Done);
    ASSERT_EQ(run.Status(0), STATUS_SHUTDOWN_REQUIRED);
    ASSERT_EQ(workers[0].m_nStatus, STATUS_VERIFIED);
    std::string problem;
    ASSERT_TRUE(sim::SetFaults(0, "write:fail@*", 0, &problem)) << problem;
    ASSERT_EQ(runToEnd(), RunEnd::Done);
    EXPECT_EQ(run.Status(0), STATUS_WRITE_ERROR);
    EXPECT_FALSE(run.NeedsPowerCycle(0));
    EXPECT_EQ(run.ExitStatus(), RUN_EXIT_FAILED);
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

// The run owns its order; what the two front ends do differently is an option of the
// run. Two channels: one behind its package, one up to date.
struct OrderCase {
    const char* what;
    int reload;
    bool reloadPhaseAlways, installDriver, driverOutdated, programFails;
    std::vector<RunPhase> followed;
    int behindStatus; // the run's code for the channel behind its package
    bool leftOut;
    int exitStatus;
};

class RunOrder : public Worker, public ::testing::WithParamInterface<OrderCase> {
protected:
    void TearDown() override {
        theSettings.m_byDriverMajor = 0;
        Worker::TearDown();
    }
};

// A front end that checks, as it is asked to follow a phase, that no thread of the
// phase has started yet.
class CheckingFrontEnd : public qvtest::FollowingFrontEnd {
public:
    explicit CheckingFrontEnd(const CUpgradeThread* workers) : m_workers(workers) {}
    bool Follow(RunPhase phase) override {
        for (int k = 0; k < 2; ++k)
            threadsBefore += m_workers[k].m_hThread != nullptr ? 1 : 0;
        return FollowingFrontEnd::Follow(phase);
    }
    int threadsBefore = 0;

private:
    const CUpgradeThread* m_workers;
};

TEST_P(RunOrder, TheRunSequencesItsPhasesAndEnds) {
    const OrderCase& c = GetParam();
    Card behind, current;
    current.channel = 1;
    current.firmware = "1.6";
    current.extra = {"DriverVersion=9.1.1"}; // newer than any driver package here
    if (c.programFails)
        behind.extra = {"Faults=write:fail@1,write:fail@2,write:fail@3"};
    Prepare({behind, current}, {PackageFor(behind, 1, 6, 2)});
    if (c.driverOutdated)
        theSettings.m_byDriverMajor = 9;
    auto workers = std::make_unique<CUpgradeThread[]>(2);
    CUpgradeRun run(workers.get(), 2);
    CheckingFrontEnd front(workers.get());
    workers[0].m_nStatus = STATUS_VERIFIED; // as an earlier run of the dialog left it
    RunOptions options;
    options.reload = c.reload;
    options.reloadPhaseAlways = c.reloadPhaseAlways;
    options.installDriver = c.installDriver;
    RunEnd end = run.Start({0, 1}, options, front, nullptr);
    while (end == RunEnd::Running) {
        while (run.Tick())
            os::WaitForSingleObject(run.RunningThread(), 1000);
        end = run.Advance();
    }
    EXPECT_EQ(end, RunEnd::Done);
    EXPECT_EQ(front.followed, c.followed);
    EXPECT_EQ(front.threadsBefore, 0) << "a phase was followed after its threads started";
    EXPECT_EQ(run.Status(0), c.behindStatus);
    EXPECT_EQ(run.LeftOut(0), c.leftOut);
    EXPECT_EQ(run.DriverAhead(), c.driverOutdated && c.installDriver ? 1 : -1);
    if (c.leftOut) {
        EXPECT_FALSE(run.Reloaded(0)); // whatever its worker held from an earlier run
    }
    EXPECT_EQ(run.Status(1), STATUS_UP_TO_DATE);
    EXPECT_EQ(run.ExitStatus(), c.exitStatus);
    EXPECT_EQ(run.Changed(1), false);
    // What the run concludes it keeps to itself: the worker's own code is its thread's.
    if (!c.leftOut && !c.programFails && c.reload == 0) {
        EXPECT_EQ(workers[0].m_nStatus, STATUS_VERIFIED);
    }
    EXPECT_EQ(run.Changed(0), !c.leftOut);
    EXPECT_EQ(run.NeedsPowerCycle(0), c.behindStatus == STATUS_SHUTDOWN_REQUIRED);
}

using P = RunPhase;
INSTANTIATE_TEST_SUITE_P(Options, RunOrder,
                         ::testing::Values(OrderCase{"WithoutReload",
                                                     0,
                                                     false,
                                                     true,
                                                     false,
                                                     false,
                                                     {P::Upgrade},
                                                     STATUS_SHUTDOWN_REQUIRED,
                                                     false,
                                                     RUN_EXIT_RESTART},
                                           OrderCase{"WithReload",
                                                     1,
                                                     false,
                                                     true,
                                                     false,
                                                     false,
                                                     {P::Upgrade, P::Reload},
                                                     STATUS_SUCCESS,
                                                     false,
                                                     RUN_EXIT_OK},
                                           OrderCase{"NothingToReload",
                                                     1,
                                                     false,
                                                     true,
                                                     false,
                                                     true,
                                                     {P::Upgrade},
                                                     STATUS_WRITE_ERROR,
                                                     false,
                                                     RUN_EXIT_FAILED},
                                           OrderCase{"AReloadPhaseAlways",
                                                     1,
                                                     true,
                                                     true,
                                                     false,
                                                     true,
                                                     {P::Upgrade, P::Reload},
                                                     STATUS_WRITE_ERROR,
                                                     false,
                                                     RUN_EXIT_FAILED},
                                           OrderCase{"NoDriverLeavesTheChannelOut",
                                                     0,
                                                     false,
                                                     false,
                                                     true,
                                                     false,
                                                     {P::Upgrade},
                                                     STATUS_READY,
                                                     true,
                                                     RUN_EXIT_FAILED},
                                           // The other channel's driver is newer than the
                                           // package: installing would downgrade it.
                                           OrderCase{"ANewerDriverHoldsTheInstallation",
                                                     1,
                                                     true,
                                                     true,
                                                     true,
                                                     false,
                                                     {P::Upgrade, P::Reload},
                                                     STATUS_READY,
                                                     true,
                                                     RUN_EXIT_FAILED}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                             return std::string(info.param.what);
                         });

// A run starts a thread per channel at once: each reserves a small stack, not the
// default (8 MiB here), which makes 64 of them slow to start.
TEST(ChannelThread, ReservesASmallStack) {
    struct Seen {
        size_t stack = 0;
    } seen;
    os::HANDLE thread = StartChannelThread(
        [](void* p) -> os::DWORD {
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &static_cast<Seen*>(p)->stack);
                pthread_attr_destroy(&attr);
            }
            return 0;
        },
        &seen);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(os::WaitForSingleObject(thread, 10000), os::WAIT_OBJECT_0);
    os::CloseHandle(thread);
    EXPECT_GT(seen.stack, 0u);
    EXPECT_LE(seen.stack, 1u << 20);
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
        EXPECT_EQ(texts::LoadResString(StatusTextId(code)), texts[code]) << code;
    for (int code : {-1, 18, 1000})
        EXPECT_EQ(StatusTextId(code), 0u) << code;
    EXPECT_EQ(StatusTextId(2), 111u);
    EXPECT_EQ(StatusTextId(16), 134u);
    EXPECT_EQ(StatusTextId(17), 133u);
}
