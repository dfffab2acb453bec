// The main dialog at the window's DPI: the rows' images grow with it as the text does.
#include "support/dialog_fixture.h"

using qvtest::Card;
using qvtest::DialogTest;
using qvtest::PackageFor;

namespace {

struct Scale {
    ui::UINT dpi;
    int pixels; // width and height of each row image
};

class DialogDpi : public DialogTest, public ::testing::WithParamInterface<Scale> {
protected:
    void TearDown() override {
        ui::headless::SetDpi(96);
        DialogTest::TearDown();
    }
};

TEST_P(DialogDpi, RowImagesFollowTheWindowsDpi) {
    const Scale& scale = GetParam();
    ui::headless::SetDpi(scale.dpi);
    Card a, b;
    b.channel = 1;
    Prepare({a, b}, {PackageFor(a, 1, 6, 1)});
    Open([&](CVEVuzudadDlg& dlg) {
        const auto& list = State(dlg).controls.at(1000);
        ASSERT_EQ(list.smallImages, &dlg.m_imageList);
        EXPECT_EQ(ui::headless::ImageSize(dlg.m_imageList),
                  std::make_pair(scale.pixels, scale.pixels));
        // The bitmap still yields its two images, whatever their size.
        EXPECT_EQ(ui::headless::ImageCount(dlg.m_imageList), 2);
        EXPECT_EQ(list.rowImages, (std::vector<int>{0, 0}));
    });
}

INSTANTIATE_TEST_SUITE_P(Scales, DialogDpi,
                         ::testing::Values(Scale{96, 32}, Scale{120, 40}, Scale{144, 48},
                                           Scale{192, 64}),
                         [](const auto& info) { return std::to_string(info.param.dpi) + "dpi"; });

} // namespace
