// Catalogue cases that need the host side's control over the program path and its
// object accounting.
#include "package/catalogue.h"
#include "package/package_writer.h"
#include "platform/host_objects.h"
#include "support/failing_new.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
class CatalogueHost : public ::testing::Test {
protected:
    void TearDown() override {
        os::host::SetModulePath(u"");
        settings.ClearPackages();
    }
    // Makes `dir` the program's folder and loads it once, so that what the platform
    // keeps for good is in place before a test counts allocations.
    void LoadOnceFirst() {
        os::host::SetModulePath(qvtest::ProgramPath(dir / "VEVuzudad.exe"));
        CQVSettings warm;
        warm.LoadPackages();
        warm.ClearPackages();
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
    LoadOnceFirst();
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

namespace {

// A package of one section whose body has `size` bytes: sizes that no other allocation
// of the load has, so a test can find the moment its body is allocated.
std::vector<uint8_t> OneSection(uint16_t product, uint32_t size) {
    PackageContents contents;
    contents.productId = product;
    std::vector<uint8_t> body(size);
    for (uint32_t i = 0; i < size; ++i)
        body[i] = static_cast<uint8_t>(i * 13 + product);
    contents.sections = {{"Factory.A", 0x10000, body}};
    return BuildPackage(contents);
}

std::vector<uint16_t> Products(const CQVSettings& s) {
    std::vector<uint16_t> products;
    for (const PackageRecord& p : s.m_vecPackages)
        products.push_back(p.Header.ProductId);
    return products;
}

} // namespace

TEST_F(CatalogueHost, ABodyThatFindsNoMemorySkipsItsPackageAndLeaksNothing) {
    PackageContents two;
    two.productId = 7;
    two.sections = {{"Factory.A", 0, {1, 2, 3}}, {"Factory.B", 64, std::vector<uint8_t>(5001, 9)}};
    qvtest::WriteFile(dir / "a.qvf", BuildPackage(two));
    qvtest::WriteFile(dir / "b.qvf", OneSection(8, 100));
    LoadOnceFirst();
    long live = qvtest::LiveAllocations();

    PackageRecord record{};
    PackageFailure failure;
    qvtest::FailAllocations([](size_t n) { return n == 5001; }, 1);
    EXPECT_FALSE(ReadPackageChecked(qvtest::ProgramPath(dir / "a.qvf").c_str(), &record, &failure));
    EXPECT_EQ(failure.check, PackageCheck::BodyNoMemory);
    EXPECT_EQ(failure.section, 1u);
    EXPECT_EQ(record.Bodies[0], nullptr) << "the body read before is freed";

    {
        CQVSettings s;
        qvtest::FailAllocations([](size_t n) { return n == 5001; }, 1);
        EXPECT_EQ(s.LoadPackages(), 1);
        EXPECT_EQ(qvtest::FailuresToCome(), 0);
        EXPECT_EQ(Products(s), std::vector<uint16_t>{8});
        s.ClearPackages();
    }
    EXPECT_EQ(qvtest::LiveAllocations(), live);
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::File), 0u);
}

TEST_F(CatalogueHost, AFileBeyondFourGiBIsReadFromItsStart) {
    // The package, then (sparse) bytes up to 4 GiB and 100 beyond: only the package's
    // own bytes are read, and its length counts in full.
    std::vector<uint8_t> package = OneSection(7, 300);
    qvtest::WriteFile(dir / "big.qvf", package);
    std::error_code ec;
    fs::resize_file(dir / "big.qvf", (uint64_t{1} << 32) + 100, ec);
    if (ec)
        GTEST_SKIP() << "no room for a sparse file: " << ec.message();
    os::host::SetModulePath(qvtest::ProgramPath(dir / "VEVuzudad.exe"));
    settings.LoadPackages();
    ASSERT_EQ(Products(settings), std::vector<uint16_t>{7});
    EXPECT_TRUE(VerifyChecksums(settings.m_vecPackages[0]));
}

