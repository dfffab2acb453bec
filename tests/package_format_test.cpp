/*
 * Checks the package format from both ends: packages are built in memory, some are damaged byte by
 * byte, and the readers must give the expected verdict. Reading comes in two steps, ReadPackage
 * for structure and bodies, then VerifyChecksums for sums and overlaps, and ReadAndVerifyPackage
 * has to agree with that pair while doing both at once. The readers take a path, so bytes go
 * through a file in the fixture's directory first. A record starts zeroed, and bodies it still
 * holds after a read are released with FreeBodies. The last tests call ByteSum and the section
 * name and region rules directly, without a file.
 */
#include "package/package_format.h"
#include "package/package_writer.h"
#include "support/package_fixtures.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <random>

using qvtest::ProgramPath;
using qvtest::PutU16;
using qvtest::PutU32;
using qvtest::SamplePackage;
using qvtest::TempDir;
using qvtest::WorkedExample;
using qvtest::WriteFile;

namespace {

// The two steps are kept apart so that a case can tell a structural refusal (false, false) from a
// file that reads well but has a wrong sum (true, false).
struct Verdict {
    bool read;
    bool verified;
};

class PackageFile : public ::testing::Test {
protected:
    // Writes the bytes to a file, reads it back and verifies it only if the read succeeded, so
    // verified stays false after a refused read. Repeated calls in one test overwrite the same
    // file.
    Verdict Check(const std::vector<uint8_t>& bytes) {
        WriteFile(dir / "p.qvf", bytes);
        // Zeroed so that the body pointers are null from the start: FreeBodies below runs after a
        // refused read too.
        PackageRecord record{};
        Verdict v{ReadPackage(ProgramPath(dir / "p.qvf").c_str(), &record), false};
        if (v.read)
            v.verified = VerifyChecksums(record);
        FreeBodies(&record);
        return v;
    }
    TempDir dir;
};

} // namespace

TEST_F(PackageFile, WorkedExampleIsAcceptedWithItsFields) {
    std::vector<uint8_t> bytes = WorkedExample();
    // 157 bytes of fixed header, one table entry of 28 bytes and a body of 4 bytes make 189; the
    // first two give the header size of 185.
    ASSERT_EQ(bytes.size(), 189u);
    WriteFile(dir / "example.qvf", bytes);

    PackageRecord r{};
    ASSERT_TRUE(ReadPackage(ProgramPath(dir / "example.qvf").c_str(), &r));
    EXPECT_TRUE(VerifyChecksums(r));
    // The byte sum from offset 8 to the end of the table: region code 2, header size 185, product
    // 1 + 2, 'A' 65, version 1 + 5, section count 1, the name 846, and the entry's address 1, size
    // 4 and checksum 5 + 1 make 1119.
    EXPECT_EQ(r.Header.HeaderChecksum, 1119u);
    EXPECT_EQ(r.Header.RegionCode, 2);
    EXPECT_EQ(r.Header.HeaderSize, 185);
    EXPECT_EQ(r.Header.ProductId, 258);
    EXPECT_EQ(r.Header.HardwareRev, 'A');
    EXPECT_EQ(r.Header.HardwareVariant, 0);
    EXPECT_EQ(r.Header.FirmwareMajor, 1);
    EXPECT_EQ(r.Header.FirmwareMinor, 5);
    // A string compare works here because nine characters leave NULs in the 16-byte name field; a
    // name of 16 bytes has no terminator.
    EXPECT_STREQ(r.Sections[0].Name, "Upgrade.X");
    // Copied out first: the packed fields lie unaligned in the record.
    const uint32_t address = r.Sections[0].FlashAddress, size = r.Sections[0].Size,
                   checksum = r.Sections[0].Checksum;
    EXPECT_EQ(address, 65536u);
    EXPECT_EQ(size, 4u);
    // The plain sum of the body bytes: 1 + 2 + 3 + 255 = 261.
    EXPECT_EQ(checksum, 261u);
    // Stops the test here on null, since the next check reads through the pointer.
    ASSERT_NE(r.Bodies[0], nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r.Bodies[0], r.Bodies[0] + 4),
              (std::vector<uint8_t>{1, 2, 3, 0xFF}));
    // With one section in the file, the next slot must stay null.
    EXPECT_EQ(r.Bodies[1], nullptr);
    // The record's first HeaderSize bytes are the file's.
    EXPECT_EQ(std::memcmp(r.HeaderBytes(), bytes.data(), 185), 0);
    FreeBodies(&r);
}

