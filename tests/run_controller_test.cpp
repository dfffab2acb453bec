// Upgrade runs through the main dialog over the headless side and emulated cards: the
// click, the phase ticks, the reload, the power-cycle prompt, the close guard and the
// driver installation, as tables of runs.
#include "app/vevuzudad.h"
#include "device/device_table.h"
#include "platform/host_objects.h"
#include "platform/text.h"
#include "sim/sim.h"
#include "support/dialog_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

using qvtest::Card;
using qvtest::DialogTest;
using qvtest::PackageFor;

namespace {

Card Channel(int channel, std::vector<std::string> extra = {}) {
    Card c;
    c.board = 1;
    c.channel = static_cast<uint8_t>(channel);
    c.firmware = "1.5";
    c.extra = std::move(extra);
    return c;
}

// A factory package 1.6 of one 70000-byte section, for the cards above.
PackageContents Package(const Card& card, uint16_t minor = 6, uint16_t region = 1) {
    std::vector<uint8_t> body(70000);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 7 + 3);
    return PackageFor(card, 1, minor, region, {{"Factory.Main", 0x110000, body}});
}

size_t Count(const std::vector<std::string>& journal, const std::string& needle) {
    return static_cast<size_t>(std::count_if(journal.begin(), journal.end(), [&](const auto& l) {
        return l.find(needle) != std::string::npos;
    }));
}

// Waits for every worker of the dialog that is still running after the card hangs were
// released; only tests wait, the dialog never does.
void ReleaseAndJoin(CVEVuzudadDlg& dlg) {
    sim::Reset();
    for (CUpgradeThread& w : dlg.m_workers)
        if (w.m_hThread != nullptr) {
            os::WaitForSingleObject(w.m_hThread, os::INFINITE);
            os::CloseHandle(w.m_hThread);
            w.m_hThread = nullptr;
        }
}

} // namespace

// One channel through a whole run: how its card behaves, the boxes, and what the run
// leaves behind.
struct RunCase {
    const char* name;
    std::vector<std::string> card; // description lines of the card (faults)
    bool withPackage;
    uint16_t packageMinor;
    bool reload;
    int finalStatus;
    int prompt;                 // the answer to the power-cycle prompt; 0: no prompt may come
    const char16_t* row;        // the status cell when the run is over
    const char16_t* fwCell;     // the F/W Installed cell then
    std::vector<bool> controls; // 1001, 1002, 1003, 2 enabled; empty when the dialog ended
    size_t reloads;             // reload requests journalled
};

class Run : public DialogTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Run, EndsAsTheControllerSays) {
    const RunCase& c = GetParam();
    Card card = Channel(0, c.card);
    std::vector<PackageContents> packages;
    if (c.withPackage)
        packages.push_back(Package(card, c.packageMinor));
    Prepare({card}, packages);
    intptr_t result = Open([&](CVEVuzudadDlg& dlg) {
        if (!c.reload)
            ui::headless::Click(dlg, 1003);
        ui::headless::Click(dlg, 1002); // forced, so up-to-date and unpackaged channels run too
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        if (c.prompt != 0)
            ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, c.prompt);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.m_nTimer, TIMER_UPGRADE);
        // Exit stays usable only when the run can be interrupted safely.
        EXPECT_EQ(Enabled(dlg),
                  (std::vector<bool>{false, false, false, dlg.m_bSafeReinstall == 1}));
        TickUntilIdle(dlg);
        EXPECT_EQ(dlg.m_run.Status(0), c.finalStatus);
        EXPECT_EQ(Cell(dlg, 0, 5), c.row);
        EXPECT_EQ(Cell(dlg, 0, 3), c.fwCell);
        EXPECT_EQ(State(dlg).ended, c.prompt == ui::IDCANCEL);
        EXPECT_TRUE(State(dlg).timers.empty());
        if (!c.controls.empty()) {
            EXPECT_EQ(Enabled(dlg), c.controls);
        }
        EXPECT_EQ(dlg.m_workers[0].m_hThread, nullptr);
    });
    std::vector<std::string> journal = sim::Journal();
    EXPECT_EQ(result, ui::IDCANCEL);
    EXPECT_EQ(Count(journal, "op=poweroff"), c.prompt == ui::IDOK ? 1u : 0u);
    EXPECT_EQ(Count(journal, "op=reload"), c.reloads);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Run,
    ::testing::Values(
        // Reload box clear: a verified channel becomes 17 and asks for a power cycle.
        RunCase{"Verified_PowerOff",
                {},
                true,
                6,
                false,
                17,
                ui::IDOK,
                u"Shut-down required",
                u"1.5",
                {false, false, false, false},
                0},
        RunCase{"Verified_Later",
                {},
                true,
                6,
                false,
                17,
                ui::IDCANCEL,
                u"Shut-down required",
                u"1.5",
                {},
                0},
        RunCase{"NoPackage",
                {},
                false,
                0,
                false,
                1,
                0,
                u"Can't find the firmware file",
                u"1.5",
                {true, true, true, true},
                0},
        RunCase{"EraseError",
                {"Faults=erase:fail@*"},
                true,
                6,
                false,
                4,
                0,
                u"Error in erasing",
                u"1.5",
                {true, true, true, true},
                0},
        RunCase{"WriteError",
                {"Faults=write:fail@*"},
                true,
                6,
                false,
                6,
                0,
                u"Error in writing",
                u"1.5",
                {true, true, true, true},
                0},
        // The scan opens the channel once; the worker's open fails.
        RunCase{"CannotOpen",
                {"Faults=open:fail@2"},
                true,
                6,
                false,
                4,
                0,
                u"Error in erasing",
                u"1.5",
                {true, true, true, true},
                0},
        RunCase{"VerifyError",
                {"Faults=read:flip@4,read:flip@6,read:flip@8"},
                true,
                6,
                false,
                9,
                0,
                u"Error in verifying",
                u"1.5",
                {true, true, true, true},
                0},
        // Reload box ticked: reloaded, restarted and rescanned.
        RunCase{"Reloaded",
                {},
                true,
                6,
                true,
                16,
                0,
                u"Product is up to date with latest firmware",
                u"1.6",
                {false, true, true, true},
                1},
        RunCase{"ReloadError",
                {"Faults=reload:fail@*"},
                true,
                6,
                true,
                10,
                ui::IDOK,
                u"Error in reloading firmware, shut-down required",
                u"1.5",
                {false, false, false, false},
                1},
        RunCase{"DisableError",
                {"Faults=disable:fail@*"},
                true,
                6,
                true,
                13,
                ui::IDCANCEL,
                u"Error in disabling the device, shut-down required",
                u"1.5",
                {},
                1},
        RunCase{"EnableError",
                {"Faults=enable:fail@*"},
                true,
                6,
                true,
                14,
                ui::IDOK,
                u"Error in enabling the device, shut-down required",
                u"1.5",
                {false, false, false, false},
                1},
        // A failed programming gets no reload: the card keeps running its old
        // firmware, the list read again keeps the error in its row, and Upgrade
        // offers the retry.
        RunCase{"EraseErrorReloaded",
                {"Faults=erase:fail@*"},
                true,
                6,
                true,
                4,
                0,
                u"Error in erasing",
                u"1.5",
                {true, true, true, true},
                0},
        RunCase{"WriteErrorReloaded",
                {"Faults=write:fail@*"},
                true,
                6,
                true,
                6,
                0,
                u"Error in writing",
                u"1.5",
                {true, true, true, true},
                0},
        RunCase{"VerifyErrorReloaded",
                {"Faults=read:flip@4,read:flip@6,read:flip@8"},
                true,
                6,
                true,
                9,
                0,
                u"Error in verifying",
                u"1.5",
                {true, true, true, true},
                0},
        RunCase{"CannotOpenReloaded",
                {"Faults=open:fail@2"},
                true,
                6,
                true,
                4,
                0,
                u"Error in erasing",
                u"1.5",
                {true, true, true, true},
                0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, UpToDateChannelsGetNoReloadAndShowTheirVersion) {
    Card a = Channel(0), b = Channel(1);
    b.firmware = "1.6";
    Prepare({a, b}, {Package(a)});
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        // Until the phase ends, ticks show each worker's progress; the up-to-date row
        // gets its F/W Installed cell from its record.
        dlg.m_list.SetItemText(1, 3, u"stale");
        while (dlg.m_nTimer == TIMER_UPGRADE)
            ui::headless::Tick(dlg, TIMER_UPGRADE);
        EXPECT_EQ(dlg.m_run.Status(1), STATUS_UP_TO_DATE);
        EXPECT_EQ(Cell(dlg, 1, 3), u"1.6");
        EXPECT_EQ(Cell(dlg, 1, 5), u"Product is up to date with latest firmware");
        EXPECT_EQ(dlg.m_nTimer, TIMER_RELOAD);
        EXPECT_EQ(dlg.m_workers[1].m_hThread, nullptr) << "an up-to-date channel got a reload";
        TickUntilIdle(dlg);
        EXPECT_EQ(dlg.m_run.Status(0), STATUS_SUCCESS);
        EXPECT_EQ(dlg.m_run.Status(1), STATUS_UP_TO_DATE);
    });
    EXPECT_EQ(Count(sim::Journal(), "ch=1 op=reload"), 0u);
    EXPECT_EQ(Count(sim::Journal(), "ch=0 op=reload"), 1u);
}

