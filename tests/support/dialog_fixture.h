// The main dialog over the headless side and emulated cards: cards and packages built
// in code, the program's folder in a scratch folder, and the dialog opened modally
// with the test playing the user.
#pragma once

#include "app/vevuzudad_dlg.h"
#include "support/sim_cards.h"
#include "ui/headless.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the cards and writes the packages (p0.qvf, p1.qvf, ... in that order) into
    // the program's folder. `inf` non-empty: the driver package's INF text.
    // `machine`: the description's [Machine] lines.
    void Prepare(const std::vector<Card>& cards, const std::vector<PackageContents>& packages,
                 const std::string& inf = "", const std::vector<std::string>& machine = {});
    // Opens the main dialog; `user` runs while it is shown. Returns DoModal's result.
    intptr_t Open(const std::function<void(CVEVuzudadDlg&)>& user);

    // Ticks the running phase timer until no timer runs (or `limit` ticks), as the
    // 500 ms timer would, letting the workers get on between ticks.
    void TickUntilIdle(CVEVuzudadDlg& dlg, int limit = 20000);

    static ui::headless::WindowState& State(CVEVuzudadDlg& dlg);
    static std::u16string Cell(CVEVuzudadDlg& dlg, int row, int column);
    static int Rows(CVEVuzudadDlg& dlg);
    // The four controls a run disables, as 1001, 1002, 1003, 2 enabled or not.
    static std::vector<bool> Enabled(CVEVuzudadDlg& dlg);

    std::optional<TempDir> dir;
};

// The card's flash holds a valid header copy of `region` in its upgrade region for the
// version the card runs, so the probe reports that region code.
void RunFromUpgradeRegion(int channel, const Card& card, uint16_t region);

std::u16string U(const std::string& s);

} // namespace qvtest
