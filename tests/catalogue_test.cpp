// The catalogue reads the folder of the running program, so these tests place their
// packages beside this test executable (which has that folder to itself).
#include "package/catalogue.h"
#include "package/package_writer.h"
#include "support/package_fixtures.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>

namespace fs = std::filesystem;
using qvtest::PutU16;
using qvtest::PutU32;
using qvtest::Resum;
using qvtest::WriteFile;
using qvtest::WriteText;

namespace {

// GetModuleFileNameW with a null module gives the full path of the running executable and returns
// its length without the terminator, so the string is built from exactly that many characters.
fs::path ProgramFolder() {
    os::WCHAR buffer[os::MAX_PATH];
    os::DWORD n = os::GetModuleFileNameW(nullptr, buffer, os::MAX_PATH);
    std::u16string path(buffer, n);
    // On POSIX systems fs::path takes a backslash for an ordinary character, and parent_path would
    // then find no folder to cut at. Forward slashes work on both kinds of system.
    std::replace(path.begin(), path.end(), u'\\', u'/');
    return fs::path(path).parent_path();
}

// Both sections have fixed names and sizes, so the layout is the same for every call. The 300
// bytes of the first body repeat the low byte of the minor version, which makes packages of
// different minor versions differ in their bodies as well as in their headers.
std::vector<uint8_t> Package(uint16_t product, uint8_t rev, uint8_t variant, uint16_t major,
                             uint16_t minor) {
    PackageContents s;
    s.productId = product;
    s.hardwareRev = rev;
    s.hardwareVariant = variant;
    s.firmwareMajor = major;
    s.firmwareMinor = minor;
    s.regionCode = 2;
    s.sections = {{"Upgrade.Main", 0x10000, std::vector<uint8_t>(300, uint8_t(minor))},
                  {"Factory.Boot", 0x40000, {1, 2, 3}}};
    return BuildPackage(s);
}

// What a test may have left: packages, and the names the search also finds for "*.qvf".
bool IsPackageName(const fs::path& p) {
    // For "3-readme.qvf.qvf" the extension is the last ".qvf" alone. Lower-casing it lets names
    // such as "5-good.QVF" be cleaned up too.
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix:
    // .qvf, .qvf1, .qvf~ and .qvfold pass, .bin does not.
    return ext.rfind(".qvf", 0) == 0;
}

// The folder is shared by the tests of this fixture, and each of them empties it before and after
// its run. Cleaning first as well removes what an aborted run left behind. For the same reason two
// of these tests must not run at the same time in separate processes.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override { Clean(); }
    void TearDown() override {
        settings.ClearPackages();
        Clean();
    }
    // An entry can be a folder, as "4-folder.qvf" is, hence remove_all for the packages too. For a
    // path that does not exist it removes nothing and reports no error, so the driver folder needs
    // no test beforehand.
    void Clean() {
        for (const auto& e : fs::directory_iterator(folder))
            if (IsPackageName(e.path()))
                fs::remove_all(e.path());
        fs::remove_all(folder / "Vistrel");
    }
    fs::path folder = ProgramFolder();
    CQVSettings settings;
};

} // namespace

// An empty folder is not a failure: the load still returns 1. SetUp has removed the Vistrel
// folder, so m_szPath is seen to hold the path of the driver's inf file even when no such file
// exists.
TEST_F(Catalogue, EmptyFolderGivesEmptyCatalogueAndKeepsThePath) {
    EXPECT_EQ(settings.LoadPackages(), 1);
    EXPECT_TRUE(settings.m_vecPackages.empty());
    EXPECT_EQ(settings.FindPackage(0x100, 0, 'A'), nullptr);
    std::u16string expected = qvtest::ProgramPath(folder) + u"\\Vistrel\\QVVistrel.inf";
    EXPECT_EQ(std::u16string(settings.m_szPath), expected);
}

// The names in the order in which the platform's directory search returns them.
std::vector<std::u16string> SearchOrder(const fs::path& folder) {
    std::vector<std::u16string> names;
    os::WIN32_FIND_DATAW found;
    std::u16string pattern = qvtest::ProgramPath(folder) + u"\\*.qvf";
    os::HANDLE find = os::FindFirstFileW(pattern.c_str(), &found);
    // When no name matches, the search gives no valid handle. The list is then empty and there is
    // nothing to close.
    if (!os::IsValidHandle(find))
        return names;
    // FindFirstFileW has already delivered the first name, so it must be stored before
    // FindNextFileW overwrites the structure.
    do
        names.push_back(found.cFileName);
    while (os::FindNextFileW(find, &found));
    os::FindClose(find);
    return names;
}