TEST_F(CatalogueHost, APackageNameOnSomethingOtherThanAFileIsSkipped) {
    // A named pipe would block whoever opens it for reading until a writer comes.
    qvtest::WriteFile(dir / "a.qvf", OneSection(7, 10));
    ASSERT_EQ(::mkfifo((dir / "b.qvf").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "c.qvf");
    qvtest::WriteFile(dir / "d.qvf", OneSection(8, 10));
    PackageRecord record{};
    PackageFailure failure;
    for (const char* name : {"b.qvf", "c.qvf"}) {
        EXPECT_FALSE(
            ReadPackageChecked(qvtest::ProgramPath(dir / name).c_str(), &record, &failure));
        EXPECT_EQ(failure.check, PackageCheck::CannotOpen) << name;
    }
    os::host::SetModulePath(qvtest::ProgramPath(dir / "VEVuzudad.exe"));
    settings.LoadPackages();
    EXPECT_EQ(Products(settings), (std::vector<uint16_t>{7, 8}));
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::File), 0u);
}

// A package file that another program changes while the catalogue loads: a.qvf, b.qvf
// and c.qvf, with b changed at one of two moments. Whatever happens to b, a and c load,
// and nothing stays open or allocated.
struct ChangeCase {
    const char* what;
    // Before a's body is allocated (b is listed and not yet opened), or before b's own
    // body is allocated (b is open, its header read and its size taken).
    bool whileReadingA;
    void (*change)(const fs::path& b);
    std::vector<uint16_t> loaded;
};

class PackageChanging : public CatalogueHost, public ::testing::WithParamInterface<ChangeCase> {};

constexpr uint32_t kBodyA = 3001, kBodyB = 3002, kBodyC = 3003;

TEST_P(PackageChanging, LeavesTheOthersAndLosesNothing) {
    const ChangeCase& c = GetParam();
    qvtest::WriteFile(dir / "a.qvf", OneSection(0xA, kBodyA));
    qvtest::WriteFile(dir / "b.qvf", OneSection(0xB, kBodyB));
    qvtest::WriteFile(dir / "c.qvf", OneSection(0xC, kBodyC));
    LoadOnceFirst();
    fs::path b = dir / "b.qvf";
    long live = qvtest::LiveAllocations();
    {
        CQVSettings s;
        qvtest::BeforeAllocating(c.whileReadingA ? kBodyA : kBodyB, [&] { c.change(b); });
        s.LoadPackages();
        EXPECT_FALSE(qvtest::AllocationWatched()) << "b was never changed";
        EXPECT_EQ(Products(s), c.loaded);
        for (const PackageRecord& p : s.m_vecPackages)
            EXPECT_TRUE(VerifyChecksums(p));
        s.ClearPackages();
    }
    EXPECT_EQ(qvtest::LiveAllocations(), live);
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::File), 0u);
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Find), 0u);
}

void Shrink(const fs::path& b) {
    std::error_code ec;
    fs::resize_file(b, HeaderSizeFor(1) + 10, ec);
}
void Grow(const fs::path& b) {
    std::ofstream(b, std::ios::binary | std::ios::app) << "trailing bytes";
}
void Rewrite(const fs::path& b) {
    // Same length, other body bytes: the checksum the header holds no longer fits.
    std::fstream f(b, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(HeaderSizeFor(1) + 100);
    f << "other bytes";
}
void Remove(const fs::path& b) {
    std::error_code ec;
    fs::remove(b, ec);
}
void MakeFolder(const fs::path& b) {
    std::error_code ec;
    fs::remove(b, ec);
    fs::create_directory(b, ec);
}
void Replace(const fs::path& b) {
    qvtest::WriteFile(b, OneSection(0xD, 50));
}

INSTANTIATE_TEST_SUITE_P(Changes, PackageChanging,
                         ::testing::Values(
                             // b open, its size taken: it is read as it is by then, or skipped.
                             ChangeCase{"CutAfterItsSizeWasTaken", false, Shrink, {0xA, 0xC}},
                             ChangeCase{"GrownAfterItsSizeWasTaken", false, Grow, {0xA, 0xB, 0xC}},
                             ChangeCase{
                                 "RewrittenAfterItsSizeWasTaken", false, Rewrite, {0xA, 0xC}},
                             // An open file keeps its bytes for its reader when its name goes.
                             ChangeCase{"RemovedWhileOpen", false, Remove, {0xA, 0xB, 0xC}},
                             // b listed, not yet opened.
                             ChangeCase{"RemovedAfterTheListing", true, Remove, {0xA, 0xC}},
                             ChangeCase{"AFolderAfterTheListing", true, MakeFolder, {0xA, 0xC}},
                             ChangeCase{"ReplacedAfterTheListing", true, Replace, {0xA, 0xD, 0xC}}),
                         [](const auto& info) { return std::string(info.param.what); });
