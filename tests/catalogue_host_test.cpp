// Catalogue cases that need the host side's control over the program path and its
// object accounting.
#include "package/catalogue.h"
#include "package/package_writer.h"
#include "platform/host_objects.h"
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