TEST(PackageWriter, ReproducesTheWorkedExampleByteForByte) {
    PackageContents s;
    s.productId = 258;
    s.hardwareRev = 'A';
    s.hardwareVariant = 0;
    s.firmwareMajor = 1;
    s.firmwareMinor = 5;
    s.regionCode = 2;
    // Only name, address and body are given. The writer has to derive the section count, the
    // sizes, the header size and both checksums, and the comparison of whole vectors covers each
    // of them.
    s.sections = {{"Upgrade.X", 65536, {1, 2, 3, 0xFF}}};
    EXPECT_EQ(BuildPackage(s), WorkedExample());
}

TEST(PackageWriter, RefusesWhatTheFormatCannotHold) {
    // An empty vector is how the writer reports a refusal. The limit is 16 sections, so 17 is the
    // first count refused.
    EXPECT_TRUE(BuildPackage(SamplePackage(std::vector<PackageSection>(17))).empty());
    EXPECT_TRUE(BuildPackage(SamplePackage({{"SeventeenBytes...", 0, {}}})).empty());
    // Sixteen characters fill the name field completely and are accepted without room for a NUL;
    // the 17 above are one too many.
    EXPECT_FALSE(BuildPackage(SamplePackage({{"SixteenBytes....", 0, {}}})).empty());
}

struct StructuralCase {
    const char* what;
    // A function rather than a vector, so each package is built inside its own running test and
    // not while the cases are being listed.
    std::function<std::vector<uint8_t>()> bytes;
    bool read;
    bool verified;
};

// PackageFile brings the test base class and Check, the interface brings GetParam; TEST_P needs
// both.
class PackageStructure : public PackageFile,
                         public ::testing::WithParamInterface<StructuralCase> {};