// Swapping the minor versions between the rounds puts 1.9 first in one round and 1.2 first in the
// other, as long as the search order stays the same. A catalogue that picked the newest or the
// oldest package would therefore fail in one of them.
TEST_F(Catalogue, TheFirstAcceptedPackageWinsWhateverItsVersion) {
    // Whichever version comes first, the catalogue keeps the search's order.
    const uint16_t minors[][2] = {{2, 9}, {9, 2}};
    for (const auto& m : minors) {
        WriteFile(folder / "a.qvf", Package(0x100, 'A', 1, 1, m[0]));
        WriteFile(folder / "b.qvf", Package(0x100, 'A', 1, 1, m[1]));
        std::vector<std::u16string> order = SearchOrder(folder);
        ASSERT_EQ(order.size(), 2u);
        // The search decides which file comes first, so the expected versions follow from its
        // answer and not from the names. If it returns a.qvf first, the first round expects 9
        // behind 2.
        uint16_t first = order[0] == u"a.qvf" ? m[0] : m[1];
        uint16_t second = order[0] == u"a.qvf" ? m[1] : m[0];
        CQVSettings s;
        s.LoadPackages();
        ASSERT_EQ(s.m_vecPackages.size(), 2u);
        EXPECT_EQ(s.m_vecPackages[0].Header.FirmwareMinor, first);
        EXPECT_EQ(s.m_vecPackages[1].Header.FirmwareMinor, second);
        const PackageRecord* found = s.FindPackage(0x100, 1, 'A');
        // The addresses are compared, not the contents: FindPackage hands out a pointer into
        // m_vecPackages. Such a pointer must not be used after the vector has been changed or
        // emptied.
        EXPECT_EQ(found, &s.m_vecPackages[0]);
        s.ClearPackages();
    }
}

TEST_F(Catalogue, DamagedAndForeignFilesAreSkipped) {
    // The damaged package for the same hardware comes before the valid one, then after.
    for (const char* damagedName : {"1-damaged.qvf", "3-damaged.qvf"}) {
        // The damaged file has another name in the second round, so without this the first one
        // would stay in the folder and still come before the valid package.
        Clean();
        settings.ClearPackages();
        // Version 3.0 is newer than the valid 2.0 for the same hardware. Finding major version 2
        // below thus shows that the damaged file was left out, whichever of the two the search
        // returned first.
        auto damaged = Package(0x200, 'B', 0, 3, 0);
        damaged[30] ^= 0xFF; // a Reserved byte: the header checksum no longer matches
        WriteFile(folder / damagedName, damaged);
        WriteFile(folder / "2-good.qvf", Package(0x200, 'B', 0, 2, 0));
        // This name does end in .qvf, so it is the content that keeps the file out. The folder on
        // the next line matches the pattern as well, though it has no bytes to read.
        WriteText(folder / "3-readme.qvf.qvf", "not a package");
        fs::create_directory(folder / "4-folder.qvf");
        WriteFile(folder / "5-good.QVF", Package(0x300, 'C', 0, 1, 1));
        // A well-formed package, so its extension is the sole reason for it to be missing from the
        // catalogue.
        WriteFile(folder / "6-other.bin", Package(0x400, 'C', 0, 1, 1));
        settings.LoadPackages();
        const PackageRecord* found = settings.FindPackage(0x200, 0, 'B');
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->Header.FirmwareMajor, 2);
        EXPECT_NE(settings.FindPackage(0x300, 0, 'C'), nullptr) << "the pattern matches any case";
        EXPECT_EQ(settings.FindPackage(0x400, 0, 'C'), nullptr);
        EXPECT_EQ(settings.m_vecPackages.size(), 2u);
        // The two records kept, 2-good and 5-good, are verified once more from memory, which shows
        // that their headers and bodies arrived whole.
        for (const PackageRecord& p : settings.m_vecPackages)
            EXPECT_TRUE(VerifyChecksums(p));
    }
}

