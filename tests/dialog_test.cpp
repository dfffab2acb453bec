// The main dialog over the headless side and emulated cards: its state after opening,
// the device list's texts and decisions, the caption, the Force box rule, the system
// menu, painting, its end, and the power-off.
#include "app/power_off.h"
#include "app/vevuzudad.h"
#include "device/device_table.h"
#include "flash/decision.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "platform/text.h"
#include "sim/sim.h"
#include "support/dialog_fixture.h"
#include "texts/format.h"
#include "texts/strings.h"

#include <cstring>

using qvtest::Card;
using qvtest::DialogTest;
using qvtest::PackageFor;
using qvtest::U;

namespace {

Card At(int board, int channel, const std::string& firmware, uint16_t product = 0x0102) {
    Card c;
    c.board = static_cast<uint8_t>(board);
    c.channel = static_cast<uint8_t>(channel);
    c.firmware = firmware;
    c.product = product;
    c.name = "QV Quad HD";
    return c;
}

} // namespace

TEST_F(DialogTest, OpensWithBoxesColumnsRowsAndCaption) {
    Card a = At(1, 0, "1.5"), b = At(1, 1, "1.6"), c = At(2, 0, "1.4", 0x0204);
    Prepare({a, b, c}, {PackageFor(a, 1, 6, 1)});
    Open([&](CVEVuzudadDlg& dlg) {
        auto& s = State(dlg);
        EXPECT_EQ(s.caption,
                  u"Quoravel Firmware Upgrade Utility - 3 channels, 1 in need of upgrading");
        EXPECT_EQ(dlg.GetCheck(1002), 0);
        EXPECT_EQ(dlg.GetCheck(1003), 1);
        EXPECT_EQ(Enabled(dlg), (std::vector<bool>{true, true, true, true}));

        // W = 1000 pixels: the six columns of a quarter, three tenths, an eighth and
        // three fifths of it, with their headings.
        const auto& list = s.controls.at(1000);
        std::vector<std::pair<std::u16string, int>> columns;
        for (const auto& col : list.columns)
            columns.emplace_back(col.heading, col.width);
        EXPECT_EQ(columns,
                  (std::vector<std::pair<std::u16string, int>>{{u"Device Name", 250},
                                                               {u"Driver", 100},
                                                               {u"H/W Rev", 100},
                                                               {u"F/W Installed", 100},
                                                               {u"F/W Available", 125},
                                                               {u"Firmware Status", 600}}));
        EXPECT_EQ(list.extendedStyle & ui::LVS_EX_FULLROWSELECT, ui::LVS_EX_FULLROWSELECT);
        ASSERT_EQ(list.smallImages, &dlg.m_imageList);
        EXPECT_EQ(ui::headless::ImageCount(dlg.m_imageList), 2);
        EXPECT_EQ(list.rowImages, (std::vector<int>{0, 0, 0}));

        std::vector<std::vector<std::u16string>> rows = {
            {u"01-0 QV Quad HD", u"2.5.1234", u"A", u"1.5", u"1.6", u"Upgrade required"},
            {u"01-1 QV Quad HD", u"2.5.1234", u"A", u"1.6", u"1.6",
             u"Product is up to date with latest firmware"},
            {u"02-0 QV Quad HD", u"2.5.1234", u"A", u"1.4", u"--", u"Can't find the firmware file"},
        };
        EXPECT_EQ(list.rows, rows);
        EXPECT_EQ(dlg.m_nUpgradeCount, 1);
        EXPECT_EQ(dlg.m_bSafeReinstall, 0);
        EXPECT_NE(s.bigIcon, nullptr);
        EXPECT_EQ(s.bigIcon, dlg.m_hIcon);
        EXPECT_EQ(s.smallIcon, dlg.m_hIcon);
        EXPECT_EQ(ui::headless::IconResourceOf(dlg.m_hIcon), 128u); // IDR_MAINFRAME
    });
}