TEST_P(PackageStructure, GivesTheVerdict) {
    const StructuralCase& c = GetParam();
    Verdict v = Check(c.bytes());
    EXPECT_EQ(v.read, c.read) << c.what;
    EXPECT_EQ(v.verified, c.verified) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageStructure,
    ::testing::Values(
        StructuralCase{"no section, header size 157",
                       [] { return BuildPackage(SamplePackage({})); }, true, true},
        StructuralCase{"16 sections, header size 605",
                       [] {
                           std::vector<PackageSection> s;
                           for (int i = 0; i < 16; ++i) {
                               PackageSection section;
                               section.name.assign(1, char('a' + i));
                               // Steps of 64 KiB keep the ranges apart, as the longest body has 15
                               // bytes. Overlapping sections would fail the verification this case
                               // expects to pass.
                               section.flashAddress = uint32_t(i) * 0x10000;
                               // Section i holds i bytes of value i, so the first is empty and
                               // section 3, for example, has the checksum 9.
                               section.body.assign(i, uint8_t(i));
                               s.push_back(section);
                           }
                           return BuildPackage(SamplePackage(s));
                       },
                       true, true},
        StructuralCase{"17 sections with a matching header size",
                       [] {
                           auto b = BuildPackage(SamplePackage({}));
                           // Byte 156, the last of the fixed header, is the section count.
                           b[156] = 17;
                           PutU16(b, 10, uint16_t(HeaderSizeFor(17)));
                           // The size field and the file length are both made to fit 17 entries,
                           // 157 + 17 * 28 = 633 bytes, so that the count alone is left as a
                           // reason to refuse.
                           b.resize(HeaderSizeFor(17), 0);
                           return b;
                       },
                       false, false},
        StructuralCase{"header size one below",
                       [] {
                           auto b = BuildPackage(SamplePackage({{"A", 0, {1}}}));
                           // One section needs exactly 157 + 28 = 185. Both neighbours of that
                           // value must be refused while reading, before a checksum is looked at.
                           PutU16(b, 10, 184);
                           return b;
                       },
                       false, false},
        StructuralCase{"header size one above",
                       [] {
                           auto b = BuildPackage(SamplePackage({{"A", 0, {1}}}));
                           PutU16(b, 10, 186);
                           return b;
                       },
                       false, false},
        StructuralCase{"empty file", [] { return std::vector<uint8_t>{}; }, false, false},
        StructuralCase{"header cut short",
                       [] {
                           auto b = WorkedExample();
                           // One byte less than the fixed header of 157.
                           b.resize(156);
                           return b;
                       },
                       false, false},
        StructuralCase{"table cut short",
                       [] {
                           auto b = WorkedExample();
                           // The fixed header is complete, but the table ends one byte early.
                           b.resize(184);
                           return b;
                       },
                       false, false},
        StructuralCase{"last body one byte short",
                       [] {
                           auto b = WorkedExample();
                           b.pop_back();
                           return b;
                       },
                       false, false},
        StructuralCase{"extra bytes behind the last body",
                       [] {
                           auto b = WorkedExample();
                           // Bytes behind the last body belong to no section and no checksum, so
                           // both steps accept them.
                           b.insert(b.end(), {9, 9, 9});
                           return b;
                       },
                       true, true},
        StructuralCase{"magic changed",
                       [] {
                           auto b = WorkedExample();
                           b[3] = 'X';
                           return b;
                       },
                       false, false},
        StructuralCase{"size 0, checksum 0",
                       [] {
                           // An empty body sums to 0, which makes this a valid section; the next
                           // case differs in the stored checksum alone.
                           return BuildPackage(SamplePackage({{"Empty", 0x1000, {}}}));
                       },
                       true, true},
        StructuralCase{"size 0, checksum 1",
                       [] {
                           auto contents = SamplePackage({{"Empty", 0x1000, {}}});
                           auto b = BuildPackage(contents);
                           // Within a table entry the name takes bytes 0 to 15, the address starts
                           // at 16, the size at 20 and the checksum at 24.
                           PutU32(b, 157 + 24, 1);
                           // keep the header checksum right so only the section's is
                           // wrong
                           uint32_t sum = ByteSum(b.data() + 8, 185 - 8);
                           // The header checksum lies at offset 4, before the summed range begins
                           // at 8, so storing it does not change the sum.
                           PutU32(b, 4, sum);
                           return b;
                       },
                       true, false},
        StructuralCase{"a size far beyond the file",
                       [] {
                           auto b = WorkedExample();
                           // Added in 32 bits, 185 + 0xFFFFFFF0 would wrap to 169 and seem to end
                           // inside the 189-byte file. The size must be refused all the same.
                           PutU32(b, 157 + 20, 0xFFFFFFF0u);
                           return b;
                       },
                       false, false},
        StructuralCase{"a foreign file", [] { return std::vector<uint8_t>(4096, 'x'); }, false,
                       false}),
    [](const ::testing::TestParamInfo<StructuralCase>& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "size 0,
        // checksum 0" becomes "size_0__checksum_0". Descriptions must still differ after the
        // replacement, because duplicate names are rejected.
        std::string n = info.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// Sections of one region that write the same flash bytes: refused by a check of its
// own, naming the pair, after every checksum has passed.
struct OverlapCase {
    const char* what;
    std::vector<PackageSection> sections;
    PackageFailure verdict;
};

// Shares the file handling of PackageFile but not Check, whose two flags cannot say which pair of
// sections collided.
class SectionOverlap : public PackageFile, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(SectionOverlap, IsRefusedWithItsOwnVerdict) {
    const OverlapCase& c = GetParam();
    WriteFile(dir / "p.qvf", BuildPackage(SamplePackage(c.sections)));
    std::u16string path = ProgramPath(dir / "p.qvf");
    PackageRecord record{};
    // Filled with values no case expects, so the test notices if the reader leaves a field
    // untouched, on success as well.
    PackageFailure failure{PackageCheck::BadMagic, 7, 7};
    EXPECT_EQ(ReadAndVerifyPackage(path.c_str(), &record, &failure),
              c.verdict.check == PackageCheck::Passed);
    EXPECT_EQ(failure.check, c.verdict.check);
    EXPECT_EQ(failure.section, c.verdict.section);
    EXPECT_EQ(failure.other, c.verdict.other);
    // The two steps and the plain check agree.
    PackageRecord twoStep{};
    // Overlap is no structural fault: the plain read must succeed for each case, and the refusal
    // comes from VerifyChecksums.
    ASSERT_TRUE(ReadPackage(path.c_str(), &twoStep));
    EXPECT_EQ(VerifyChecksums(twoStep), c.verdict.check == PackageCheck::Passed);
    FreeBodies(&twoStep);
    FreeBodies(&record);
}

// Sixteen bytes, so a section at 0x1000 covers 0x1000 to 0x100F and the next free address is
// 0x1010.
const std::vector<uint8_t> k16(16, 0x11);
constexpr PackageFailure kPassed{};
// The indexes are positions in the section table, the earlier section first.
constexpr PackageFailure Overlapping(uint32_t first, uint32_t second) {
    return {PackageCheck::OverlappingSections, first, second};
}

// Ranges are half open, so a start at 0x1010 is adjacent and one at 0x100F shares a byte. With
// several collisions the pair whose later section comes first is named: (1, 2) before (0, 3).
// Sections of different regions, CLR sections and empty ones do not collide. In the last case
// 0xFFFFFFF8 + 16 would wrap to 8 in 32 bits and seem to cover address 4; it must pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, SectionOverlap,
    ::testing::Values(
        OverlapCase{"adjacent", {{"Upgrade.A", 0x1000, k16}, {"Upgrade.B", 0x1010, k16}}, kPassed},
        OverlapCase{"one_byte_shared",
                    {{"Upgrade.A", 0x1000, k16}, {"Upgrade.B", 0x100F, k16}},
                    Overlapping(0, 1)},
        OverlapCase{"the_later_inside_the_earlier",
                    {{"Factory.A", 0x1000, std::vector<uint8_t>(64)}, {"Factory.B", 0x1010, k16}},
                    Overlapping(0, 1)},
        OverlapCase{"the_same_bytes_twice",
                    {{"Factory.A", 0x1000, k16}, {"Factory.B", 0x1000, k16}},
                    Overlapping(0, 1)},
        OverlapCase{"the_first_pair_by_its_later_section",
                    {{"Upgrade.A", 0x1000, k16},
                     {"Factory.B", 0x2000, k16},
                     {"Factory.C", 0x2008, k16},
                     {"Upgrade.D", 0x1008, k16}},
                    Overlapping(1, 2)},
        OverlapCase{"two_regions_at_one_address",
                    {{"Upgrade.A", 0x1000, k16}, {"Factory.A", 0x1000, k16}},
                    kPassed},
        OverlapCase{"a_clr_range_over_a_written_section",
                    {{"Upgrade.CLR", 0x1000, std::vector<uint8_t>(64)}, {"Upgrade.A", 0x1010, k16}},
                    kPassed},
        OverlapCase{"an_empty_section_inside_another",
                    {{"Upgrade.A", 0x1000, k16}, {"Upgrade.E", 0x1008, {}}},
                    kPassed},
        OverlapCase{"past_the_address_space",
                    {{"Upgrade.A", 0xFFFFFFF8u, k16}, {"Upgrade.B", 0x4, k16}},
                    kPassed}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.what); });