TEST_F(Catalogue, OnlyLongNamesEndingInQvfAreRead) {
    // Backup copies whose short names (FW~1.QVF, ...) the search matches as well; each
    // newer than the package and for a product of its own besides.
    WriteFile(folder / "fw.qvf", Package(0x500, 'A', 0, 1, 0));
    const char* const backups[] = {"fw.qvf1", "fw.qvf~", "fw.qvfold"};
    for (uint16_t i = 0; i < 3; ++i) {
        WriteFile(folder / backups[i], Package(0x500, 'A', 0, 9, i));
        // The catalogue could hide a wrongly read backup of product 0x500 behind fw.qvf. These
        // copies have the products 0x600 to 0x602 to themselves, so FindPackage would return them
        // if they had been read.
        WriteFile(folder / (std::string("x") + backups[i]), Package(0x600 + i, 'A', 0, 1, 0));
    }
    // One package, three backups and three copies make seven. The check matters for what follows:
    // it proves that the search does offer the backups, so the catalogue itself has to refuse them
    // by their long names.
    EXPECT_EQ(SearchOrder(folder).size(), 7u) << "the search matches short names";
    settings.LoadPackages();
    ASSERT_EQ(settings.m_vecPackages.size(), 1u);
    EXPECT_EQ(settings.m_vecPackages[0].Header.FirmwareMajor, 1);
    for (uint16_t i = 0; i < 3; ++i)
        EXPECT_EQ(settings.FindPackage(0x600 + i, 0, 'A'), nullptr) << backups[i];
}

namespace {

// The vector is taken by value, so the caller's package stays whole for the next case. A length
// beyond the size would pad with zeros instead of cutting.
std::vector<uint8_t> Cut(std::vector<uint8_t> b, size_t length) {
    b.resize(length);
    return b;
}

// The check that turns a file down, as the catalogue's reader and verifier run them.
PackageCheck Verdict(const fs::path& file) {
    PackageRecord record{};
    PackageFailure failure;
    std::u16string path = qvtest::ProgramPath(file);
    // Checksums are verified only for a file that the reader accepted, so a failure of the reader
    // is not overwritten by a later one. FreeBodies runs in either case, also for a record that
    // was read only in part.
    if (ReadPackageChecked(path.c_str(), &record, &failure))
        VerifyChecksumsChecked(record, &failure);
    FreeBodies(&record);
    return failure.check;
}

// The text in what appears in failure messages only; on disk the file is named by its index in the
// list.
struct BadFile {
    std::string what;
    std::vector<uint8_t> bytes;
    std::optional<PackageCheck> check; // none: random bytes, any check may turn them down
};

std::vector<BadFile> BadFiles() {
    // Two sections of 300 and 3 bytes: header 157, table to 213, bodies to 513 and 516.
    const std::vector<uint8_t> good = Package(0x100, 'A', 1, 1, 0);
    // This is the end of the section table, 157 + 2 * 28 = 213, and so also the offset of the
    // first body.
    const size_t table = HeaderSizeFor(2);
    // The cuts lie on both sides of each boundary. 156 bytes leave the header one byte short,
    // while 157 leave it whole without a table. 212 miss the table's last byte and 213 hold no
    // body. 512 and 513 lie around the end of the first body, and 515 leave the second with two of
    // its three bytes.
    std::vector<BadFile> files = {
        {"empty", {}, PackageCheck::HeaderTooShort},
        {"cut inside the header", Cut(good, 100), PackageCheck::HeaderTooShort},
        {"cut one byte before the table", Cut(good, 156), PackageCheck::HeaderTooShort},
        {"cut where the table begins", Cut(good, 157), PackageCheck::TableTooShort},
        {"cut one byte before the bodies", Cut(good, table - 1), PackageCheck::TableTooShort},
        {"cut where the bodies begin", Cut(good, table), PackageCheck::BodyTooShort},
        {"cut one byte before the second body", Cut(good, table + 299), PackageCheck::BodyTooShort},
        {"cut where the second body begins", Cut(good, table + 300), PackageCheck::BodyTooShort},
        {"cut one byte before its end", Cut(good, good.size() - 1), PackageCheck::BodyTooShort},
    };
    // Every change starts from a new copy of the good package, so the defects do not add up from
    // case to case.
    auto changed = [&](const std::string& what, PackageCheck check, auto change) {
        std::vector<uint8_t> b = good;
        change(b);
        files.push_back({what, b, check});
    };
    changed("a body larger than the file", PackageCheck::BodyTooShort, [&](auto& b) {
        // The second table entry begins at 157 + 28, and its length field lies 20 bytes further
        // on, at offset 205. The new value is the largest positive signed 32-bit number, far more
        // than the 516 bytes of the file.
        PutU32(b, 157 + 28 + 20, 0x7FFFFFFF);
        Resum(b);
    });
    changed("seventeen sections", PackageCheck::TooManySections, [](auto& b) {
        // The header size is changed along with the count, so that the two agree and the count
        // alone is at fault. A table of 17 entries would end at 157 + 17 * 28 = 633, behind the
        // end of the file, so the verdict also shows that the count is judged before the table is
        // read.
        b[156] = 17;
        PutU16(b, 10, uint16_t(HeaderSizeFor(17)));
    });
    // The count stays at two while the size becomes 213 + 28 = 241, which is what three sections
    // would need.
    changed("a header size that the count does not explain", PackageCheck::HeaderSizeMismatch,
            [&](auto& b) { PutU16(b, 10, uint16_t(table + 28)); });
    changed("the magic of another format", PackageCheck::BadMagic,
            [](auto& b) { std::memcpy(b.data(), "\x89PNG", 4); });
    // Flipping a bit is certain to change the byte, whatever it held. The second of these changes
    // hits the last byte of the second body and leaves the header as it was.
    changed("the header checksum", PackageCheck::HeaderChecksum, [](auto& b) { b[20] ^= 1; });
    changed("a body's checksum", PackageCheck::SectionChecksum, [](auto& b) { b.back() ^= 1; });
    // Random bytes, alone, behind the magic, and behind a header and table that hold
    // together, so that each of the reader's checks meets them.
    std::mt19937 random(2024);
    for (int i = 0; i < 12; ++i) {
        // The length runs from 0 to 1999, so a file may be too short for the magic or the header;
        // the size tests below keep the writes inside the vector.
        std::vector<uint8_t> b(random() % 2000);
        for (uint8_t& byte : b)
            byte = static_cast<uint8_t>(random());
        if (i % 3 >= 1 && b.size() >= 4)
            std::memcpy(b.data(), "QVFH", 4);
        if (i % 3 == 2 && b.size() >= 157) {
            // The remainder is 0 to 16, a count that the reader does not refuse, and the header
            // size is set to fit it. The file can then get past those two checks and reach the
            // later ones.
            b[156] = static_cast<uint8_t>(random() % 17);
            PutU16(b, 10, uint16_t(HeaderSizeFor(b[156])));
        }
        files.push_back({"random " + std::to_string(i), b, std::nullopt});
    }
    return files;
}

} // namespace

