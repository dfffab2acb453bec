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
        EXPECT_EQ(dlg.m_workers[0].m_nStatus.load(), c.finalStatus);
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
        // A failed programming gets its reload worker, but never reads as a success.
        RunCase{"EraseErrorReloaded",
                {"Faults=erase:fail@*"},
                true,
                6,
                true,
                4,
                0,
                u"Upgrade required",
                u"1.5",
                {true, true, true, true},
                1}),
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
        EXPECT_EQ(dlg.m_workers[1].m_nStatus.load(), STATUS_UP_TO_DATE);
        EXPECT_EQ(Cell(dlg, 1, 3), u"1.6");
        EXPECT_EQ(Cell(dlg, 1, 5), u"Product is up to date with latest firmware");
        EXPECT_EQ(dlg.m_nTimer, TIMER_RELOAD);
        EXPECT_EQ(dlg.m_workers[1].m_hThread, nullptr) << "an up-to-date channel got a reload";
        TickUntilIdle(dlg);
        EXPECT_EQ(dlg.m_workers[0].m_nStatus.load(), STATUS_SUCCESS);
        EXPECT_EQ(dlg.m_workers[1].m_nStatus.load(), STATUS_UP_TO_DATE);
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

// A reload worker sets its last code just before its thread ends: a tick in between
// must not show a channel whose programming failed as installed.
TEST_F(DialogTest, AReloadThatSucceedsAfterAFailedProgrammingNeverShowsSuccess) {
    Card card = Channel(0);
    Prepare({card}, {Package(card)});
    Open([&](CVEVuzudadDlg& dlg) {
        os::HANDLE release = os::CreateEventW(nullptr, os::TRUE, os::FALSE, nullptr);
        CUpgradeThread& w = dlg.m_workers[0];
        w.m_hThread = os::CreateThread(
            nullptr, 0,
            [](void* event) -> os::DWORD {
                os::WaitForSingleObject(static_cast<os::HANDLE>(event), os::INFINITE);
                return 0;
            },
            release, 0, nullptr);
        dlg.m_nUpgradeEnd[0] = STATUS_WRITE_ERROR;
        w.m_nStatus = STATUS_SUCCESS;
        dlg.m_nTimer = dlg.SetTimer(TIMER_RELOAD, TIMER_PERIOD_MS);
        ASSERT_TRUE(ui::headless::Tick(dlg, TIMER_RELOAD));
        EXPECT_EQ(Cell(dlg, 0, 5), u"Error in writing");
        EXPECT_EQ(dlg.m_nTimer, TIMER_RELOAD);
        os::SetEvent(release);
        TickUntilIdle(dlg);
        EXPECT_EQ(w.m_nStatus.load(), STATUS_WRITE_ERROR);
        os::CloseHandle(release);
    });
}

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
            EXPECT_EQ(dlg.m_workers[k].m_nStatus.load(), STATUS_SUCCESS) << k;
        EXPECT_EQ(Rows(dlg), 64);
    });
    std::vector<std::string> journal = sim::Journal();
    EXPECT_EQ(Count(journal, "ch=63 op=write"), 3u);
    for (int k = 64; k < 70; ++k)
        EXPECT_EQ(Count(journal, "ch=" + std::to_string(k) + " op=erase"), 0u) << k;
}

TEST_F(DialogTest, WorkerWhoseThreadCannotStartCountsAsEnded) {
    Card a = Channel(0), b = Channel(1);
    Prepare({a, b}, {Package(a)});
    Open([&](CVEVuzudadDlg& dlg) {
        ui::headless::Click(dlg, 1003);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        os::host::FailThreadCreations(1);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.m_workers[0].m_hThread, nullptr);
        TickUntilIdle(dlg);
        EXPECT_EQ(Cell(dlg, 0, 5), u"Ready");
        EXPECT_EQ(Cell(dlg, 1, 5), u"Shut-down required");
    });
    EXPECT_EQ(Count(sim::Journal(), "ch=0 op=erase"), 0u);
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
        EXPECT_EQ(dlg.m_workers[0].m_nStatus.load(), STATUS_SHUTDOWN_REQUIRED);
        EXPECT_EQ(dlg.m_workers[0].m_nRetry.load(), 0);
    });
}

