// Catalogue cases that need the host side's control over the program path and its
// object accounting.
#include "package/catalogue.h"
#include "package/package_writer.h"
#include "platform/host_objects.h"
#include "support/failing_new.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {
class CatalogueHost : public ::testing::Test {
protected:
    void TearDown() override {
        os::host::SetModulePath(u"");
        settings.ClearPackages();
    }
    qvtest::TempDir dir;
    CQVSettings settings;
};
} // namespace

TEST_F(CatalogueHost, AProgramFolderTooLongForThePatternGivesAnEmptyCatalogue) {
    // 252 characters of folder: the folder fits 260, the folder plus "\*.qvf" does not.
    std::u16string folder = qvtest::ProgramPath(dir.path());
    while (folder.size() < 252)
        folder += u"\\d";
    folder.resize(252);
    os::host::SetModulePath(folder + u"\\x.exe");
    EXPECT_EQ(settings.LoadPackages(), 1);
    EXPECT_TRUE(settings.m_vecPackages.empty());
    EXPECT_EQ(std::u16string(settings.m_szPath), folder);
}

TEST_F(CatalogueHost, AProgramPathLongerThanTheBufferGivesAnEmptyCatalogue) {
    os::host::SetModulePath(std::u16string(400, u'x'));
    EXPECT_EQ(settings.LoadPackages(), 1);
    EXPECT_TRUE(settings.m_vecPackages.empty());
}

TEST_F(CatalogueHost, LoadingLeavesNoFileOrSearchOpen) {
    PackageContents contents;
    contents.productId = 7;
    contents.sections = {{"Factory.A", 0, {1, 2, 3}}};
    auto good = BuildPackage(contents);
    auto bad = good;
    bad.pop_back();
    qvtest::WriteFile(dir / "a.qvf", good);
    qvtest::WriteFile(dir / "b.qvf", bad);
    qvtest::WriteText(dir / "c.qvf", "junk");
    os::host::SetModulePath(qvtest::ProgramPath(dir / "VEVuzudad.exe"));
    settings.LoadPackages();
    EXPECT_EQ(settings.m_vecPackages.size(), 1u);
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::File), 0u);
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Find), 0u);
}

TEST_F(CatalogueHost, GrowthWithoutMemorySkipsThePackageAndLeaksNothing) {
    PackageContents contents;
    contents.productId = 7;
    contents.sections = {{"Factory.A", 0, {1, 2, 3}}, {"Factory.B", 64, {4, 5}}};
    qvtest::WriteFile(dir / "a.qvf", BuildPackage(contents));
    contents.productId = 8;
    qvtest::WriteFile(dir / "b.qvf", BuildPackage(contents));
    os::host::SetModulePath(qvtest::ProgramPath(dir / "VEVuzudad.exe"));
    { // once first, so that what the platform keeps for good is in place
        CQVSettings warm;
        warm.LoadPackages();
        warm.ClearPackages();
    }
    long live = qvtest::LiveAllocations();
    {
        CQVSettings s;
        // The catalogue's first growth (room for one record) finds no memory.
        qvtest::FailAllocations([](size_t n) { return n == sizeof(PackageRecord); }, 1);
        EXPECT_EQ(s.LoadPackages(), 1);
        EXPECT_EQ(qvtest::FailuresToCome(), 0);
        ASSERT_EQ(s.m_vecPackages.size(), 1u);
        EXPECT_EQ(s.FindPackage(7, 0, 'A'), nullptr);
        EXPECT_NE(s.FindPackage(8, 0, 'A'), nullptr);
        s.ClearPackages();
    }
    EXPECT_EQ(qvtest::LiveAllocations(), live) << "the skipped package's bodies were freed";
}