TEST_F(Catalogue, EachBadFileIsTurnedDownByItsCheckAndTheOthersLoad) {
    // Every bad file lies between two good ones, each good one for a product of its own.
    std::vector<BadFile> bad = BadFiles();
    std::map<std::u16string, uint16_t> goodProducts;
    // The loop runs once more than there are bad files, so the last round writes a good package
    // alone. With 27 bad files that makes 28 good ones, for the products 0x200 to 0x21B.
    for (size_t i = 0; i <= bad.size(); ++i) {
        char digits[24];
        // Two digits make the order of the names agree with the order of the numbers up to 99.
        std::snprintf(digits, sizeof digits, "%02zu", i);
        const std::string number = digits;
        auto product = static_cast<uint16_t>(0x200 + i);
        WriteFile(folder / (number + "-good.qvf"), Package(product, 'A', 1, 1, 0));
        goodProducts[fs::path(number + "-good.qvf").u16string()] = product;
        if (i < bad.size()) {
            fs::path file = folder / (number + "-bad.qvf");
            WriteFile(file, bad[i].bytes);
            PackageCheck check = Verdict(file);
            if (bad[i].check)
                EXPECT_EQ(check, *bad[i].check) << bad[i].what;
            else
                EXPECT_NE(check, PackageCheck::Passed) << bad[i].what;
        }
    }
    settings.LoadPackages();
    std::vector<uint16_t> expected, loaded;
    // The expected list takes the good files in the search's own order, so the comparison below
    // checks the order of loading as well as the choice of files.
    for (const std::u16string& name : SearchOrder(folder))
        if (goodProducts.count(name))
            expected.push_back(goodProducts[name]);
    for (const PackageRecord& p : settings.m_vecPackages)
        loaded.push_back(p.Header.ProductId);
    EXPECT_EQ(loaded, expected);
    // Without this, two lists that both lacked the same package would still compare equal.
    EXPECT_EQ(expected.size(), bad.size() + 1);
}