// Channel 1 of two goes away after the scan listed it: its row tells what became of it,
// channel 0 is programmed as if alone, and the run leaves nothing open.
struct VanishCase {
    const char* name;
    const char* rule; // a fault rule of channel 1 ("" for none)
    int cut;          // sim::PowerCut of channel 1 at this request from the click; -1: none
    bool reload;      // the reload box
    int status;       // channel 1's code when the run is over
    const char16_t* row;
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
        // Channel 0 calls for a power cycle without the reload, channel 1 with it; OK
        // keeps the dialog open.
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK);
        ui::headless::Click(dlg, 1001);
        TickUntilIdle(dlg);
        EXPECT_FALSE(sim::Inspect(1)->present);
        EXPECT_EQ(dlg.m_workers[1].m_nStatus.load(), c.status);
        EXPECT_EQ(Cell(dlg, 1, 5), c.row);
        EXPECT_EQ(dlg.m_workers[0].m_nStatus.load(),
                  c.reload ? STATUS_SUCCESS : STATUS_SHUTDOWN_REQUIRED);
        EXPECT_EQ(Cell(dlg, 0, 5),
                  c.reload ? u"Firmware installation successful" : u"Shut-down required");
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
        // With the reload, its reload worker cannot open it either.
        VanishCase{"BeforeItsWorkerOpensItReloaded", "Faults=open:vanish@2", -1, true,
                   STATUS_ENABLE_ERROR, u"Error in enabling the device, shut-down required"},
        VanishCase{"PowerCutAtItsFirstEraseReloaded", "", 1, true, STATUS_ENABLE_ERROR,
                   u"Error in enabling the device, shut-down required"}),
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

// The driver installation phase: INF newer than the channels' driver.
struct InstallCase {
    const char* name;
    sim::DriverInstall install;
    bool threadFails;
    const char16_t* row;    // every row's status when the phase is over
    const char16_t* driver; // the Driver cell then
    bool upgraded;          // the upgrade workers ran
};

class DriverInstallation : public DialogTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(DriverInstallation, RunsBeforeTheUpgrade) {
    const InstallCase& c = GetParam();
    Card a = Channel(0), b = Channel(1);
    b.extra = {"DriverVersion=2.6.1300"}; // already current
    Prepare({a, b}, {Package(a)}, "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n");
    sim::SetMachine({true, true, true, c.install});
    Open([&](CVEVuzudadDlg& dlg) {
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
            EXPECT_EQ(Enabled(dlg), (std::vector<bool>{true, true, true, true}));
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
        if (c.upgraded) {
            EXPECT_EQ(Cell(dlg, 0, 5), u"Shut-down required");
            EXPECT_EQ(dlg.m_bInstallDriver, 0);
        } else {
            EXPECT_EQ(Cell(dlg, 0, 5), c.row);
            EXPECT_EQ(Cell(dlg, 1, 5), c.row);
            EXPECT_EQ(Enabled(dlg), (std::vector<bool>{false, false, false, true}));
        }
    });
    std::vector<std::string> journal = sim::Journal();
    EXPECT_EQ(Count(journal, "op=installdriver"), c.threadFails ? 0u : 1u);
    EXPECT_EQ(Count(journal, "QVVistrel.inf flags=2"), c.threadFails ? 0u : 1u);
    EXPECT_EQ(Count(journal, "op=erase"), c.upgraded ? 6u : 0u);
    EXPECT_EQ(sim::LoadedLibraries(), 0);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, DriverInstallation,
                         ::testing::Values(InstallCase{"Installed", sim::DriverInstall::Succeeds,
                                                       false, nullptr, u"2.6.1300", true},
                                           InstallCase{"Failed", sim::DriverInstall::Fails, false,
                                                       u"Reboot required!", u"2.5.1234", false},
                                           InstallCase{"NeedsReboot",
                                                       sim::DriverInstall::NeedsReboot, false,
                                                       u"Reboot required!", u"2.5.1234", false},
                                           InstallCase{"NoThread", sim::DriverInstall::Succeeds,
                                                       true, nullptr, u"2.5.1234", false}),
                         [](const auto& info) { return std::string(info.param.name); });
