#include "dialog_fixture.h"

#include "app/vevuzudad.h"
#include "device/device_table.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "platform/text.h"
#include "sim/sim.h"

#include <thread>

namespace qvtest {

void DialogTest::SetUp() {
    os::host::SetSleepScale(0);
    ui::headless::ResetBoxes();
    ui::headless::SetListViewWidth(1000);
    sim::SetMachine({});
}

void DialogTest::TearDown() {
    EXPECT_TRUE(ui::headless::UnexpectedBoxes().empty())
        << "unexpected box: " << text::ToUtf8(ui::headless::UnexpectedBoxes().front().text);
    EXPECT_EQ(ui::headless::PendingBoxAnswers(), 0u) << "a box the test expected never came";
    ui::headless::ClearModalDrivers();
    ui::headless::ResetBoxes();
    ui::headless::FailTimers(0);
    sim::HoldDriverInstalls(false);
    sim::HoldEnables(false);
    theSettings.ClearPackages();
    theDevices.Empty();
    sim::Reset();
    sim::SetMachine({});
    os::host::SetModulePath(u"");
    os::host::SetSleepScale(1);
}

void DialogTest::Prepare(const std::vector<Card>& cards,
                         const std::vector<PackageContents>& packages, const std::string& inf,
                         const std::vector<std::string>& machine) {
    dir.emplace();
    ASSERT_TRUE(LoadCards(*dir, cards, machine));
    std::filesystem::create_directories(*dir / "program" / "Vistrel");
    for (size_t i = 0; i < packages.size(); ++i)
        WriteFile(*dir / "program" / ("p" + std::to_string(i) + ".qvf"), BuildPackage(packages[i]));
    if (!inf.empty())
        WriteText(*dir / "program" / "Vistrel" / "QVVistrel.inf", inf);
    os::host::SetModulePath(ProgramPath(*dir / "program" / "VEVuzudad.exe"));
}

intptr_t DialogTest::Open(const std::function<void(CVEVuzudadDlg&)>& user) {
    CVEVuzudadDlg dlg;
    // As the application shows it: the main window owns the message boxes.
    theApp.m_pMainWnd = &dlg;
    ui::headless::SetModalDriver(102, [&](ui::CDialogEx& d) {
        user(static_cast<CVEVuzudadDlg&>(d));
        // A test that leaves a run going waits for its workers before the dialog goes.
        if (dlg.m_nTimer != 0 && !State(dlg).ended)
            TickUntilIdle(dlg);
    });
    intptr_t result = dlg.DoModal();
    theApp.m_pMainWnd = nullptr;
    return result;
}

void DialogTest::TickUntilIdle(CVEVuzudadDlg& dlg, int limit) {
    for (int i = 0; i < limit && dlg.m_nTimer != 0; ++i) {
        ui::headless::Tick(dlg, dlg.m_nTimer);
        if (dlg.m_nTimer != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(dlg.m_nTimer, 0u) << "the run did not end";
}

ui::headless::WindowState& DialogTest::State(CVEVuzudadDlg& dlg) {
    return *ui::headless::StateOf(dlg);
}
std::u16string DialogTest::Cell(CVEVuzudadDlg& dlg, int row, int column) {
    return dlg.m_list.GetItemText(row, column);
}
int DialogTest::Rows(CVEVuzudadDlg& dlg) {
    return dlg.m_list.GetItemCount();
}
std::vector<bool> DialogTest::Enabled(CVEVuzudadDlg& dlg) {
    return {dlg.IsItemEnabled(1001), dlg.IsItemEnabled(1002), dlg.IsItemEnabled(1003),
            dlg.IsItemEnabled(2)};
}

void RunFromUpgradeRegion(int channel, const Card& card, uint16_t region) {
    size_t dot = card.firmware.find('.');
    auto major = static_cast<uint16_t>(std::stoi(card.firmware.substr(0, dot)));
    auto minor = static_cast<uint16_t>(std::stoi(card.firmware.substr(dot + 1)));
    sim::PokeFlash(channel, card.flashBase + 4096,
                   HeaderBytes(PackageFor(card, major, minor, region)));
    sim::Reboot(channel);
}

std::u16string U(const std::string& s) {
    return text::FromUtf8(s);
}

} // namespace qvtest