TEST_F(Catalogue, APackageHeldOpenForWritingIsRead) {
    WriteFile(folder / "p.qvf", Package(0x100, 'A', 1, 1, 0));
    std::u16string path = qvtest::ProgramPath(folder / "p.qvf");
    // Another program writing the file, sharing it for reading and writing.
    os::HANDLE writer =
        os::CreateFileW(path.c_str(), os::GENERIC_WRITE, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                        nullptr, os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_TRUE(os::IsValidHandle(writer));
    // A reader that shares reading only is refused while the writer holds it.
    os::HANDLE narrow =
        os::CreateFileW(path.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ, nullptr,
                        os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(narrow, os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), os::ERROR_SHARING_VIOLATION);
    // The load has to come before the writer is closed; afterwards any way of opening the file
    // would do.
    settings.LoadPackages();
    os::CloseHandle(writer);
    EXPECT_NE(settings.FindPackage(0x100, 1, 'A'), nullptr);
}

// FindPackage takes the variant before the revision, while Package takes the revision first. Each
// of the three misses differs from the stored package in a single field.
TEST_F(Catalogue, AllThreeHardwareFieldsMustMatch) {
    WriteFile(folder / "p.qvf", Package(0x100, 'A', 1, 1, 0));
    settings.LoadPackages();
    EXPECT_NE(settings.FindPackage(0x100, 1, 'A'), nullptr);
    EXPECT_EQ(settings.FindPackage(0x100, 2, 'A'), nullptr);
    EXPECT_EQ(settings.FindPackage(0x100, 1, 'B'), nullptr);
    EXPECT_EQ(settings.FindPackage(0x101, 1, 'A'), nullptr);
}

TEST_F(Catalogue, ClearPackagesEmptiesIt) {
    settings.ClearPackages(); // on an empty catalogue: nothing to do
    WriteFile(folder / "p.qvf", Package(0x100, 'A', 1, 1, 0));
    settings.LoadPackages();
    ASSERT_EQ(settings.m_vecPackages.size(), 1u);
    settings.ClearPackages();
    EXPECT_TRUE(settings.m_vecPackages.empty());
    EXPECT_EQ(settings.FindPackage(0x100, 1, 'A'), nullptr);
}

// The expected values are int, wider than the fields they are compared with, so that the table can
// show how a number too large for its field is cut down.
struct DriverVerCase {
    const char* inf; // null: no file
    int major, minor, build;
};

TEST_F(Catalogue, ReadsTheDriverVersionOfTheDriverPackage) {
    // The first, second and fourth numbers are kept and the third is dropped: 2.5.0.1234 gives 2,
    // 5 and 1234. The date may be missing, an empty part as in 4..7.0.9 is skipped, and a missing
    // build is 0. Of 300 the low byte remains, 44, and of 70000 the low 16 bits, 4464.
    const DriverVerCase cases[] = {
        {"[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nDriverVer=06/21/2024,2.5.0.1234\r\n", 2, 5,
         1234},
        {"[version]\r\ndriverver = 3.1.0.77\r\n", 3, 1, 77},
        {"[Version]\r\nDriverVer=01/01/2020,4..7.0.9\r\n", 4, 7, 9},
        {"[Version]\r\nDriverVer=01/01/2020,6.2\r\n", 6, 2, 0},
        {"[Version]\r\nDriverVer=a,300.2.0.70000\r\n", 300 & 0xFF, 2, 70000 & 0xFFFF},
        {"[Strings]\r\nDriverVer=1.2.3.4\r\n", 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    // One catalogue loaded again and again, as a program that reads its folder anew: no
    // load keeps what an earlier folder's driver package said.
    CQVSettings s;
    for (const DriverVerCase& c : cases) {
        // Removing the folder leaves the last case without any file. The [Strings] case comes
        // right after one with nonzero numbers, so values kept from the earlier load would show
        // there.
        fs::remove_all(folder / "Vistrel");
        if (c.inf) {
            fs::create_directory(folder / "Vistrel");
            WriteText(folder / "Vistrel" / "QVVistrel.inf", c.inf);
        }
        s.LoadPackages();
        EXPECT_EQ(s.m_byDriverMajor, c.major) << (c.inf ? c.inf : "no file");
        EXPECT_EQ(s.m_byDriverMinor, c.minor) << (c.inf ? c.inf : "no file");
        EXPECT_EQ(s.m_wDriverBuild, c.build) << (c.inf ? c.inf : "no file");
    }
    // Emptied, the catalogue knows no driver package either.
    fs::create_directory(folder / "Vistrel");
    WriteText(folder / "Vistrel" / "QVVistrel.inf", "[Version]\r\nDriverVer=1/1/2020,2.5.0.1\r\n");
    s.LoadPackages();
    // The zeros expected below mean something only if the load really set the version first.
    ASSERT_EQ(s.m_byDriverMajor, 2);
    s.ClearPackages();
    EXPECT_EQ(s.m_byDriverMajor, 0);
    EXPECT_EQ(s.m_byDriverMinor, 0);
    EXPECT_EQ(s.m_wDriverBuild, 0);
}