TEST_F(PackageFile, MissingFileAndFolderAreRejected) {
    PackageRecord r{};
    EXPECT_FALSE(ReadPackage(ProgramPath(dir / "absent.qvf").c_str(), &r));
    // A folder exists under its path, unlike the absent file, yet it must be refused in the same
    // way.
    std::filesystem::create_directory(dir / "folder.qvf");
    EXPECT_FALSE(ReadPackage(ProgramPath(dir / "folder.qvf").c_str(), &r));
    for (uint8_t* body : r.Bodies)
        EXPECT_EQ(body, nullptr);
}

TEST_F(PackageFile, RejectionByAShortBodyFreesTheBodiesReadBefore) {
    auto b = BuildPackage(SamplePackage({{"A", 0, {1, 2}}, {"B", 16, {3, 4, 5}}}));
    // Section A can be read in full and B lacks its last byte, so the refusal comes when one body
    // is already in memory. The reader itself has to release it and reset the pointer, as no
    // FreeBodies follows here.
    b.pop_back();
    WriteFile(dir / "p.qvf", b);
    PackageRecord r{};
    EXPECT_FALSE(ReadPackage(ProgramPath(dir / "p.qvf").c_str(), &r));
    EXPECT_EQ(r.Bodies[0], nullptr);
    EXPECT_EQ(r.Bodies[1], nullptr);
}

