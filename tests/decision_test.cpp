// The safe re-install decision: the upgrade region alone, and clear of the factory
// region's header area [flash base, flash base + 4096).
#include "flash/decision.h"
#include "flash/flash_region.h"
#include "package/catalogue.h"
#include "support/package_fixtures.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

namespace {

// With this base the factory header's area runs from 0x100000 up to, but not including, 0x101000.
constexpr uint32_t kBase = 0x100000;

struct SafeCase {
    // This text becomes part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* what;
    std::vector<PackageSection> sections;
    uint16_t channelRegion;
    bool safe;
};

// The catalogue and the device table are global, so both are emptied after each case; otherwise
// the next one would not find its package and its channel at index 0.
class SafeReinstall : public ::testing::TestWithParam<SafeCase> {
protected:
    void TearDown() override {
        theSettings.ClearPackages();
        theDevices.Empty();
    }
    qvtest::TempDir dir;
};

TEST_P(SafeReinstall, OnlyWhenNoUpgradeSectionReachesTheFactoryHeader) {
    const SafeCase& c = GetParam();
    PackageContents contents = qvtest::SamplePackage(c.sections); // region code 2
    qvtest::WriteFile(dir / "p.qvf", BuildPackage(contents));
    theSettings.LoadPackagesFrom(qvtest::ProgramPath(dir.path()));
    ASSERT_EQ(theSettings.m_vecPackages.size(), 1u);

    // The record is filled in by hand, without a scan. The three hardware fields must equal the
    // package's, or PlanChannel would find no package for the channel.
    DeviceRecord record{};
    record.Info.ProductId = contents.productId;
    record.Info.HardwareRev = contents.hardwareRev;
    record.Info.HardwareVariant = contents.hardwareVariant;
    record.FlashInfo.FlashBaseAddress = kBase;
    record.RegionCode = c.channelRegion;
    theDevices.m_Devices.push_back(record);
    ChannelPlan d = PlanChannel(0);
    ASSERT_EQ(d.package, &theSettings.m_vecPackages[0]);
    EXPECT_EQ(d.safe, c.safe);
    // This function knows nothing of the region code, so it gives -1 for the case with region 3,
    // whose section is clear of the area. The plan is unsafe there because the codes differ, and
    // it names no section.
    int reaching = UpgradeSectionInFactoryHeader(*d.package, kBase);
    EXPECT_EQ(reaching >= 0, c.channelRegion == 2 && !c.safe);
    EXPECT_EQ(d.unconfinedSection, c.channelRegion == 2 ? reaching : -1);
}

const std::vector<uint8_t> k16(16, 0x5A);

// A section's end is exclusive: 16 bytes from base - 16 stop just before the area, while from base
// - 15 they cover its first byte. From base + 4080 they end exactly on its last byte. The spanning
// section has neither its start nor its end inside the area, so a test of the two ends alone would
// miss it.
INSTANTIATE_TEST_SUITE_P(
    Sections, SafeReinstall,
    ::testing::Values(
        SafeCase{"clear_of_the_area", {{"Upgrade.Main", kBase + 0x10000, k16}}, 2, true},
        SafeCase{"another_region_code", {{"Upgrade.Main", kBase + 0x10000, k16}}, 3, false},
        SafeCase{"ending_where_the_area_begins", {{"Upgrade.Low", kBase - 16, k16}}, 2, true},
        SafeCase{"one_byte_into_the_area", {{"Upgrade.Low", kBase - 15, k16}}, 2, false},
        SafeCase{"at_the_flash_base", {{"Upgrade.Main", kBase, k16}}, 2, false},
        SafeCase{"ending_on_the_areas_last_byte", {{"Upgrade.Main", kBase + 4080, k16}}, 2, false},
        SafeCase{"beginning_behind_the_area", {{"Upgrade.Main", kBase + 4096 + 605, k16}}, 2, true},
        SafeCase{"spanning_the_area",
                 {{"Upgrade.Big", kBase - 16, std::vector<uint8_t>(8192)}},
                 2,
                 false},
        SafeCase{"a_clr_range_in_the_area",
                 {{"Upgrade.Main", kBase + 0x10000, k16}, {"Upgrade.CLR", kBase + 256, k16}},
                 2,
                 false},
        SafeCase{"an_empty_section_at_the_base",
                 {{"Upgrade.Main", kBase + 0x10000, k16}, {"Upgrade.Empty", kBase, {}}},
                 2,
                 true},
        SafeCase{"a_factory_section_in_the_area",
                 {{"Upgrade.Main", kBase + 0x10000, k16}, {"Factory.Boot", kBase + 256, k16}},
                 2,
                 true}),
    [](const ::testing::TestParamInfo<SafeCase>& info) { return std::string(info.param.what); });

} // namespace