// What one tick writes into a row for a worker's fields.
struct TickCase {
    int status, percent, retry;
    const char16_t* text;
    bool versionCell; // the F/W Installed cell is rewritten from the record
};

class TickText : public DialogTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(TickText, ShowsProgressAndRetry) {
    const TickCase& c = GetParam();
    Card card = Channel(0);
    Prepare({card}, {Package(card)});
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::Click(dlg, 1003); // reload clear: the tick ends the run in Idle
        dlg.UpdateData(os::TRUE);
        CUpgradeThread& w = dlg.m_workers[0];
        w.m_nStatus = c.status;
        w.m_nPercent = c.percent;
        w.m_nRetry = c.retry;
        dlg.m_nTimer = dlg.SetTimer(TIMER_UPGRADE, TIMER_PERIOD_MS);
        dlg.m_list.SetItemText(0, 3, u"stale");
        ASSERT_TRUE(ui::headless::Tick(dlg, TIMER_UPGRADE));
        EXPECT_EQ(Cell(dlg, 0, 5), c.text);
        EXPECT_EQ(Cell(dlg, 0, 3), c.versionCell ? u"1.5" : u"stale");
        EXPECT_EQ(dlg.m_nTimer, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Fields, TickText,
    ::testing::Values(TickCase{5, 45, 1, u"(Retry_1) Writing ... 45%", false},
                      TickCase{5, 45, 0, u"Writing ... 45%", false},
                      TickCase{3, 0, 2, u"(Retry_2) Erasing firmware ... 0%", false},
                      TickCase{7, 100, 0, u"Verifying firmware ... 100%", false},
                      TickCase{6, 30, 1, u"Error in writing", false},
                      TickCase{0, 0, 0, u"Ready", false}, TickCase{15, 0, 0, u"Interrupted", false},
                      TickCase{18, 50, 0, u"", false}, TickCase{-1, 50, 0, u"", false},
                      TickCase{2, 0, 0, u"Product is up to date with latest firmware", true},
                      TickCase{16, 0, 0, u"Firmware installation successful", true}));

TEST_F(DialogTest, SeventyChannelsRunSixtyFourWorkers) {
    std::vector<Card> cards;
    for (int i = 0; i < 70; ++i)
        cards.push_back(Channel(i));
    Prepare(cards, {Package(cards[0])});
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        TickUntilIdle(dlg);
        for (int k = 0; k < 64; ++k)
            EXPECT_EQ(dlg.m_run.Status(k), STATUS_SUCCESS) << k;
        EXPECT_EQ(Rows(dlg), 64);
    });
    std::vector<std::string> journal = sim::Journal();
    EXPECT_EQ(Count(journal, "ch=63 op=write"), 3u);
    for (int k = 64; k < 70; ++k)
        EXPECT_EQ(Count(journal, "ch=" + std::to_string(k) + " op=erase"), 0u) << k;
}