// Every byte the header checksum covers, every table byte and every body byte is
// protected: changing one without updating the checksums rejects the package.
TEST_F(PackageFile, AnyCoveredByteChangedIsRejected) {
    const std::vector<uint8_t> good =
        BuildPackage(SamplePackage({{"Upgrade.A", 0x2000, {1, 2, 3}}, {"B", 0x3000, {4}}}));
    // The undamaged package must pass first; otherwise the rejections below would prove nothing.
    ASSERT_TRUE(Check(good).verified);
    const size_t headerSize = HeaderSizeFor(2);
    // Offsets in the fixed part of the header. The header size at 10 and 11 and the count at 156
    // are left out, being structural fields.
    std::vector<size_t> offsets = {8, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20, 100, 155};
    // A step of 5 against entries of 28 bytes lands on different places in the two entries: 0, 5,
    // 10, 15, 20, 25 in the first and 2, 7, 12, 17, 22, 27 in the second. Together they touch
    // name, address, size and checksum.
    for (size_t t = 157; t < headerSize; t += 5)
        offsets.push_back(t);
    offsets.push_back(headerSize);      // first body byte
    offsets.push_back(good.size() - 1); // last body byte
    for (size_t at : offsets) {
        std::vector<uint8_t> bad = good;
        // Flipping the lowest bit moves the byte by exactly one, so a byte sum over it has to
        // change.
        bad[at] ^= 0x01;
        Verdict v = Check(bad);
        // Either step may refuse: a changed size can already fail the read, while a changed name
        // shows up only in the checksum.
        EXPECT_FALSE(v.read && v.verified) << "byte " << at;
    }
    // The checksum field's own bytes and the magic are outside the sum.
    std::vector<uint8_t> bad = good;
    // Here the sum stays the same and the stored value moves, which must be noticed just as well.
    bad[4] ^= 0x80;
    EXPECT_FALSE(Check(bad).verified);
}

// The one-pass reader sums bodies piece by piece as it reads them: whatever the body
// sizes against the piece size, and whichever check fails first, it gives the verdict
// of ReadPackage followed by VerifyChecksums, and the bodies it keeps are the file's.
struct OnePassCase {
    const char* what;
    uint32_t size;  // of the first of two sections; the second holds 5 bytes
    int change;     // a body byte changed without its checksum: its offset in the
                    // first body (-1: none; size: the second body's first byte)
    bool cut;       // the file ends one byte before the end of the last body
    bool badHeader; // the header checksum is wrong as well
    // The section index is 0 when the package passes or the header checksum is at fault.
    PackageFailure expected;
};