// The list at another width: each column's share of it, left-aligned, rows as high as
// the 32-pixel channel images.
TEST_F(DialogTest, ColumnsShareTheListsOwnWidth) {
    Card a = At(1, 0, "1.5");
    Prepare({a}, {});
    ui::headless::SetListViewWidth(819);
    Open([&](CVEVuzudadDlg& dlg) {
        const auto& list = State(dlg).controls.at(1000);
        std::vector<std::pair<int, int>> columns;
        for (const auto& col : list.columns)
            columns.emplace_back(col.width, col.format);
        EXPECT_EQ(columns, (std::vector<std::pair<int, int>>{
                               {204, 0}, {81, 0}, {81, 0}, {81, 0}, {102, 0}, {491, 0}}));
        EXPECT_EQ(ui::headless::ImageSize(dlg.m_imageList), std::make_pair(32, 32));
    });
}

// One channel whose run would rewrite its factory region makes the whole run one that
// may not be left, wherever its row is; channels without a package change nothing.
struct SafetyRows {
    const char* name;
    std::vector<int> kinds; // per row: 0 no package, 1 factory region, 2 upgrade region
    int safe;
};

class RunSafety : public DialogTest, public ::testing::WithParamInterface<SafetyRows> {};

TEST_P(RunSafety, TakesEveryRowWithAPackage) {
    const SafetyRows& c = GetParam();
    std::vector<Card> cards;
    std::vector<PackageContents> packages;
    for (size_t k = 0; k < c.kinds.size(); ++k) {
        Card card = At(1, static_cast<int>(k), "1.5", static_cast<uint16_t>(0x0100 + k));
        cards.push_back(card);
        if (c.kinds[k] != 0)
            packages.push_back(PackageFor(card, 1, 6, 2));
    }
    Prepare(cards, packages);
    for (size_t k = 0; k < c.kinds.size(); ++k)
        if (c.kinds[k] == 2)
            qvtest::RunFromUpgradeRegion(static_cast<int>(k), cards[k], 2);
    Open([&](CVEVuzudadDlg& dlg) {
        EXPECT_EQ(dlg.m_bSafeReinstall, c.safe);
        ui::headless::Click(dlg, 1003);
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::Click(dlg, 1001);
        EXPECT_EQ(dlg.IsItemEnabled(2), c.safe == 1);
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDOK); // verified, not reloaded
        TickUntilIdle(dlg);
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, RunSafety,
                         ::testing::Values(SafetyRows{"AllUpgradeRegions", {2, 2, 2}, 1},
                                           SafetyRows{"FactoryFirst", {1, 2, 2}, 0},
                                           SafetyRows{"FactoryLast", {2, 2, 1}, 0},
                                           SafetyRows{"NoPackagesAround", {0, 2, 0}, 1},
                                           SafetyRows{"FactoryBetweenNoPackages", {0, 1, 0}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A list read again forgets what the earlier scan decided: the run's safety and the
// driver step are the new scan's alone.
TEST_F(DialogTest, AListReadAgainStartsFromNothing) {
    Card a = At(1, 0, "1.5");
    Prepare({a}, {PackageFor(a, 1, 6, 2)}, "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n");
    Open([&](CVEVuzudadDlg& dlg) {
        EXPECT_EQ(dlg.m_bSafeReinstall, 0);
        EXPECT_EQ(dlg.m_bInstallDriver, 1);
        // The card's driver is brought up to date and it boots an upgrade-region copy.
        a.extra = {"DriverVersion=2.6.1300"};
        ASSERT_TRUE(qvtest::LoadCards(*dir, {a}));
        qvtest::RunFromUpgradeRegion(0, a, 2);
        EXPECT_EQ(dlg.RefreshDeviceList(), 1);
        EXPECT_EQ(dlg.m_bSafeReinstall, 1);
        EXPECT_EQ(dlg.m_bInstallDriver, 0);
        EXPECT_EQ(Cell(dlg, 0, 5), u"Upgrade required, and can be safely re-installed");
    });
}

// The decision of one channel with a package: its text, whether it counts as needing an
// upgrade, and whether it keeps the run interruptible.
struct Decision {
    const char* installed;
    uint16_t major, minor;
    uint16_t channelRegion; // 0: no header copy accepted
    uint16_t packageRegion;
    const char16_t* text;
    int counted;
    int safe;
};

class ListDecision : public DialogTest, public ::testing::WithParamInterface<Decision> {};

TEST_P(ListDecision, TextCountAndSafety) {
    const Decision& d = GetParam();
    Card card = At(1, 0, d.installed);
    Prepare({card}, {PackageFor(card, d.major, d.minor, d.packageRegion)});
    if (d.channelRegion != 0)
        qvtest::RunFromUpgradeRegion(0, card, d.channelRegion);
    Open([&](CVEVuzudadDlg& dlg) {
        ASSERT_EQ(Rows(dlg), 1);
        EXPECT_EQ(Cell(dlg, 0, 5), d.text);
        EXPECT_EQ(dlg.m_nUpgradeCount, d.counted);
        EXPECT_EQ(dlg.m_bSafeReinstall, d.safe);
        EXPECT_EQ(dlg.IsItemEnabled(1001), d.counted != 0);
        EXPECT_EQ(State(dlg).caption, U("Quoravel Firmware Upgrade Utility - 1 channel, " +
                                        std::to_string(d.counted) + " in need of upgrading"));
    });
}

constexpr const char16_t* kUp = u"Product is up to date with latest firmware";
constexpr const char16_t* kNeed = u"Upgrade required";
constexpr const char16_t* kUpSafe =
    u"Product is up to date with latest firmware, and can be safely re-installed";
constexpr const char16_t* kNeedSafe = u"Upgrade required, and can be safely re-installed";

INSTANTIATE_TEST_SUITE_P(
    Decisions, ListDecision,
    ::testing::Values(
        // versions, major first, as unsigned 16-bit numbers
        Decision{"1.5", 1, 5, 0, 1, kUp, 0, 0}, Decision{"1.5", 1, 6, 0, 1, kNeed, 1, 0},
        Decision{"1.5", 2, 0, 0, 1, kNeed, 1, 0}, Decision{"2.1", 2, 0, 0, 1, kUp, 0, 0},
        Decision{"1.5", 1, 40000, 0, 1, kNeed, 1, 0}, Decision{"40000.0", 2, 0, 0, 1, kUp, 0, 0},
        Decision{"1.40000", 2, 0, 0, 1, kNeed, 1, 0},
        // regions: equal and not 1 is a safe re-install
        Decision{"1.5", 1, 6, 2, 2, kNeedSafe, 1, 1}, Decision{"1.5", 1, 5, 2, 2, kUpSafe, 0, 1},
        Decision{"1.5", 1, 6, 1, 1, kNeed, 1, 0}, Decision{"1.5", 1, 6, 0, 2, kNeed, 1, 0},
        Decision{"1.5", 1, 6, 0, 0, kNeedSafe, 1, 1}, Decision{"1.5", 1, 6, 3, 2, kNeed, 1, 0}));

TEST_F(DialogTest, ChannelWithoutPackageLeavesARunInterruptible) {
    Card safe = At(1, 0, "1.5"), none = At(1, 1, "1.5", 0x0999);
    Prepare({safe, none}, {PackageFor(safe, 1, 6, 2)});
    qvtest::RunFromUpgradeRegion(0, safe, 2);
    Open([&](CVEVuzudadDlg& dlg) {
        EXPECT_EQ(dlg.m_bSafeReinstall, 1);
        EXPECT_EQ(Cell(dlg, 1, 4), u"--");
        EXPECT_EQ(Cell(dlg, 1, 5), u"Can't find the firmware file");
        EXPECT_EQ(dlg.m_nUpgradeCount, 1);
    });
}

TEST_F(DialogTest, NameDriverAndRevisionFormats) {
    Card a = At(3, 1, "1.5"), b = At(12, 1, "1.5");
    a.name = "Capture A";
    b.name = "Caf\xE9 \x80"; // the ANSI code page's e acute and euro sign
    a.rev = 'r';
    a.extra = {"DriverVersion=1.2.345"};
    b.extra = {"DriverVersion=255.0.65535"};
    Prepare({a, b}, {});
    Open([&](CVEVuzudadDlg& dlg) {
        ASSERT_EQ(Rows(dlg), 2);
        EXPECT_EQ(Cell(dlg, 0, 0), u"03-1 Capture A");
        EXPECT_EQ(Cell(dlg, 0, 1), u"1.2.345");
        EXPECT_EQ(Cell(dlg, 0, 2), u"r");
        EXPECT_EQ(Cell(dlg, 1, 0), u"12-1 Caf\u00e9 \u20ac");
        EXPECT_EQ(Cell(dlg, 1, 1), u"255.0.65535");
        EXPECT_EQ(Cell(dlg, 1, 4), u"--");
        // No package anywhere: nothing to upgrade, Upgrade starts disabled.
        EXPECT_FALSE(dlg.IsItemEnabled(1001));
    });
}

TEST_F(DialogTest, TextsThatCannotBeLoadedAreEmpty) {
    Card card = At(255, 255, "65535.65535");
    Prepare({card, At(1, 0, "1.5")}, {PackageFor(card, 1, 6, 1)});
    for (unsigned id : {101u, 114u, 110u})
        texts::HideString(id, true);
    Open([&](CVEVuzudadDlg& dlg) {
        EXPECT_TRUE(State(dlg).systemMenu.empty()) << "an About item without its text";
        EXPECT_EQ(State(dlg).caption, u"");
        EXPECT_EQ(Cell(dlg, 0, 0), u"255-255 QV Quad HD");
        EXPECT_EQ(Cell(dlg, 0, 3), u"65535.65535");
        EXPECT_EQ(Cell(dlg, 0, 5), u"Product is up to date with latest firmware");
        EXPECT_EQ(Cell(dlg, 1, 5), u""); // "Upgrade required" cannot be loaded
        EXPECT_EQ(dlg.m_nUpgradeCount, 1);
    });
    for (unsigned id : {101u, 114u, 110u})
        texts::HideString(id, false);
}

TEST(ChannelName, ReadsNoFurtherThanItsField) {
    QVCAP_DEVICE_INFO info{};
    std::memset(info.DeviceName, 'x', sizeof info.DeviceName); // no terminator at all
    info.BoardIndex = 'B';                                     // the bytes right behind
    EXPECT_EQ(ChannelName(info), std::u16string(144, u'x'));
    info.DeviceName[5] = 0;
    EXPECT_EQ(ChannelName(info), u"xxxxx");
    info.DeviceName[0] = 0;
    EXPECT_EQ(ChannelName(info), u"");
}

TEST_F(DialogTest, OneChannelNoChannelAndSeventyChannels) {
    Card one = At(1, 0, "1.5");
    Prepare({one}, {PackageFor(one, 1, 6, 1)});
    Open([&](CVEVuzudadDlg& dlg) {
        EXPECT_EQ(State(dlg).caption,
                  u"Quoravel Firmware Upgrade Utility - 1 channel, 1 in need of upgrading");
    });

    Prepare({}, {PackageFor(one, 1, 6, 1)});
    Open([&](CVEVuzudadDlg& dlg) {
        EXPECT_EQ(Rows(dlg), 0);
        EXPECT_EQ(State(dlg).caption, u"Quoravel Firmware Upgrade"); // the template's
        EXPECT_EQ(dlg.m_nUpgradeCount, 0);
        EXPECT_EQ(Enabled(dlg), (std::vector<bool>{false, true, true, true}));
        ui::headless::Click(dlg, 1002); // forced, but there is nothing to program
        EXPECT_FALSE(dlg.IsItemEnabled(1001));
    });

    // 70 channels, every one needing an upgrade: 64 rows, the caption counts all 70 and
    // the upgrade count covers the rows only.
    std::vector<Card> many;
    for (int i = 0; i < 70; ++i)
        many.push_back(At(i / 4, i % 4, "1.5"));
    Prepare(many, {PackageFor(one, 1, 6, 1)});
    Open([&](CVEVuzudadDlg& dlg) {
        EXPECT_EQ(Rows(dlg), 64);
        EXPECT_EQ(Cell(dlg, 63, 0), u"15-3 QV Quad HD");
        EXPECT_EQ(dlg.m_nUpgradeCount, 64);
        EXPECT_EQ(State(dlg).caption,
                  u"Quoravel Firmware Upgrade Utility - 70 channels, 64 in need of upgrading");
    });
}

// Upgrade follows the Force box: on, whenever a channel is listed; off, as the list's
// decisions say, for one channel behind as for none.
TEST_F(DialogTest, ForceBoxEnablesUpgradeForChannelsUpToDate) {
    for (const char* installed : {"1.6", "1.5"}) {
        SCOPED_TRACE(installed);
        Card card = At(1, 0, installed);
        Prepare({card}, {PackageFor(card, 1, 6, 1)});
        const bool behind = std::string(installed) == "1.5";
        Open([&](CVEVuzudadDlg& dlg) {
            EXPECT_EQ(dlg.IsItemEnabled(1001), behind);
            ui::headless::Click(dlg, 1002);
            EXPECT_EQ(dlg.m_bForceUpgrade, 1);
            EXPECT_TRUE(dlg.IsItemEnabled(1001));
            ui::headless::Click(dlg, 1002);
            EXPECT_EQ(dlg.m_bForceUpgrade, 0);
            EXPECT_EQ(dlg.IsItemEnabled(1001), behind);
        });
    }
}

TEST_F(DialogTest, SystemMenuOpensTheAboutBox) {
    Prepare({}, {});
    int aboutShown = 0;
    ui::HWND mainWindow = nullptr;
    ui::headless::SetModalDriver(100, [&](ui::CDialogEx& about) {
        ++aboutShown;
        EXPECT_EQ(ui::headless::StateOf(about)->caption, u"About");
        // Owned by the main window, which takes no input under it.
        EXPECT_NE(mainWindow, nullptr);
        EXPECT_EQ(ui::headless::StateOf(about)->owner, mainWindow);
        about.EndDialog(ui::IDOK);
    });
    Open([&](CVEVuzudadDlg& dlg) {
        mainWindow = dlg.GetSafeHwnd();
        auto& menu = State(dlg).systemMenu;
        ASSERT_EQ(menu.size(), 2u);
        EXPECT_EQ(menu[0].flags, ui::MF_SEPARATOR);
        EXPECT_EQ(menu[1].id, 0x10u);
        EXPECT_EQ(menu[1].text, u"&About VEVuzudad...");

        int defaults = State(dlg).defaultCount;
        ui::headless::SystemCommand(dlg, 0x10 | 0x3); // the low four bits are the system's
        EXPECT_EQ(aboutShown, 1);
        EXPECT_EQ(State(dlg).defaultCount, defaults);
        ui::headless::SystemCommand(dlg, 0xF020); // minimise: the framework's own
        EXPECT_EQ(aboutShown, 1);
        EXPECT_EQ(State(dlg).defaultCount, defaults + 1);
    });
}

TEST_F(DialogTest, MinimisedPaintsTheIconCentredAndDragsIt) {
    Prepare({}, {});
    Open([&](CVEVuzudadDlg& dlg) {
        auto& s = State(dlg);
        int defaults = s.defaultCount;
        ui::headless::Send(dlg, ui::WM_PAINT, 0, 0);
        EXPECT_EQ(s.iconX, -1);
        EXPECT_EQ(s.defaultCount, defaults + 1);
        s.iconic = true;
        s.clientWidth = 161;
        s.clientHeight = 40;
        ui::headless::Send(dlg, ui::WM_PAINT, 0, 0);
        EXPECT_EQ(s.iconX, (161 - 32 + 1) / 2);
        EXPECT_EQ(s.iconY, (40 - 32 + 1) / 2);
        EXPECT_EQ(ui::headless::Send(dlg, ui::WM_QUERYDRAGICON, 0, 0),
                  reinterpret_cast<ui::LRESULT>(dlg.m_hIcon));
    });
}

TEST_F(DialogTest, ExitAndCloseBoxEndTheIdleDialogAndItsEndReleasesTableAndCatalogue) {
    Card card = At(1, 0, "1.5");
    Prepare({card}, {PackageFor(card, 1, 6, 1)});
    for (bool viaExit : {true, false}) {
        intptr_t result = Open([&](CVEVuzudadDlg& dlg) {
            EXPECT_EQ(theDevices.m_Devices.size(), 1u);
            EXPECT_EQ(theSettings.m_vecPackages.size(), 1u);
            if (viaExit)
                ui::headless::Click(dlg, 2);
            else
                ui::headless::Close(dlg);
            EXPECT_TRUE(State(dlg).ended);
        });
        EXPECT_EQ(result, ui::IDCANCEL);
        EXPECT_TRUE(theDevices.m_Devices.empty());
        EXPECT_TRUE(theSettings.m_vecPackages.empty());
    }
}

TEST_F(DialogTest, ApplicationShowsTheDialogAndEnds) {
    Prepare({At(1, 0, "1.5")}, {});
    int shown = 0;
    ui::headless::SetModalDriver(102, [&](ui::CDialogEx& d) {
        ++shown;
        EXPECT_EQ(theApp.m_pMainWnd, &d);
    });
    EXPECT_EQ(theApp.InitInstance(), os::FALSE);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(theApp.m_pMainWnd, nullptr);
}

// PowerOffComputer over the simulated machine: each way it can fail, and success.
struct PowerCase {
    sim::MachineSettings machine;
    int result;
    const char* journal; // the power-off line, or "" when none may be asked
};

class PowerOff : public ::testing::TestWithParam<PowerCase> {
protected:
    void TearDown() override { sim::SetMachine({}); }
};

TEST_P(PowerOff, AsksWindowsOnlyWithThePrivilege) {
    const PowerCase& c = GetParam();
    sim::Reset();
    sim::SetMachine(c.machine);
    size_t events = os::host::OpenObjectCount(os::host::ObjectKind::Event);
    EXPECT_EQ(PowerOffComputer(), c.result);
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Event), events) << "token left open";
    std::vector<std::string> journal = sim::Journal();
    if (*c.journal == 0) {
        EXPECT_EQ(sim::PowerOffRequests(), 0);
        EXPECT_TRUE(journal.empty());
    } else {
        EXPECT_EQ(sim::PowerOffRequests(), 1);
        EXPECT_EQ(journal, std::vector<std::string>{c.journal});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, PowerOff,
    ::testing::Values(PowerCase{{false, true, true}, 0, ""}, PowerCase{{true, false, true}, 0, ""},
                      PowerCase{{true, true, false}, 0, "op=poweroff flags=0xc reason=0 ok=0"},
                      PowerCase{{true, true, true}, 1, "op=poweroff flags=0xc reason=0 ok=1"}));

TEST(Format, NumbersTextsAndCharacters) {
    struct Case {
        const char16_t* format;
        std::initializer_list<texts::FormatArg> args;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"%02d-%d %s", {3, 1, u"Capture A"}, u"03-1 Capture A"},
        {u"%02d-%d %s", {123, 0, u""}, u"123-0 "},
        {u"%d.%d.%d", {1, 2, 65535}, u"1.2.65535"},
        {u"%d.%d", {40000, 65535}, u"40000.65535"},
        {u"%c", {0xE9}, u"\u00e9"},
        {u"%s ... %d%%", {u"Writing", 45}, u"Writing ... 45%"},
        {u"(%s_%d) %s ... %d%%", {u"Retry", 1, u"Writing", 45}, u"(Retry_1) Writing ... 45%"},
        {u"%03d|%3d", {-5, -5}, u"-05| -5"},
        {u"%s - %d channels", {u"T"}, u"T -  channels"}, // a missing argument formats as nothing
        {u"%s", {7}, u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts::Format(c.format, c.args), c.expected) << text::ToUtf8(c.format);
}