// A worker whose thread cannot be created reports what its thread would have: nothing
// to do for a channel without a package or up to date, else a programming that could
// not begin, which no reload may turn into a success.
struct NoThreadCase {
    const char* name;
    const char* firmware; // what channel 0 runs; the package is 1.6
    bool withPackage;
    int status;
    const char16_t* row; // channel 0's row once the run is over and the list read again
};

class ThreadCannotStart : public DialogTest, public ::testing::WithParamInterface<NoThreadCase> {};

TEST_P(ThreadCannotStart, ReportsWhatTheWorkerWouldHave) {
    const NoThreadCase& c = GetParam();
    Card a = Channel(0), b = Channel(1);
    a.firmware = c.firmware;
    if (!c.withPackage)
        a.product = 0x0999;
    Prepare({a, b}, {Package(b)});
    Open([&](CVEVuzudadDlg& dlg) {
        // An earlier run left a success in the worker's fields.
        dlg.m_workers[0].m_nStatus = STATUS_SUCCESS;
        dlg.m_workers[0].m_nRetry = 2;
        dlg.m_workers[0].m_nPercent = 100;
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        os::host::FailThreadCreations(1);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.m_workers[0].m_hThread, nullptr);
        TickUntilIdle(dlg);
        EXPECT_EQ(dlg.m_run.Status(0), c.status);
        // No attempt reached the flash; the worker's own fields are its thread's alone.
        EXPECT_EQ(dlg.m_run.Attempts(0), 0);
        EXPECT_EQ(dlg.m_workers[0].m_nRetry.load(), 2);
        EXPECT_EQ(Cell(dlg, 0, 5), c.row);
        EXPECT_EQ(Cell(dlg, 1, 5), u"Product is up to date with latest firmware");
    });
    std::vector<std::string> journal = sim::Journal();
    EXPECT_EQ(Count(journal, "ch=0 op=erase"), 0u);
    EXPECT_EQ(Count(journal, "ch=0 op=reload"), 0u);
    EXPECT_EQ(Count(journal, "ch=1 op=reload"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, ThreadCannotStart,
    ::testing::Values(NoThreadCase{"ToBeProgrammed", "1.5", true, STATUS_ERASE_ERROR,
                                   u"Error in erasing"},
                      NoThreadCase{"UpToDate", "1.6", true, STATUS_UP_TO_DATE,
                                   u"Product is up to date with latest firmware"},
                      NoThreadCase{"NoPackage", "1.5", false, STATUS_NO_PACKAGE,
                                   u"Can't find the firmware file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reload thread that cannot be created leaves a verified channel whose card still runs
// its old firmware: it asks for the power cycle that brings the new one up.
TEST_F(DialogTest, AReloadThatCannotStartAsksForAPowerCycle) {
    Card a = Channel(0), b = Channel(1);
    Prepare({a, b}, {Package(a)});
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        ui::headless::Click(dlg, 1001);
        // The tick that finds both upgrade workers ended starts the reloads, channel 0's
        // first.
        auto ended = [](os::HANDLE h) {
            return h != nullptr && os::WaitForSingleObject(h, 0) == os::WAIT_OBJECT_0;
        };
        while (!ended(dlg.m_workers[0].m_hThread) || !ended(dlg.m_workers[1].m_hThread))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        os::host::FailThreadCreations(1);
        ui::headless::Tick(dlg, TIMER_UPGRADE);
        ASSERT_EQ(dlg.m_nTimer, TIMER_RELOAD);
        TickUntilIdle(dlg);
        EXPECT_EQ(Cell(dlg, 0, 5), u"Error in reloading firmware, shut-down required");
        EXPECT_EQ(Cell(dlg, 1, 5), u"Firmware installation successful");
    });
    EXPECT_EQ(Count(sim::Journal(), "ch=0 op=reload"), 0u);
    EXPECT_EQ(sim::PowerOffRequests(), 1);
}

TEST_F(DialogTest, ConfirmationAnsweredNoChangesNothing) {
    Card card = Channel(0);
    Prepare({card}, {Package(card)});
    Open([&](CVEVuzudadDlg& dlg) {
        sim::ClearJournal();
        size_t threads = os::host::OpenObjectCount(os::host::ObjectKind::Thread);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDNO);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.m_nTimer, 0u);
        EXPECT_TRUE(State(dlg).timers.empty());
        EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Thread), threads);
        EXPECT_EQ(Enabled(dlg), (std::vector<bool>{true, true, true, true}));
        EXPECT_EQ(Cell(dlg, 0, 5), u"Upgrade required");
    });
    EXPECT_TRUE(sim::Journal().empty());
}

TEST_F(DialogTest, SecondRunReusesTheWorkers) {
    // The first run fails its writes three times; the second programs the channel.
    Card card = Channel(0, {"Faults=write:fail@1,write:fail@2,write:fail@3"});
    Prepare({card}, {Package(card)});
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::Click(dlg, 1003);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        TickUntilIdle(dlg);
        EXPECT_EQ(Cell(dlg, 0, 5), u"Error in writing");
        EXPECT_EQ(dlg.m_workers[0].m_nRetry.load(), 2);
        EXPECT_EQ(Enabled(dlg), (std::vector<bool>{true, true, true, true}));

        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        ui::headless::Click(dlg, 1001);
        TickUntilIdle(dlg);
        EXPECT_EQ(dlg.m_run.Status(0), STATUS_SHUTDOWN_REQUIRED);
        EXPECT_EQ(dlg.m_workers[0].m_nRetry.load(), 0);
    });
}

// Channel 1 of two goes away after the scan listed it: its row tells what became of it,
// channel 0 is programmed as if alone, and the run leaves nothing open.
struct VanishCase {
    const char* name;
    const char* rule;    // a fault rule of channel 1 ("" for none)
    int cut;             // sim::PowerCut of channel 1 at this request from the click; -1: none
    bool reload;         // the reload box
    int status;          // channel 1's code when the run is over
    const char16_t* row; // its row then; null when the list read again no longer has it
};