TEST_F(PackageFile, OnePassReadGivesTheTwoStepVerdictAtEveryPieceBoundary) {
    // Body sizes of P - 1, P, P + 1 and 2 * P + 3 end just before, on and just behind a piece
    // boundary, where a piecewise sum could drop or repeat a byte.
    constexpr uint32_t P = PACKAGE_READ_PIECE;
    using C = PackageCheck;
    // The last two rows fix the precedence. A body that is too short wins over a wrong sum in an
    // earlier section, although a single pass meets the wrong sum first and so has to hold it
    // back. A wrong header checksum wins over a wrong body.
    const OnePassCase cases[] = {
        {"empty first body", 0, -1, false, false, {C::Passed, 0}},
        {"one byte", 1, -1, false, false, {C::Passed, 0}},
        {"one byte changed", 1, 0, false, false, {C::SectionChecksum, 0}},
        {"a piece less one", P - 1, -1, false, false, {C::Passed, 0}},
        {"a piece less one, last byte changed",
         P - 1,
         int(P - 2),
         false,
         false,
         {C::SectionChecksum, 0}},
        {"one piece", P, -1, false, false, {C::Passed, 0}},
        {"one piece, last byte changed", P, int(P - 1), false, false, {C::SectionChecksum, 0}},
        {"a piece and one byte", P + 1, -1, false, false, {C::Passed, 0}},
        {"a piece and one byte, that byte changed",
         P + 1,
         int(P),
         false,
         false,
         {C::SectionChecksum, 0}},
        {"two pieces and a tail, first byte changed",
         2 * P + 3,
         0,
         false,
         false,
         {C::SectionChecksum, 0}},
        {"two pieces and a tail, tail changed",
         2 * P + 3,
         int(2 * P + 2),
         false,
         false,
         {C::SectionChecksum, 0}},
        {"second body changed behind a long first",
         2 * P + 3,
         int(2 * P + 3),
         false,
         false,
         {C::SectionChecksum, 1}},
        {"a changed first body and a short last one", P + 1, 5, true, false, {C::BodyTooShort, 1}},
        {"a wrong header checksum and a changed body",
         P + 1,
         5,
         false,
         true,
         {C::HeaderChecksum, 0}},
    };
    for (const OnePassCase& c : cases) {
        // Seeded with the size, so a row gets the same bytes on every run.
        std::mt19937 rng(c.size);
        PackageSection first{"Upgrade.A", 0x10000, std::vector<uint8_t>(c.size)};
        for (uint8_t& b : first.body)
            b = static_cast<uint8_t>(rng());
        // Only the first name starts with "Upgrade.", so the two sections belong to different
        // regions and cannot collide, however long the first body is.
        PackageSection second{"B", 0x400000, {9, 8, 7, 6, 5}};
        std::vector<uint8_t> bytes = BuildPackage(SamplePackage({first, second}));
        const size_t bodies = HeaderSizeFor(2);
        // Counted from the start of the first body, so an offset equal to its size hits the first
        // byte of the second.
        if (c.change >= 0)
            bytes[bodies + size_t(c.change)] ^= 0x10;
        // Byte 20 is summed but is no structural field, so the file still reads and only the
        // header checksum fails.
        if (c.badHeader)
            bytes[20] ^= 0x01;
        if (c.cut)
            bytes.pop_back();
        WriteFile(dir / "p.qvf", bytes);
        const std::u16string path = ProgramPath(dir / "p.qvf");

        PackageRecord twoStep{};
        PackageFailure twoStepFailure;
        // Verification is skipped after a refused read, which leaves the failure recorded by the
        // read in place as the reference.
        bool twoStepAccepted = ReadPackageChecked(path.c_str(), &twoStep, &twoStepFailure) &&
                               VerifyChecksumsChecked(twoStep, &twoStepFailure);
        FreeBodies(&twoStep);

        PackageRecord r{};
        // Preset to a verdict no row expects, so that a success must also write both fields.
        PackageFailure failure{C::CannotOpen, 99};
        bool accepted = ReadAndVerifyPackage(path.c_str(), &r, &failure);
        EXPECT_EQ(accepted, c.expected.check == C::Passed) << c.what;
        EXPECT_EQ(failure.check, c.expected.check) << c.what;
        EXPECT_EQ(failure.section, c.expected.section) << c.what;
        EXPECT_EQ(accepted, twoStepAccepted) << c.what;
        EXPECT_EQ(failure.check, twoStepFailure.check) << c.what;
        EXPECT_EQ(failure.section, twoStepFailure.section) << c.what;
        // Kept after an accepted read or a checksum mismatch, as the two steps keep
        // them; the bytes are the file's.
        bool kept =
            accepted || failure.check == C::HeaderChecksum || failure.check == C::SectionChecksum;
        for (int i = 0; i < 2; ++i) {
            const uint32_t size = i == 0 ? c.size : 5;
            // An empty body counts as kept too: its pointer must not be null even though its size
            // is 0.
            ASSERT_EQ(r.Bodies[i] != nullptr, kept) << c.what << ", body " << i;
            if (r.Bodies[i] != nullptr) {
                const size_t at = bodies + (i == 0 ? 0 : c.size);
                // Compared with the bytes as written to disk, so a deliberately changed byte must
                // appear in the kept body.
                EXPECT_EQ(std::memcmp(r.Bodies[i], bytes.data() + at, size), 0)
                    << c.what << ", body " << i;
            }
        }
        FreeBodies(&r);
    }
}

TEST(ByteSum, MatchesAPlainSumAtEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(1000);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(rng());
    // Seventeen start offsets cover each alignment up to 16, and because 7 is odd the lengths run
    // through every remainder of 8 or 16. A sum that takes several bytes at once is thereby tested
    // with all its leading and trailing leftovers. Length 0 is included and must give 0.
    for (size_t start = 0; start < 17; ++start)
        for (size_t len = 0; len + start <= 300; len += 7)
            EXPECT_EQ(ByteSum(data.data() + start, len),
                      std::accumulate(data.begin() + start, data.begin() + start + len, 0u))
                << start << "+" << len;
}

TEST(ByteSum, WrapsModulo2To32) {
    // 17 MiB of 0xFF sums to 4,546,625,280, which wraps once.
    std::vector<uint8_t> ones(17u << 20, 0xFF);
    EXPECT_EQ(ByteSum(ones.data(), ones.size()),
              static_cast<uint32_t>(uint64_t{0xFF} * ones.size()));
}

struct NameCase {
    // The 17th byte only holds the literal's own NUL, which C++ requires room for.
    const char name[17]; // up to 16 bytes, no NUL needed
    bool upgrade;
    bool clr;
};

TEST(SectionNames, RegionAndClrRules) {
    // The upgrade region needs the exact prefix "Upgrade." with its dot and case. The CLR mark may
    // stand anywhere before the first NUL, as "Upgrade.CLR" or as "Factory.CLR." with a closing
    // dot, which is why "Factory.CLR" alone does not count.
    const NameCase cases[] = {
        {"Upgrade.X", true, false},
        {"Upgrade.CLR", true, true},
        {"Factory.CLR.A", false, true},
        {"upgrade.A", false, false},
        {"Upgrade", false, false},
        {"Upgrade.", true, false},
        {"Factory.CLR", false, false},
        {"XXUpgrade.CLR", false, true},
        {"Upgrade.ABCDEFGH", true, false}, // fills all 16 bytes
        {"", false, false},
        {"A\0Upgrade.CLR", false, false}, // nothing counts behind the NUL
    };
    for (const NameCase& c : cases) {
        SectionEntry e{};
        // Copies all 16 bytes, because a string copy would stop at the embedded NUL and lose the
        // text behind it that the last row depends on.
        std::memcpy(e.Name, c.name, 16);
        EXPECT_EQ(IsUpgradeSection(e), c.upgrade) << c.name;
        EXPECT_EQ(IsClrSection(e), c.clr) << c.name;
        // Flag 0 selects the upgrade sections and flag 1 all others, so a section belongs to
        // exactly one region, even with an empty name.
        EXPECT_EQ(IsSelectedSection(e, 0), c.upgrade) << c.name;
        EXPECT_EQ(IsSelectedSection(e, 1), !c.upgrade) << c.name;
    }
}

TEST(SectionNames, AFullNameIsNeverReadPastItsSixteenBytes) {
    // "Upgrade.CLR" would only be found by reading into the address field.
    SectionEntry e{};
    std::memcpy(e.Name, "ABCDEFGHUpgrade.", 16);
    // The address follows the name directly, so these bytes would complete "Upgrade.CLR" for a
    // search that ran on past the field.
    std::memcpy(&e.FlashAddress, "CLR", 3);
    EXPECT_FALSE(IsClrSection(e));
    // The same trap for the other mark: the name ends in "Factory.C" and the address bytes would
    // supply "LR.".
    std::memcpy(e.Name, "ABCDEFGFactory.C", 16);
    std::memcpy(&e.FlashAddress, "LR.", 3);
    EXPECT_FALSE(IsClrSection(e));
}

TEST(RegionChoice, UpgradeRegionOnlyForAnEqualCodeOtherThanOne) {
    // The package's region code comes first, the device's second. Equal codes select the upgrade
    // region except for 1, and any difference, including a device code of 0, leads to the factory
    // region.
    EXPECT_TRUE(UsesUpgradeRegion(2, 2));
    EXPECT_FALSE(UsesUpgradeRegion(1, 1));
    EXPECT_FALSE(UsesUpgradeRegion(2, 0));
    EXPECT_FALSE(UsesUpgradeRegion(2, 3));
}