class Vanishing : public DialogTest, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(Vanishing, OnlyItsOwnRowTellsOfIt) {
    const VanishCase& c = GetParam();
    Card a = Channel(0), b = Channel(1);
    if (*c.rule != 0)
        b.extra = {c.rule};
    const PackageContents package = Package(a);
    Prepare({a, b}, {package});
    size_t threads = os::host::OpenObjectCount(os::host::ObjectKind::Thread);
    size_t events = os::host::OpenObjectCount(os::host::ObjectKind::Event);
    Open([&](CVEVuzudadDlg& dlg) {
        ASSERT_EQ(Rows(dlg), 2);
        if (!c.reload)
            ui::headless::Click(dlg, 1003);
        if (c.cut >= 0) {
            ASSERT_TRUE(sim::PowerCut(1, static_cast<uint64_t>(c.cut)));
        }
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        // Without the reload channel 0 calls for a power cycle; OK keeps the dialog
        // open. With it, channel 0 is reloaded and the list read again.
        if (!c.reload)
            ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        ui::headless::Click(dlg, 1001);
        TickUntilIdle(dlg);
        EXPECT_FALSE(sim::Inspect(1)->present);
        EXPECT_EQ(dlg.m_run.Status(1), c.status);
        EXPECT_EQ(dlg.m_run.Status(0), c.reload ? STATUS_SUCCESS : STATUS_SHUTDOWN_REQUIRED);
        if (c.row != nullptr) {
            EXPECT_EQ(Cell(dlg, 1, 5), c.row);
            EXPECT_EQ(Cell(dlg, 0, 5), u"Shut-down required");
        } else {
            EXPECT_EQ(Rows(dlg), 1);
            EXPECT_EQ(Cell(dlg, 0, 3), u"1.6");
        }
        for (const CUpgradeThread& w : dlg.m_workers)
            EXPECT_EQ(w.m_hThread, nullptr);
    });
    // Channel 0 met no failure and holds the package; it runs it when it was reloaded.
    for (const std::string& line : sim::Journal()) {
        if (line.starts_with("ch=0 ")) {
            EXPECT_NE(line.find(" ok=1"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(sim::PeekFlash(0, 0x110000, 70000), package.sections[0].body);
    EXPECT_EQ(sim::Inspect(0)->firmwareMinor, c.reload ? 6 : 5);
    EXPECT_EQ(sim::OpenDeviceHandles(), 0u);
    EXPECT_EQ(sim::OpenDeviceInfoSets(), 0u);
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Thread), threads);
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Event), events);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Vanishing,
    ::testing::Values(
        // Gone before its worker opens it: the run cannot begin its erase phase.
        VanishCase{"BeforeItsWorkerOpensIt", "Faults=open:vanish@2", -1, false, STATUS_ERASE_ERROR,
                   u"Error in erasing"},
        VanishCase{"PowerCutBeforeItsWorkerOpensIt", "", 0, false, STATUS_ERASE_ERROR,
                   u"Error in erasing"},
        // Gone while its worker holds it open: every attempt fails at its erase.
        VanishCase{"PowerCutAtItsFirstErase", "", 1, false, STATUS_ERASE_ERROR,
                   u"Error in erasing"},
        VanishCase{"VanishAtItsFirstWrite", "Faults=write:vanish@1", -1, false, STATUS_ERASE_ERROR,
                   u"Error in erasing"},
        // With the reload, it gets none: its programming failed.
        VanishCase{"BeforeItsWorkerOpensItReloaded", "Faults=open:vanish@2", -1, true,
                   STATUS_ERASE_ERROR, nullptr},
        VanishCase{"PowerCutAtItsFirstEraseReloaded", "", 1, true, STATUS_ERASE_ERROR, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The close box and Exit (and so Esc) in every state of a run, with the card's request
// hanging in the phase under way: ticks go on, and the guard answers as in any run.
struct GuardCase {
    const char* name;
    bool safe;         // every channel a safe re-install
    ui::UINT_PTR hang; // the phase whose request hangs (TIMER_UPGRADE, TIMER_RELOAD); 0: idle
    int box;           // the box shown, 0 for none
    int answer;        // to box 140
    bool closes;
};

class CloseGuard : public DialogTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(CloseGuard, ClosesOnlyWhenAllowed) {
    const GuardCase& c = GetParam();
    const bool reload = c.hang == TIMER_RELOAD;
    for (bool viaExit : {false, true}) {
        Card card = Channel(0, {reload ? "Faults=reload:hang@*" : "Faults=erase:hang@*"});
        Prepare({card}, {Package(card, 6, c.safe ? 2 : 1)});
        if (c.safe)
            qvtest::RunFromUpgradeRegion(0, card, 2);
        Open([&](CVEVuzudadDlg& dlg) {
            EXPECT_EQ(dlg.m_bSafeReinstall, c.safe ? 1 : 0);
            if (!reload)
                ui::headless::Click(dlg, 1003); // the released run then ends without a prompt
            if (c.hang != 0) {
                ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
                ui::headless::Click(dlg, 1001);
                for (int i = 0; i < 20000 && dlg.m_nTimer == TIMER_UPGRADE && reload; ++i) {
                    ui::headless::Tick(dlg, TIMER_UPGRADE);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                // The card hangs: ticks go on, none of them waits for the worker.
                for (int i = 0; i < 5; ++i)
                    ui::headless::Tick(dlg, c.hang);
                EXPECT_EQ(dlg.m_nTimer, c.hang);
                EXPECT_NE(dlg.m_workers[0].m_hThread, nullptr);
                EXPECT_EQ(dlg.IsItemEnabled(2), c.safe);
            }
            if (c.box == 139)
                ui::headless::ExpectMessageBox(139, ui::MB_ICONWARNING | ui::MB_OK, ui::IDOK);
            if (c.box == 140)
                ui::headless::ExpectMessageBox(140, ui::MB_ICONWARNING | ui::MB_YESNO, c.answer);
            // Exit is disabled in an unstoppable run; Esc still reaches its handler.
            if (viaExit)
                ui::headless::Send(dlg, ui::WM_COMMAND, ui::IDCANCEL, 0);
            else
                ui::headless::Close(dlg);
            EXPECT_EQ(State(dlg).ended, c.closes) << (viaExit ? "Exit" : "close box");
            if (c.hang != 0)
                ReleaseAndJoin(dlg);
            // The released reload fails, which asks for a power cycle in a dialog that
            // stayed open.
            if (reload && !c.closes)
                ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, CloseGuard,
    ::testing::Values(GuardCase{"Idle", false, 0, 0, 0, true},
                      GuardCase{"Unstoppable", false, TIMER_UPGRADE, 139, 0, false},
                      GuardCase{"SafeNo", true, TIMER_UPGRADE, 140, ui::IDNO, false},
                      GuardCase{"SafeYes", true, TIMER_UPGRADE, 140, ui::IDYES, true},
                      GuardCase{"UnstoppableReloading", false, TIMER_RELOAD, 139, 0, false},
                      GuardCase{"SafeNoReloading", true, TIMER_RELOAD, 140, ui::IDNO, false},
                      GuardCase{"SafeYesReloading", true, TIMER_RELOAD, 140, ui::IDYES, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The program with a run that the user leaves by answering Yes to the close guard,
// while the card hangs.
void LeaveDuringRun() {
    qvtest::TempDir dir;
    Card card = Channel(0, {"Faults=erase:hang@*"});
    qvtest::LoadCards(dir, {card});
    std::filesystem::create_directory(dir / "program");
    qvtest::WriteFile(dir / "program" / "p.qvf", BuildPackage(Package(card, 6, 2)));
    qvtest::RunFromUpgradeRegion(0, card, 2);
    os::host::SetModulePath(qvtest::ProgramPath(dir / "program" / "VEVuzudad.exe"));
    ui::headless::SetModalDriver(102, [](ui::CDialogEx& d) {
        auto& dlg = static_cast<CVEVuzudadDlg&>(d);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(140, ui::MB_ICONWARNING | ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        ui::headless::Tick(dlg, TIMER_UPGRADE);
        ui::headless::Close(dlg);
    });
    theApp.InitInstance();
    std::exit(3); // only reached when the program went on past the dialog
}

TEST(CloseDuringRun, EndsTheProcessBeforeAnythingAWorkerReadsIsFreed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LeaveDuringRun(), ::testing::ExitedWithCode(0), "");
}

// Windows asks whether the session may end: refused, with the reason shown, while a
// card would be harmed; sleep stays held off for the whole run.
void ExpectShutdownRefused(CVEVuzudadDlg& dlg) {
    EXPECT_EQ(ui::headless::Send(dlg, ui::WM_QUERYENDSESSION, 0, 0), os::FALSE);
    EXPECT_TRUE(ui::headless::StateOf(dlg)->shutdownBlocked);
    EXPECT_EQ(ui::headless::StateOf(dlg)->shutdownReason,
              u"Capture card firmware upgrade in progress");
    EXPECT_EQ(os::host::ExecutionState(), os::ES_CONTINUOUS | os::ES_SYSTEM_REQUIRED);
}

// After the run the session may end again, and the computer may sleep.
void ExpectSessionFree(CVEVuzudadDlg& dlg) {
    EXPECT_EQ(ui::headless::Send(dlg, ui::WM_QUERYENDSESSION, 0, 0), os::TRUE);
    EXPECT_FALSE(ui::headless::StateOf(dlg)->shutdownBlocked);
    EXPECT_EQ(os::host::ExecutionState(), os::ES_CONTINUOUS);
}

// The driver installation phase: INF newer than the channels' driver. The installer's
// outcome comes from the description, as a demo or a bench would set it.
struct InstallCase {
    const char* name;
    const char* machine; // the [Machine] line; "" for none (the installer succeeds)
    bool threadFails;
    const char16_t* row;        // every row's status when the phase is over
    const char16_t* driver;     // the Driver cell then
    bool upgraded;              // the upgrade workers ran
    std::vector<bool> controls; // 1001, 1002, 1003, 2 enabled when the run is over
};

class DriverInstallation : public DialogTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(DriverInstallation, RunsBeforeTheUpgrade) {
    const InstallCase& c = GetParam();
    Card a = Channel(0), b = Channel(1);
    b.extra = {"DriverVersion=2.6.1300"}; // already current
    std::vector<std::string> machine;
    if (*c.machine != 0)
        machine.push_back(c.machine);
    Prepare({a, b}, {Package(a)}, "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n", machine);
    std::string owner;
    Open([&](CVEVuzudadDlg& dlg) {
        char hwnd[32];
        std::snprintf(
            hwnd, sizeof hwnd, "parent=0x%llx ",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(dlg.GetSafeHwnd())));
        owner = hwnd;
        ASSERT_EQ(dlg.m_bInstallDriver, 1);
        EXPECT_EQ(Cell(dlg, 0, 5), u"Driver upgrade required first");
        EXPECT_EQ(Cell(dlg, 1, 5), u"Upgrade required");
        ui::headless::Click(dlg, 1003);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        if (c.threadFails) {
            os::host::FailThreadCreations(1);
            ui::headless::ExpectMessageBox(115, ui::MB_ICONERROR | ui::MB_OK, ui::IDOK);
            ui::headless::Click(dlg, 1001);
            EXPECT_EQ(dlg.m_nTimer, 0u);
            EXPECT_TRUE(State(dlg).timers.empty());
            EXPECT_EQ(Enabled(dlg), c.controls);
            return;
        }
        if (c.upgraded)
            ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.m_nTimer, TIMER_DRIVER_INSTALL);
        EXPECT_EQ(Cell(dlg, 0, 5), u"Installing driver...");
        EXPECT_EQ(Cell(dlg, 1, 5), u"Installing driver...");
        EXPECT_EQ(Enabled(dlg), (std::vector<bool>{false, false, false, false}));
        TickUntilIdle(dlg);
        EXPECT_EQ(Cell(dlg, 0, 1), c.driver);
        EXPECT_EQ(Cell(dlg, 0, 5), c.row);
        if (c.upgraded) {
            EXPECT_EQ(Cell(dlg, 1, 5), c.row);
            EXPECT_EQ(dlg.m_bInstallDriver, 0);
        } else {
            EXPECT_EQ(Cell(dlg, 1, 5), c.row);
        }
        EXPECT_EQ(Enabled(dlg), c.controls);
        // However the installation ends, the run gives back what it held.
        ExpectSessionFree(dlg);
    });
    std::vector<std::string> journal = sim::Journal();
    EXPECT_EQ(Count(journal, "op=installdriver"), c.threadFails ? 0u : 1u);
    // The installer's wizard belongs to the main window.
    EXPECT_EQ(Count(journal, owner + "flags=2"), c.threadFails ? 0u : 1u);
    EXPECT_EQ(Count(journal, "QVVistrel.inf"), c.threadFails ? 0u : 1u);
    EXPECT_EQ(Count(journal, "op=erase"), c.upgraded ? 6u : 0u);
    EXPECT_EQ(sim::LoadedLibraries(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DriverInstallation,
    ::testing::Values(
        InstallCase{"Installed",
                    "",
                    false,
                    u"Shut-down required",
                    u"2.6.1300",
                    true,
                    {false, false, false, false}},
        InstallCase{"InstalledAsDescribed",
                    "DriverInstall=succeeds",
                    false,
                    u"Shut-down required",
                    u"2.6.1300",
                    true,
                    {false, false, false, false}},
        // Declined or failed: Windows' words in every row, and Upgrade tries again.
        InstallCase{"Failed",
                    "DriverInstall=fails",
                    false,
                    u"Driver installation failed: Access is denied (0x00000005)",
                    u"2.5.1234",
                    false,
                    {true, true, true, true}},
        // Only a reboot brings the new driver in: only Exit is left.
        InstallCase{"NeedsReboot",
                    "DriverInstall=reboot",
                    false,
                    u"Reboot required!",
                    u"2.5.1234",
                    false,
                    {false, false, false, true}},
        InstallCase{"NoThread", "", true, nullptr, u"2.5.1234", false, {true, true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// Installing the package would force it onto every card, also onto one whose driver is
// newer: it is not installed, the rows say why, and the channels that need no new
// driver are programmed all the same.
TEST_F(DialogTest, ANewerDriverOnAnotherCardHoldsTheInstallation) {
    Card a = Channel(0), b = Channel(1), c = Channel(2);
    b.extra = {"DriverVersion=2.7.1"};
    c.extra = {"DriverVersion=2.6.1300"}; // current
    Prepare({a, b, c}, {Package(a)}, "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n");
    const std::u16string held = u"Driver 2.6.1300 not installed: 01-1 QV Capture runs the newer "
                                u"driver 2.7.1";
    Open([&](CVEVuzudadDlg& dlg) {
        ASSERT_EQ(dlg.m_bInstallDriver, 1);
        ui::headless::Click(dlg, 1003);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDCANCEL);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.m_nTimer, TIMER_UPGRADE);
        EXPECT_EQ(Cell(dlg, 0, 5), held);
        TickUntilIdle(dlg);
        EXPECT_EQ(Cell(dlg, 0, 5), held); // through the phases and the list read again
        EXPECT_EQ(Cell(dlg, 0, 1), u"2.5.1234");
    });
    std::vector<std::string> journal = sim::Journal();
    EXPECT_EQ(Count(journal, "op=installdriver"), 0u);
    EXPECT_EQ(Count(journal, "ch=0 op=erase"), 0u);
    EXPECT_GT(Count(journal, "ch=1 op=erase"), 0u);
    EXPECT_GT(Count(journal, "ch=2 op=erase"), 0u);
}

// A failed installation leaves the dialog ready to try again: the second click installs
// once more, and a success goes on to program the channel.
TEST_F(DialogTest, AFailedDriverInstallationCanBeTriedAgain) {
    Card a = Channel(0);
    Prepare({a}, {Package(a)}, "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n",
            {"DriverInstall=fails"});
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::Click(dlg, 1003);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        TickUntilIdle(dlg);
        ASSERT_TRUE(dlg.IsItemEnabled(1001));
        sim::SetDriverInstall(sim::DriverInstall::Succeeds);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.m_nTimer, TIMER_DRIVER_INSTALL);
        TickUntilIdle(dlg);
        EXPECT_EQ(Cell(dlg, 0, 1), u"2.6.1300");
        EXPECT_EQ(Cell(dlg, 0, 5), u"Shut-down required");
    });
    EXPECT_EQ(Count(sim::Journal(), "op=installdriver"), 2u);
}

// After the installation the upgrade's controls follow the safety of the channels as
// they are listed again: Exit goes with it, whatever it was during the installation.
struct SafetyAfterInstall {
    const char* name;
    bool safeBefore;
    bool safeAfter;
};

class ControlsAfterInstall : public DialogTest,
                             public ::testing::WithParamInterface<SafetyAfterInstall> {};

TEST_P(ControlsAfterInstall, FollowTheRescan) {
    const SafetyAfterInstall& c = GetParam();
    Card a = Channel(0, {"Faults=erase:hang@*"});
    Prepare({a}, {Package(a, 6, 2)}, "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n");
    if (c.safeBefore)
        qvtest::RunFromUpgradeRegion(0, a, 2);
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::Click(dlg, 1003);
        sim::HoldDriverInstalls(true);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.IsItemEnabled(2), c.safeBefore);
        // What the scan after the installation finds in the upgrade region.
        std::vector<uint8_t> header = c.safeAfter ? qvtest::HeaderBytes(PackageFor(a, 1, 5, 2))
                                                  : std::vector<uint8_t>(157, 0xFF);
        ASSERT_TRUE(sim::PokeFlash(0, a.flashBase + 4096, header));
        sim::HoldDriverInstalls(false);
        while (dlg.m_nTimer == TIMER_DRIVER_INSTALL) {
            ui::headless::Tick(dlg, TIMER_DRIVER_INSTALL);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(dlg.m_nTimer, TIMER_UPGRADE);
        EXPECT_EQ(Enabled(dlg), (std::vector<bool>{false, false, false, c.safeAfter}));
        ReleaseAndJoin(dlg);
        TickUntilIdle(dlg);
    });
}

INSTANTIATE_TEST_SUITE_P(Rescans, ControlsAfterInstall,
                         ::testing::Values(SafetyAfterInstall{"BecomesUnstoppable", true, false},
                                           SafetyAfterInstall{"BecomesSafe", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing while a device is disabled or the driver is being installed waits, with the
// rows still shown, until the change is over (or about 15 seconds have passed), so the
// process never ends between a disable and its enable or inside the installer.
struct CloseWaitCase {
    const char* name;
    bool install;     // the installer is held; else a reload between its disable and enable
    int releaseAfter; // ticks after the close at which the change may end; -1: never
    int closingTick;  // the tick after the close that ends the dialog
};

class CloseWaits : public DialogTest, public ::testing::WithParamInterface<CloseWaitCase> {};

TEST_P(CloseWaits, ForTheChangeUnderWay) {
    const CloseWaitCase& c = GetParam();
    Card card = Channel(0);
    Prepare({card}, {Package(card, 6, 2)},
            c.install ? "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n" : "");
    qvtest::RunFromUpgradeRegion(0, card, 2); // a safe re-install: the guard asks
    // The installation, or the reload's enable after its disable, waits until released.
    if (c.install)
        sim::HoldDriverInstalls(true);
    else
        sim::HoldEnables(true);
    auto release = [&] {
        if (c.install)
            sim::HoldDriverInstalls(false);
        else
            sim::HoldEnables(false);
    };
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        if (!c.install) {
            while (dlg.m_nTimer == TIMER_UPGRADE) {
                ui::headless::Tick(dlg, TIMER_UPGRADE);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        while ((c.install ? sim::DriverInstallsWaiting() : sim::EnablesWaiting()) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!c.install) {
            EXPECT_FALSE(sim::Inspect(0)->enabled);
        }
        const ui::UINT_PTR phase = dlg.m_nTimer;
        ui::headless::ExpectMessageBox(140, ui::MB_ICONWARNING | ui::MB_YESNO, ui::IDYES);
        ui::headless::Close(dlg);
        EXPECT_FALSE(State(dlg).ended);
        // A second close while the first waits asks nothing.
        ui::headless::Close(dlg);
        for (int tick = 1; tick <= CLOSE_WAIT_TICKS && !State(dlg).ended; ++tick) {
            if (tick == c.releaseAfter) {
                release();
                // The change ends on its own thread; the next tick sees it over.
                auto changing = [&] {
                    return c.install ? os::WaitForSingleObject(dlg.m_run.InstallThread(), 0) !=
                                           os::WAIT_OBJECT_0
                                     : dlg.m_workers[0].m_bRestarting.load() != 0;
                };
                while (changing())
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (!c.install)
                dlg.m_list.SetItemText(0, 5, u"stale");
            ui::headless::Tick(dlg, phase);
            if (!c.install) {
                EXPECT_NE(Cell(dlg, 0, 5), u"stale") << "the rows are no longer shown";
            }
            EXPECT_EQ(State(dlg).ended, tick >= c.closingTick) << "tick " << tick;
        }
        EXPECT_TRUE(State(dlg).ended);
        if (c.releaseAfter > 0) {
            // Nothing was left half done: the device is enabled, or the driver installed.
            if (c.install)
                EXPECT_EQ(Count(sim::Journal(), "op=installdriver"), 1u);
            else
                EXPECT_TRUE(sim::Inspect(0)->enabled);
        }
        release();
        if (c.install) {
            os::WaitForSingleObject(dlg.m_run.InstallThread(), os::INFINITE);
            dlg.m_run.Tick(); // closes the ended thread
        } else {
            ReleaseAndJoin(dlg);
        }
    });
    // No upgrade followed the installation that the close waited for.
    EXPECT_EQ(Count(sim::Journal(), "op=erase"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CloseWaits,
    ::testing::Values(CloseWaitCase{"ReloadReleased", false, 3, 3},
                      CloseWaitCase{"ReloadNeverEnds", false, -1, CLOSE_WAIT_TICKS},
                      CloseWaitCase{"InstallReleased", true, 5, 5},
                      CloseWaitCase{"InstallNeverEnds", true, -1, CLOSE_WAIT_TICKS}),
    [](const auto& info) { return std::string(info.param.name); });

// A phase timer that cannot be created: no run starts that nobody could follow or
// guard. At the click nothing starts; between the phases the reload counts as one that
// could not start, which asks for a power cycle.
TEST_F(DialogTest, NoTimerNoRun) {
    Card card = Channel(0);
    Prepare({card}, {Package(card)});
    Open([&](CVEVuzudadDlg& dlg) {
        sim::ClearJournal();
        size_t threads = os::host::OpenObjectCount(os::host::ObjectKind::Thread);
        ui::headless::FailTimers(1);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(143, ui::MB_ICONERROR | ui::MB_OK, ui::IDOK);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.m_nTimer, 0u);
        EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Thread), threads);
        EXPECT_EQ(Enabled(dlg), (std::vector<bool>{true, true, true, true}));
        // Sleep is not held off for a run that never began.
        EXPECT_EQ(os::host::ExecutionState() & os::ES_SYSTEM_REQUIRED, 0u);
        // Closing is not refused: nothing runs.
        ui::headless::Close(dlg);
        EXPECT_TRUE(State(dlg).ended);
    });
    EXPECT_TRUE(sim::Journal().empty());
}

TEST_F(DialogTest, NoTimerForTheReloadAsksForAPowerCycle) {
    Card card = Channel(0);
    Prepare({card}, {Package(card)});
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        ui::headless::Click(dlg, 1001);
        ui::headless::FailTimers(1);
        TickUntilIdle(dlg);
        EXPECT_EQ(Cell(dlg, 0, 5), u"Error in reloading firmware, shut-down required");
        EXPECT_EQ(dlg.m_workers[0].m_hThread, nullptr);
    });
    EXPECT_EQ(Count(sim::Journal(), "op=reload"), 0u);
    EXPECT_EQ(sim::PowerOffRequests(), 1);
}

TEST_F(DialogTest, NoTimerForTheInstallationInstallsNothing) {
    Card card = Channel(0);
    Prepare({card}, {Package(card)}, "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n");
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::FailTimers(1);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(143, ui::MB_ICONERROR | ui::MB_OK, ui::IDOK);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.m_nTimer, 0u);
        EXPECT_EQ(dlg.m_run.InstallThread(), nullptr);
        EXPECT_EQ(Enabled(dlg), (std::vector<bool>{true, true, true, true}));
        EXPECT_EQ(Cell(dlg, 0, 5), u"Driver upgrade required first");
    });
    EXPECT_EQ(Count(sim::Journal(), "op=installdriver"), 0u);
}

// Sleep is held off for a whole run; Windows' end of session is refused, with a reason,
// only while a factory region is written or a device is disabled.
TEST_F(DialogTest, ARunHoldsOffSleepAndAShutdownThatWouldHarmACard) {
    Card hanging = Channel(0, {"Faults=erase:hang@1"}), other = Channel(1);
    Prepare({hanging, other}, {Package(hanging, 6, 1)});
    Open([&](CVEVuzudadDlg& dlg) {
        auto answer = [&] { return ui::headless::Send(dlg, ui::WM_QUERYENDSESSION, 0, 0); };
        EXPECT_EQ(answer(), os::TRUE);
        ui::headless::Click(dlg, 1003); // no reload
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        ExpectShutdownRefused(dlg);
        ui::headless::Tick(dlg, TIMER_UPGRADE);
        EXPECT_TRUE(State(dlg).shutdownBlocked);
        sim::Unplug(0); // the hang ends; channel 1 finishes on its own
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        TickUntilIdle(dlg);
        ExpectSessionFree(dlg);
    });
}

TEST_F(DialogTest, ARunIntoUpgradeRegionsLetsTheSessionEndUntilADeviceIsDisabled) {
    Card card = Channel(0);
    Prepare({card}, {Package(card, 6, 2)});
    qvtest::RunFromUpgradeRegion(0, card, 2);
    sim::HoldEnables(true); // the reload stays between its disable and its enable
    Open([&](CVEVuzudadDlg& dlg) {
        auto answer = [&] { return ui::headless::Send(dlg, ui::WM_QUERYENDSESSION, 0, 0); };
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(os::host::ExecutionState(), os::ES_CONTINUOUS | os::ES_SYSTEM_REQUIRED);
        EXPECT_EQ(answer(), os::TRUE);
        EXPECT_FALSE(State(dlg).shutdownBlocked);
        while (dlg.m_nTimer == TIMER_UPGRADE) {
            ui::headless::Tick(dlg, TIMER_UPGRADE);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        while (sim::EnablesWaiting() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ui::headless::Tick(dlg, TIMER_RELOAD);
        ExpectShutdownRefused(dlg);
        sim::HoldEnables(false);
        TickUntilIdle(dlg);
        ExpectSessionFree(dlg);
    });
}

// Once the last factory region is written the session may end again, while a channel
// still writes its upgrade region; sleep stays held off until the run ends.
TEST_F(DialogTest, TheSessionIsFreedOnceTheFactoryRegionsAreWritten) {
    // Channel 0 on the flash chip's timing, so its factory write outlasts the click.
    Card factory = Channel(0, {"Timing=1"}), hanging = Channel(1, {"Faults=erase:hang@1"});
    Prepare({factory, hanging}, {Package(factory, 6, 2)});
    qvtest::RunFromUpgradeRegion(1, hanging, 2);
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::Click(dlg, 1003); // no reload
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        ExpectShutdownRefused(dlg);
        // Its status is set just before its thread ends, and the session is free after.
        auto free = [&] {
            return Cell(dlg, 0, 5) == u"Shut-down required" &&
                   ui::headless::Send(dlg, ui::WM_QUERYENDSESSION, 0, 0) == os::TRUE;
        };
        for (int i = 0; i < 50000 && !free(); ++i) {
            ui::headless::Tick(dlg, TIMER_UPGRADE);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(free());
        ui::headless::Tick(dlg, TIMER_UPGRADE);
        EXPECT_EQ(dlg.m_nTimer, TIMER_UPGRADE); // channel 1 still hangs in its erase
        EXPECT_FALSE(State(dlg).shutdownBlocked);
        EXPECT_EQ(os::host::ExecutionState(), os::ES_CONTINUOUS | os::ES_SYSTEM_REQUIRED);
        sim::Unplug(1);
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        TickUntilIdle(dlg);
        ExpectSessionFree(dlg);
    });
}

// The close guard holds in the driver installation's phase too: refused when the run
// that follows rewrites a factory region.
TEST_F(DialogTest, TheCloseGuardHoldsWhileTheDriverIsInstalled) {
    Card card = Channel(0);
    Prepare({card}, {Package(card)}, "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n");
    sim::HoldDriverInstalls(true);
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::Click(dlg, 1003);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.m_nTimer, TIMER_DRIVER_INSTALL);
        while (sim::DriverInstallsWaiting() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ui::headless::Tick(dlg, TIMER_DRIVER_INSTALL);
        ExpectShutdownRefused(dlg);
        for (bool viaExit : {false, true}) {
            ui::headless::ExpectMessageBox(139, ui::MB_ICONWARNING | ui::MB_OK, ui::IDOK);
            if (viaExit)
                ui::headless::Send(dlg, ui::WM_COMMAND, ui::IDCANCEL, 0);
            else
                ui::headless::Close(dlg);
            EXPECT_FALSE(State(dlg).ended);
        }
        sim::HoldDriverInstalls(false);
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        TickUntilIdle(dlg);
        ExpectSessionFree(dlg);
    });
}

// Left for good while the installer never returns: the process ends before anything the
// installation thread reads is freed.
void LeaveDuringInstallation() {
    qvtest::TempDir dir;
    Card card = Channel(0);
    qvtest::LoadCards(dir, {card});
    std::filesystem::create_directories(dir / "program" / "Vistrel");
    qvtest::WriteFile(dir / "program" / "p.qvf", BuildPackage(Package(card, 6, 2)));
    qvtest::WriteText(dir / "program" / "Vistrel" / "QVVistrel.inf",
                      "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n");
    qvtest::RunFromUpgradeRegion(0, card, 2);
    sim::HoldDriverInstalls(true);
    os::host::SetModulePath(qvtest::ProgramPath(dir / "program" / "VEVuzudad.exe"));
    ui::headless::SetModalDriver(102, [](ui::CDialogEx& d) {
        auto& dlg = static_cast<CVEVuzudadDlg&>(d);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(140, ui::MB_ICONWARNING | ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        while (sim::DriverInstallsWaiting() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ui::headless::Close(dlg);
        for (int i = 0; i < CLOSE_WAIT_TICKS; ++i)
            ui::headless::Tick(dlg, TIMER_DRIVER_INSTALL);
    });
    theApp.InitInstance();
    std::exit(3); // only reached when the program went on past the dialog
}

TEST(CloseDuringRun, EndsTheProcessWhileTheInstallerStillRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LeaveDuringInstallation(), ::testing::ExitedWithCode(0), "");
}
