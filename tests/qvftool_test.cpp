// The package tool's commands, driven in-process over packages built in code.
#include "package/manifest.h"
#include "package/package_format.h"
#include "package/package_writer.h"
#include "support/package_fixtures.h"
#include "support/test_files.h"
#include "tools/qvftool/qvftool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using qvtest::PutU16;
using qvtest::PutU32;
using qvtest::Resum;
using qvtest::SamplePackage;
using qvtest::TempDir;
using qvtest::WorkedExample;
using qvtest::WriteFile;

namespace {

// The bodies sum to 6 and 9. The file ends with the second body, so its last byte is the 5, which
// callers cut off or change through the vector's back.
std::vector<uint8_t> TwoSections() {
    return BuildPackage(
        SamplePackage({{"Upgrade.A", 0x2000, {1, 2, 3}}, {"Factory.B", 0x3000, {4, 5}}}));
}

// Goes through std::u8string so that the bytes are read as UTF-8. A path made from a plain
// std::string would be read in the platform's narrow encoding, and non-ASCII test arguments could
// change on the way.
std::u16string Arg(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end())).u16string();
}
// Takes the path's own UTF-16 form without a narrow detour. A bare char literal converts equally
// well to both parameter types and would be ambiguous, so callers pass a std::string or a path.
std::u16string Arg(const fs::path& p) {
    return p.u16string();
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Calls Run, not Main, so the first element of args is the command and no program name goes in
// front. The two streams are kept apart because the tests check which one a text went to.
Result RunTool(const std::vector<std::u16string>& args) {
    std::ostringstream out, err;
    int status = qvftool::Run(args, out, err);
    return {status, out.str(), err.str()};
}

// The verdict of the program's own reader, for comparison with the tool's.
bool ProgramAccepts(const fs::path& file) {
    // Zeroed because FreeBodies gets the record even when ReadPackage failed. The && keeps
    // VerifyChecksums away from a record that was not read, and the bodies are freed only after
    // the checksums have been computed over them.
    PackageRecord record{};
    bool accepted = ReadPackage(file.u16string().c_str(), &record) && VerifyChecksums(record);
    FreeBodies(&record);
    return accepted;
}

// ---- check: the verdict for each kind of package ----

struct CheckCase {
    const char* what;
    // A function and not a byte vector, so that a package is built when its test runs and not when
    // the case list is set up.
    std::function<std::vector<uint8_t>()> bytes;
    const char* verdict; // the line's text after "FILE: "
};

class CheckVerdict : public ::testing::TestWithParam<CheckCase> {
protected:
    // GoogleTest makes a new fixture object for each test, so every case has its own folder and
    // the shared name p.qvf never meets a file left by another case.
    TempDir dir;
};

TEST_P(CheckVerdict, NamesTheFirstFailedCheck) {
    const CheckCase& c = GetParam();
    fs::path file = dir / "p.qvf";
    WriteFile(file, c.bytes());
    Result r = RunTool({u"check", Arg(file)});
    // The expected status and the expected answer of the program's reader both follow from the
    // first 8 characters of the verdict, the length of "accepted". A new case therefore needs only
    // its verdict text.
    bool accepted = std::strncmp(c.verdict, "accepted", 8) == 0;
    // The whole output is compared, so a second line or a further failed check behind the first
    // one would fail the test.
    EXPECT_EQ(r.out, file.string() + ": " + c.verdict + "\n");
    EXPECT_EQ(r.status, accepted ? qvftool::EXIT_OK : qvftool::EXIT_FAILED);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ProgramAccepts(file), accepted) << "the tool must agree with the program";
}

// `info` gives the same verdict as `check`: with the fields behind it when the header
// and table could be read, as `check`'s line alone when they could not.
TEST_P(CheckVerdict, InfoGivesTheSameVerdict) {
    const CheckCase& c = GetParam();
    fs::path file = dir / "p.qvf";
    WriteFile(file, c.bytes());
    PackageRecord record{};
    PackageFailure failure;
    // Whether the package could be read decides which of the two output forms is expected below.
    // Only that answer is needed, so the bodies are freed at once.
    bool read = ReadPackageChecked(file.u16string().c_str(), &record, &failure);
    FreeBodies(&record);
    bool accepted = std::strncmp(c.verdict, "accepted", 8) == 0;
    Result r = RunTool({u"info", Arg(file)});
    EXPECT_EQ(r.status, accepted ? qvftool::EXIT_OK : qvftool::EXIT_FAILED);
    EXPECT_EQ(r.err, "");
    if (!read) {
        EXPECT_EQ(r.out, file.string() + ": " + c.verdict + "\n");
        return;
    }
    // For an accepted package `check` adds the fields behind the word, while `info` shows the bare
    // word and lists the fields on lines of their own. A rejection has the same text in both.
    std::string verdict = accepted ? "accepted" : c.verdict;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The lines after the magic differ from case to case and are left to the info tests
    // below.
    EXPECT_EQ(r.out.rfind("file:             " + file.string() + "\nverdict:          " + verdict +
                              "\nmagic:            QVFH\n",
                          0),
              0u)
        << r.out;
}

// Section i has the letter 'a' + i as its name, the address i * 0x10000 and i bytes of value i.
// Section 0 is thus empty, and section 15 is "p" at 0xF0000 with fifteen bytes of 0x0F. The
// addresses lie 64 KiB apart and no body is longer than 15 bytes, so none overlap.
std::vector<PackageSection> Sixteen() {
    std::vector<PackageSection> s;
    for (int i = 0; i < 16; ++i)
        s.push_back({std::string(1, char('a' + i)), uint32_t(i) * 0x10000,
                     std::vector<uint8_t>(size_t(i), uint8_t(i))});
    return s;
}

// The cases patch bytes by offset. The fixed header is 157 bytes with the header checksum at 4,
// the header size at 10 and the section count in its last byte, 156. Each table entry takes 28
// bytes: the name, then the address at 16, the size at 20 and the checksum at 24. With one section
// the first body therefore starts at 157 + 28 = 185.
INSTANTIATE_TEST_SUITE_P(
    Packages, CheckVerdict,
    ::testing::Values(
        CheckCase{"worked example", WorkedExample,
                  "accepted product=0x0102 rev=A variant=0 version=1.5 region=2 sections=1"},
        CheckCase{"no sections", [] { return BuildPackage(SamplePackage({})); },
                  "accepted product=0x1234 rev=B variant=3 version=2.7 region=2 sections=0"},
        CheckCase{"sixteen sections", [] { return BuildPackage(SamplePackage(Sixteen())); },
                  "accepted product=0x1234 rev=B variant=3 version=2.7 region=2 sections=16"},
        CheckCase{"overlapping sections of one region",
                  [] {
                      // Upgrade.A covers 0x2000 to 0x2002 and Upgrade.C starts at 0x2002, so they
                      // share one byte. Factory.B also starts at 0x2000 but belongs to the other
                      // region, so the verdict names 0 and 2, not 0 and 1.
                      return BuildPackage(SamplePackage({{"Upgrade.A", 0x2000, {1, 2, 3}},
                                                         {"Factory.B", 0x2000, {4, 5}},
                                                         {"Upgrade.C", 0x2002, {6}}}));
                  },
                  "rejected (sections 0 and 2 overlap)"},
        CheckCase{"seventeen sections with a matching header size",
                  [] {
                      auto b = BuildPackage(SamplePackage({}));
                      // The count, the header size and the file length are all raised to fit
                      // seventeen entries, which leaves the limit itself as the reason. The header
                      // checksum is now stale, but the limit is reported before checksums are
                      // looked at.
                      b[156] = 17;
                      PutU16(b, 10, uint16_t(HeaderSizeFor(17)));
                      b.resize(HeaderSizeFor(17), 0);
                      return b;
                  },
                  "rejected (more than 16 sections)"},
        CheckCase{"seventeen sections with the header size of sixteen",
                  [] {
                      auto b = BuildPackage(SamplePackage(Sixteen()));
                      // The header size still fits sixteen entries, so two checks could fail here.
                      // The count limit is the one that must be named.
                      b[156] = 17;
                      return b;
                  },
                  "rejected (more than 16 sections)"},
        CheckCase{"header size one below",
                  [] {
                      auto b = WorkedExample();
                      // One section needs 157 + 28 = 185. The size must match exactly, so 184 here
                      // and 186 in the next case are both refused.
                      PutU16(b, 10, 184);
                      return b;
                  },
                  "rejected (header size does not match the section count)"},
        CheckCase{"header size one above",
                  [] {
                      auto b = WorkedExample();
                      PutU16(b, 10, 186);
                      return b;
                  },
                  "rejected (header size does not match the section count)"},
        CheckCase{"empty file", [] { return std::vector<uint8_t>{}; },
                  "rejected (header too short)"},
        CheckCase{"header one byte short",
                  [] {
                      auto b = WorkedExample();
                      // Drops the last byte of the fixed header, which is the section count.
                      b.resize(156);
                      return b;
                  },
                  "rejected (header too short)"},
        CheckCase{"table one byte short",
                  [] {
                      auto b = WorkedExample();
                      // The fixed header is complete, but the table should end at 185, so its
                      // single entry lacks the last byte.
                      b.resize(184);
                      return b;
                  },
                  "rejected (section table too short)"},
        CheckCase{"body one byte short",
                  [] {
                      auto b = WorkedExample();
                      // Leaves 3 of the 4 body bytes. The table is whole, so the verdict can name
                      // the section.
                      b.pop_back();
                      return b;
                  },
                  "rejected (section 0 body too short)"},
        CheckCase{"second body one byte short",
                  [] {
                      auto b = TwoSections();
                      // The first body is still complete, so the verdict must name section 1 and
                      // not merely the first section.
                      b.pop_back();
                      return b;
                  },
                  "rejected (section 1 body too short)"},
        CheckCase{"a size far beyond the file",
                  [] {
                      auto b = WorkedExample();
                      // Sets the size in the first table entry. Added to the body's start at 185
                      // in 32 bits, 0xFFFFFFF0 would wrap to 169, which is less than the file's
                      // 189 bytes and would look as if the body fitted.
                      PutU32(b, 157 + 20, 0xFFFFFFF0u);
                      // The table counts towards the header checksum, so the checksum is brought
                      // up to date and the size stays the only thing wrong.
                      Resum(b);
                      return b;
                  },
                  "rejected (section 0 body too short)"},
        CheckCase{"extra bytes behind the last body",
                  [] {
                      auto b = WorkedExample();
                      // Neither checksum covers bytes behind the last body, and the file may be
                      // longer than its sections need, so nothing has to be summed again.
                      b.insert(b.end(), {9, 9, 9});
                      return b;
                  },
                  "accepted product=0x0102 rev=A variant=0 version=1.5 region=2 sections=1"},
        CheckCase{"magic changed",
                  [] {
                      auto b = WorkedExample();
                      // The magic is compared with its case: "qVFH" is not "QVFH".
                      b[0] = 'q';
                      return b;
                  },
                  "rejected (bad magic)"},
        CheckCase{"a foreign file", [] { return std::vector<uint8_t>(4096, 'x'); },
                  "rejected (bad magic)"},
        CheckCase{"a reserved byte changed",
                  [] {
                      auto b = WorkedExample();
                      // No field shows this byte, yet the header checksum covers it. The change
                      // raises the sum by one.
                      b[100] = 0x01;
                      return b;
                  },
                  "rejected (header checksum)"},
        CheckCase{"the firmware version changed",
                  [] {
                      auto b = WorkedExample();
                      b[18] = 0x02;
                      return b;
                  },
                  "rejected (header checksum)"},
        CheckCase{"a table byte changed",
                  [] {
                      auto b = WorkedExample();
                      // The header checksum covers the table as well as the fixed part, so a
                      // changed address is reported as a header fault although it belongs to a
                      // section.
                      b[157 + 16] ^= 0x01; // the flash address
                      return b;
                  },
                  "rejected (header checksum)"},
        CheckCase{"the header checksum changed",
                  [] {
                      auto b = WorkedExample();
                      // Here the stored checksum is damaged and not the bytes it was computed
                      // from. A mismatch from either side gives the same verdict.
                      b[4] ^= 0x80;
                      return b;
                  },
                  "rejected (header checksum)"},
        CheckCase{"a body byte changed",
                  [] {
                      auto b = WorkedExample();
                      // Offset 186 is the second body byte, as the bodies start at 185. It goes
                      // from 0x02 to 0x12 and the sum from 0x105 to 0x115. The header checksum
                      // does not cover bodies, so the section is named.
                      b[186] ^= 0x10;
                      return b;
                  },
                  "rejected (section 0 checksum)"},
        CheckCase{"a byte of the second body changed",
                  [] {
                      auto b = TwoSections();
                      // Section 0 still matches its checksum, so the check has to go on to section
                      // 1 to find the fault.
                      b.back() ^= 0x01;
                      return b;
                  },
                  "rejected (section 1 checksum)"},
        CheckCase{"size 0 with checksum 0",
                  [] {
                      // The sum over no bytes is 0, so an empty section with a stored 0 is valid.
                      return BuildPackage(SamplePackage({{"Empty", 0x1000, {}}}));
                  },
                  "accepted product=0x1234 rev=B variant=3 version=2.7 region=2 sections=1"},
        CheckCase{"size 0 with checksum 1",
                  [] {
                      auto b = BuildPackage(SamplePackage({{"Empty", 0x1000, {}}}));
                      // Overwrites the checksum field of the first table entry. Without the new
                      // header sum that follows, the verdict would be the header checksum instead.
                      PutU32(b, 157 + 24, 1);
                      Resum(b); // only the section's checksum is wrong
                      return b;
                  },
                  "rejected (section 0 checksum)"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
        // GoogleTest allows only letters, digits and underscores in a test name, so the blanks of
        // the description are replaced. Two descriptions that differ only in such characters would
        // give the same name, which it refuses.
        std::string n = info.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

class Tool : public ::testing::Test {
protected:
    // Returns the full path, which the tests need twice: as the argument and as the name expected
    // at the start of the output.
    fs::path Package(const std::string& name, const std::vector<uint8_t>& bytes) {
        WriteFile(dir / name, bytes);
        return dir / name;
    }
    TempDir dir;
};

TEST_F(Tool, CheckRejectsAMissingFileAndAFolder) {
    // The folder has the extension of a package, so its name does not give it away. It has to fail
    // when it is opened.
    fs::create_directory(dir / "folder.qvf");
    // A file that cannot be opened gets its verdict on the normal output, like any other
    // rejection, and does not stop the files after it.
    Result r = RunTool({u"check", Arg(dir / "absent.qvf"), Arg(dir / "folder.qvf")});
    EXPECT_EQ(r.out, (dir / "absent.qvf").string() + ": rejected (cannot open)\n" +
                         (dir / "folder.qvf").string() + ": rejected (cannot open)\n");
    EXPECT_EQ(r.status, qvftool::EXIT_FAILED);
}

TEST_F(Tool, CheckGivesOneLinePerFileInOrderAndFailsIfAnyIsRejected) {
    fs::path good = Package("good.qvf", WorkedExample());
    auto badBytes = WorkedExample();
    // Turns the last letter of the magic "QVFH" into an X.
    badBytes[3] = 'X';
    fs::path bad = Package("bad.qvf", badBytes);
    fs::path other = Package("other.qvf", TwoSections());

    Result all = RunTool({u"check", Arg(good), Arg(other)});
    EXPECT_EQ(all.status, qvftool::EXIT_OK);
    EXPECT_EQ(all.out,
              good.string() +
                  ": accepted product=0x0102 rev=A variant=0 version=1.5 region=2 sections=1\n" +
                  other.string() +
                  ": accepted product=0x1234 rev=B variant=3 version=2.7 region=2 sections=2\n");

    // The bad package stands in the middle. The file after it must still get its line, and its
    // acceptance must not cover up the failure in the exit status.
    Result mixed = RunTool({u"check", Arg(good), Arg(bad), Arg(other)});
    EXPECT_EQ(mixed.status, qvftool::EXIT_FAILED);
    std::istringstream lines(mixed.out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line))
        got.push_back(line);
    // An assertion and not an expectation, because the lines below index the vector.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].rfind(good.string() + ": accepted ", 0), 0u) << got[0];
    EXPECT_EQ(got[1], bad.string() + ": rejected (bad magic)");
    EXPECT_EQ(got[2].rfind(other.string() + ": accepted ", 0), 0u) << got[2];
}

TEST_F(Tool, APackageCutShortAnywhereNamesThePartItEndsIn) {
    // Bodies of 5, 0 and 3 bytes: the empty one is complete wherever the file ends.
    const std::vector<uint8_t> full =
        BuildPackage(SamplePackage({{"Upgrade.A", 0x2000, {1, 2, 3, 4, 5}},
                                    {"Factory.Empty", 0x3000, {}},
                                    {"Factory.C", 0x4000, {6, 7, 8}}}));
    // The table ends at 157 + 3 * 28 = 241, and the 8 body bytes bring the file to 249.
    const size_t table = HeaderSizeFor(3);
    ASSERT_EQ(full.size(), table + 8);
    // A part's end is the first file length at which that part is complete. Every shorter length
    // that already holds the earlier parts must give its verdict.
    struct Part {
        size_t end;
        const char* verdict;
    };
    // Ordered by end, which the search below relies on. Section 1 has no entry: it is empty, so
    // once section 0 is complete at 246 bytes the next thing missing is in section 2.
    const Part parts[] = {{PACKAGE_HEADER_SIZE, "header too short"},
                          {table, "section table too short"},
                          {table + 5, "section 0 body too short"},
                          {table + 8, "section 2 body too short"}};
    fs::path file = dir / "cut.qvf";
    for (size_t length = 0; length < full.size(); ++length) {
        const Part* part = parts;
        // Stops at the first part that is not complete. A length of 246 passes the ends 157, 241
        // and 246 and stays at section 2. It cannot run off the array, because the last end equals
        // the full size, as asserted above, and length stays below that.
        while (length >= part->end)
            ++part;
        WriteFile(file, std::vector<uint8_t>(full.begin(), full.begin() + length));
        Result r = RunTool({u"check", Arg(file)});
        EXPECT_EQ(r.out, file.string() + ": rejected (" + part->verdict + ")\n") << length;
        EXPECT_EQ(r.status, qvftool::EXIT_FAILED) << length;
        EXPECT_FALSE(ProgramAccepts(file)) << length;
    }
    // The uncut file is accepted, so the rejections above came from the cutting alone.
    WriteFile(file, full);
    EXPECT_EQ(RunTool({u"check", Arg(file)}).status, qvftool::EXIT_OK);
    EXPECT_TRUE(ProgramAccepts(file));
}

TEST_F(Tool, RevisionsThatAreNotLettersShowAsNumbers) {
    PackageContents s = SamplePackage({});
    // A zero revision has no character to print, so it is shown in hexadecimal. The blanks around
    // the expected text make sure that it is the whole field.
    s.hardwareRev = 0;
    fs::path file = Package("p.qvf", BuildPackage(s));
    Result r = RunTool({u"check", Arg(file)});
    EXPECT_NE(r.out.find(" rev=0x00 "), std::string::npos) << r.out;
}

// ---- usage ----

struct UsageCase {
    std::vector<std::u16string> args;
    int status;
    // Only a part is compared, since a message may carry more text around it.
    const char* err; // a part of the message
};

TEST(ToolUsage, WrongCommandLinesAreUsageErrors) {
    const UsageCase cases[] = {
        {{}, qvftool::EXIT_USAGE, "usage: qvftool check FILE..."},
        {{u"verify", u"x.qvf"}, qvftool::EXIT_USAGE, "unknown command 'verify'"},
        {{u"check"}, qvftool::EXIT_USAGE, "check: no package file given"},
        {{u"info"}, qvftool::EXIT_USAGE, "info: give exactly one package file"},
        {{u"info", u"a.qvf", u"b.qvf"}, qvftool::EXIT_USAGE, "info: give exactly one package file"},
        {{u"build"}, qvftool::EXIT_USAGE, "build: missing -o OUT"},
    };
    // A usage error reports on the error stream and leaves the normal output empty, so a caller
    // that redirects the output gets no half result.
    for (const UsageCase& c : cases) {
        Result r = RunTool(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.err;
    }
}

TEST(ToolUsage, HelpPrintsTheUsageAndSucceeds) {
    Result r = RunTool({u"help"});
    EXPECT_EQ(r.status, qvftool::EXIT_OK);
    // Help that was asked for is a result, so it goes to the normal output with a success status.
    // The same kind of text after a wrong command line goes to the error stream.
    EXPECT_EQ(r.out, qvftool::USAGE);
    EXPECT_EQ(r.err, "");
}

// ---- info ----

TEST_F(Tool, InfoShowsTheWorkedExample) {
    fs::path file = Package("example.qvf", WorkedExample());
    Result r = RunTool({u"info", Arg(file)});
    EXPECT_EQ(r.status, qvftool::EXIT_OK);
    EXPECT_EQ(r.err, "");
    // The whole text is compared, column widths included. The header size is 157 + 28 = 185, and
    // the section checksum is 1 + 2 + 3 + 0xFF = 0x105.
    EXPECT_EQ(r.out,
              "file:             " + file.string() +
                  "\n"
                  "verdict:          accepted\n"
                  "magic:            QVFH\n"
                  "header checksum:  0x0000045F\n"
                  "region code:      2\n"
                  "header size:      185\n"
                  "product id:       0x0102\n"
                  "hardware rev:     A\n"
                  "hardware variant: 0\n"
                  "firmware version: 1.5\n"
                  "sections:         1\n"
                  "  #  name              address     size        checksum    region   CLR\n"
                  "  0  Upgrade.X         0x00010000  4           0x00000105  upgrade  no\n");
}

TEST_F(Tool, InfoShowsEachSectionsRegionAndClrKind) {
    // The names probe how region and CLR are told from the text. "upgrade.A" in lower case is
    // shown as factory, so the prefix is compared with its case. "Upgrade.ABCDEFGH" fills all 16
    // name bytes and must not run into the next field. Its single byte lies at the highest 32-bit
    // address.
    PackageContents s = SamplePackage({{"Upgrade.CLR", 0x1000, {1}},
                                       {"Factory.CLR.A", 0x2000, {2, 2}},
                                       {"upgrade.A", 0x3000, {}},
                                       {"Upgrade.ABCDEFGH", 0xFFFFFFFF, {0xFF}}});
    // Region code 1 is shown with a word behind it, while the 2 of the worked example stands
    // alone.
    s.regionCode = 1;
    fs::path file = Package("p.qvf", BuildPackage(s));
    Result r = RunTool({u"info", Arg(file)});
    EXPECT_EQ(r.status, qvftool::EXIT_OK);
    EXPECT_NE(r.out.find("region code:      1 (factory)\n"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("\n  0  Upgrade.CLR       0x00001000  1           0x00000001  upgrade  yes\n"
                   "  1  Factory.CLR.A     0x00002000  2           0x00000004  factory  yes\n"
                   "  2  upgrade.A         0x00003000  0           0x00000000  factory  no\n"
                   "  3  Upgrade.ABCDEFGH  0xFFFFFFFF  1           0x000000FF  upgrade  no\n"),
        std::string::npos)
        << r.out;
}

TEST_F(Tool, InfoShowsAPackageWithABadChecksumAndWhatItsBytesSumTo) {
    auto b = TwoSections();
    b.back() ^= 0x01; // the second body's last byte: 5 becomes 4, the sum 9 becomes 8
    fs::path file = Package("p.qvf", b);
    Result r = RunTool({u"info", Arg(file)});
    EXPECT_EQ(r.status, qvftool::EXIT_FAILED);
    EXPECT_NE(r.out.find("verdict:          rejected (section 1 checksum)\n"), std::string::npos)
        << r.out;
    // The size and checksum columns show what the table stores. The sum that the bytes really give
    // is added in brackets, here on the line of the section that does not match.
    EXPECT_NE(r.out.find("  1  Factory.B         0x00003000  2           0x00000009  factory  no"
                         "  (body sums to 0x00000008)\n"),
              std::string::npos)
        << r.out;

    auto h = WorkedExample();
    // The byte was 0, so the header's sum rises by exactly one, from 0x45F to 0x460, while the
    // stored value stays as it was.
    h[100] = 0x01;
    file = Package("h.qvf", h);
    r = RunTool({u"info", Arg(file)});
    EXPECT_EQ(r.status, qvftool::EXIT_FAILED);
    EXPECT_NE(r.out.find("verdict:          rejected (header checksum)\n"), std::string::npos);
    EXPECT_NE(r.out.find("header checksum:  0x0000045F (bytes sum to 0x00000460)\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Tool, InfoOnAnUnreadablePackageGivesTheVerdictOnly) {
    auto b = WorkedExample();
    // 170 bytes hold the 157 of the fixed header but only 13 of the 28 of the table entry, so
    // there are no sections to list.
    b.resize(170);
    fs::path file = Package("p.qvf", b);
    Result r = RunTool({u"info", Arg(file)});
    EXPECT_EQ(r.status, qvftool::EXIT_FAILED);
    EXPECT_EQ(r.out, file.string() + ": rejected (section table too short)\n");

    r = RunTool({u"info", Arg(dir / "absent.qvf")});
    EXPECT_EQ(r.status, qvftool::EXIT_FAILED);
    EXPECT_EQ(r.out, (dir / "absent.qvf").string() + ": rejected (cannot open)\n");
}

// ---- build ----

class Build : public Tool {
protected:
    // Writes the raw bytes of a section. The build command puts the header and the table in front
    // of them.
    fs::path Body(const std::string& name, const std::vector<uint8_t>& bytes) {
        WriteFile(dir / name, bytes);
        return dir / name;
    }
};

TEST_F(Build, ReproducesTheWorkedExampleByteForByte) {
    fs::path body = Body("x.bin", {0x01, 0x02, 0x03, 0xFF});
    fs::path out = dir / "example.qvf";
    Result r = RunTool({u"build", u"-o", Arg(out), u"--product", u"0x0102", u"--rev", u"A",
                        u"--variant", u"0", u"--version", u"1.5", u"--region", u"2", u"--section",
                        u"Upgrade.X", u"0x10000", Arg(body)});
    EXPECT_EQ(r.status, qvftool::EXIT_OK) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, out.string() + ": written (189 bytes, 1 section)\n");
    // The tool gets the same values as the example and must produce the same bytes, both checksums
    // included. The 189 bytes reported are 185 of header and table plus 4 of body.
    EXPECT_EQ(qvtest::ReadFileBytes(out), WorkedExample());
}

TEST_F(Build, WritesSectionsInTheOrderGivenAndCheckAcceptsTheResult) {
    // 70000 bytes do not fit in 16 bits, so a size cut to 16 bits would show. The pattern runs 3,
    // 10, 17 and so on, and repeats only after 256 bytes, so shifted or lost bytes would show as
    // well.
    std::vector<uint8_t> big(70000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7 + 3);
    fs::path a = Body("a.bin", big);
    fs::path b = Body("b.bin", {9, 8, 7});
    fs::path empty = Body("empty.bin", {});
    fs::path out = dir / "p.qvf";
    // Options in any order; decimal and hexadecimal, upper and lower case.
    Result r =
        RunTool({u"build",     u"--section",  u"Factory.CLR.A", u"4096",      Arg(a), u"--version",
                 u"0x10.0X0a", u"-o",         Arg(out),         u"--region",  u"1",   u"--section",
                 u"Upgrade.B", u"0xfffff000", Arg(b),           u"--rev",     u"C",   u"--product",
                 u"4660",      u"--variant",  u"0xff",          u"--section", u"E",   u"0",
                 Arg(empty)});
    // Asserted because everything below reads the file that this run wrote.
    ASSERT_EQ(r.status, qvftool::EXIT_OK) << r.err;

    // The same package described directly. Decimal 4660 is 0x1234, and the version "0x10.0X0a" is
    // 16.10, since each side of the dot may have its own base. The sections stand in the order of
    // the command line, not by address.
    PackageContents expected;
    expected.productId = 4660;
    expected.hardwareRev = 'C';
    expected.hardwareVariant = 0xFF;
    expected.firmwareMajor = 16;
    expected.firmwareMinor = 10;
    expected.regionCode = 1;
    expected.sections = {
        {"Factory.CLR.A", 4096, big}, {"Upgrade.B", 0xFFFFF000, {9, 8, 7}}, {"E", 0, {}}};
    // Compares with what the package writer makes of the same contents, so the option order must
    // leave no trace in the file.
    EXPECT_EQ(qvtest::ReadFileBytes(out), BuildPackage(expected));

    Result c = RunTool({u"check", Arg(out)});
    EXPECT_EQ(c.status, qvftool::EXIT_OK);
    EXPECT_EQ(
        c.out,
        out.string() +
            ": accepted product=0x1234 rev=C variant=255 version=16.10 region=1 sections=3\n");
    EXPECT_TRUE(ProgramAccepts(out));
}

TEST_F(Build, TakesTheLargestValuesEachFieldHolds) {
    fs::path body = Body("b.bin", {1});
    fs::path out = dir / "p.qvf";
    // Each value is the highest its field accepts: 16 bits for product, region and both version
    // parts, 8 bits for the variant, and '~' as the last printable ASCII character. The error
    // cases further down go one step beyond several of these.
    std::vector<std::u16string> args = {
        u"build",     u"-o",  Arg(out),     u"--product",   u"0xFFFF",   u"--rev", u"~",
        u"--variant", u"255", u"--version", u"65535.65535", u"--region", u"65535"};
    // One byte each, the last at the last address: sections of one region may not overlap.
    for (int i = 0; i < 16; ++i) {
        // "Upgrade.Section" is 15 bytes long, and the letter brings it to the full 16.
        std::string name = "Upgrade.Section" + std::string(1, char('A' + i)); // 16 bytes
        // Gives 0xFFFFFFF0 up to 0xFFFFFFFF. The end of the last section is 0x100000000, one more
        // than 32 bits hold, and must not be taken for address 0.
        std::string address = "0xFFFFFFF" + std::string(1, "0123456789ABCDEF"[i]);
        args.insert(args.end(), {u"--section", Arg(name), Arg(address), Arg(body)});
    }
    Result r = RunTool(args);
    ASSERT_EQ(r.status, qvftool::EXIT_OK) << r.err;
    Result c = RunTool({u"check", Arg(out)});
    EXPECT_EQ(c.out, out.string() +
                         ": accepted product=0xFFFF rev=~ variant=255 version=65535.65535 "
                         "region=65535 sections=16\n");
    EXPECT_EQ(c.status, qvftool::EXIT_OK);
}

TEST_F(Build, ReplacesAnExistingFile) {
    fs::path body = Body("b.bin", {5});
    // The old file is far longer than the new one. If it were overwritten in place without being
    // shortened, its tail would remain.
    fs::path out = Body("p.qvf", std::vector<uint8_t>(5000, 0xEE));
    Result r =
        RunTool({u"build", u"-o", Arg(out), u"--product", u"1", u"--rev", u"A", u"--variant", u"0",
                 u"--version", u"1.0", u"--region", u"0", u"--section", u"S", u"0", Arg(body)});
    ASSERT_EQ(r.status, qvftool::EXIT_OK) << r.err;
    // 185 bytes of header and table and 1 of body make 186, so nothing of the 5000 old bytes is
    // left.
    EXPECT_EQ(fs::file_size(out), HeaderSizeFor(1) + 1);
    EXPECT_TRUE(ProgramAccepts(out));
}

// One bad argument at a time, in an otherwise valid command line. "{OUT}" stands for
// the output path, "{BODY}" for a readable body file, "{DIR}" for the scratch folder.
struct BuildErrorCase {
    // Also serves as the test's name as it stands, so it may hold only letters, digits and
    // underscores.
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err; // a part of the message
};

// Strict pairs of option and value, which With and Without rely on when they step by two. There is
// no section among them, because a package may have none and the section cases add their own.
const std::vector<std::string> kValid = {"-o",        "{OUT}", "--product", "1",   "--rev",    "A",
                                         "--variant", "0",     "--version", "1.0", "--region", "2"};

// Replaces the value in a copy of the valid line. An option that is not in the list changes
// nothing, so a misspelt one would leave the line valid and make its case fail.
std::vector<std::string> With(const std::string& option, const std::string& value) {
    std::vector<std::string> args = kValid;
    for (size_t i = 0; i + 1 < args.size(); i += 2)
        if (args[i] == option)
            args[i + 1] = value;
    return args;
}

// Leaves out the option together with its value. Dropping only the option would leave a stray
// value and lead to a different message.
std::vector<std::string> Without(const std::string& option) {
    std::vector<std::string> args;
    for (size_t i = 0; i + 1 < kValid.size(); i += 2)
        if (kValid[i] != option) {
            args.push_back(kValid[i]);
            args.push_back(kValid[i + 1]);
        }
    return args;
}

// Works on its own copy, so the valid line is never changed. The additions go to the end, which
// lets a case stop in the middle of an option's values.
std::vector<std::string> Plus(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// One section more than a package holds, named "0" to "16". All of them give address 0, yet the
// message expected is the one about the number of sections.
std::vector<std::string> SeventeenSections() {
    std::vector<std::string> args = kValid;
    for (int i = 0; i < 17; ++i)
        args = Plus(args, {"--section", std::to_string(i), "0", "{BODY}"});
    return args;
}

class BuildError : public ::testing::TestWithParam<BuildErrorCase> {
protected:
    TempDir dir;
};

TEST_P(BuildError, IsRefusedWithAMessageAndWritesNothing) {
    const BuildErrorCase& c = GetParam();
    // The body file and the folder are made for every case, so a case fails for its own bad
    // argument and not for want of a file.
    WriteFile(dir / "body.bin", {1, 2, 3});
    fs::create_directory(dir / "folder");
    fs::path out = dir / "out.qvf";
    std::vector<std::u16string> args = {u"build"};
    for (std::string a : c.args) {
        // The output and body marks must be the whole argument, while the folder mark is a prefix.
        // Its six characters "{DIR}/" are cut off with the slash, because joining a path with one
        // that starts with a slash would drop the scratch folder.
        if (a == "{OUT}")
            args.push_back(Arg(out));
        else if (a == "{BODY}")
            args.push_back(Arg(dir / "body.bin"));
        else if (a.rfind("{DIR}", 0) == 0)
            args.push_back(Arg(dir / a.substr(6)));
        else
            args.push_back(Arg(a));
    }
    Result r = RunTool(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The output must not be created before all arguments have been checked and the bodies read,
    // or a refused command would leave an empty or partial file behind.
    EXPECT_FALSE(fs::exists(out));
}

// Status 2 marks a command line that is wrong in itself, such as a bad number, a missing option or
// overlapping sections. Status 1 marks a file that cannot be read or written. In the overlap case
// Upgrade.A takes 3 bytes from 0x100 to 0x102, where Upgrade.C starts. Factory.B lies on the same
// bytes but in the other region, so it is not named.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BuildError,
    ::testing::Values(
        BuildErrorCase{"product_too_big", With("--product", "0x10000"), 2,
                       "--product '0x10000' is not a number from 0 to 0xFFFF"},
        BuildErrorCase{"product_65536", With("--product", "65536"), 2, "--product '65536'"},
        BuildErrorCase{"product_negative", With("--product", "-1"), 2, "--product '-1'"},
        BuildErrorCase{"product_not_a_number", With("--product", "12ab"), 2, "--product '12ab'"},
        BuildErrorCase{"product_empty", With("--product", ""), 2, "--product ''"},
        BuildErrorCase{"product_bare_0x", With("--product", "0x"), 2, "--product '0x'"},
        BuildErrorCase{"product_with_blank", With("--product", " 1"), 2, "--product ' 1'"},
        BuildErrorCase{"variant_too_big", With("--variant", "256"), 2,
                       "--variant '256' is not a number from 0 to 0xFF"},
        BuildErrorCase{"region_too_big", With("--region", "0x10000"), 2, "--region '0x10000'"},
        BuildErrorCase{"version_without_dot", With("--version", "1"), 2, "--version '1'"},
        BuildErrorCase{"version_major_too_big", With("--version", "65536.0"), 2,
                       "--version '65536.0'"},
        BuildErrorCase{"version_minor_too_big", With("--version", "1.0x10000"), 2,
                       "--version '1.0x10000'"},
        BuildErrorCase{"version_three_parts", With("--version", "1.2.3"), 2, "--version '1.2.3'"},
        BuildErrorCase{"version_missing_minor", With("--version", "1."), 2, "--version '1.'"},
        BuildErrorCase{"rev_two_letters", With("--rev", "AB"), 2,
                       "--rev 'AB' is not one printable ASCII character"},
        BuildErrorCase{"rev_empty", With("--rev", ""), 2, "--rev ''"},
        BuildErrorCase{"rev_not_ascii", With("--rev", "\xC3\x84"), 2, "--rev"},
        BuildErrorCase{"address_too_big", Plus(kValid, {"--section", "S", "0x100000000", "{BODY}"}),
                       2, "address '0x100000000' is not a number from 0 to 0xFFFFFFFF"},
        BuildErrorCase{"address_not_a_number", Plus(kValid, {"--section", "S", "here", "{BODY}"}),
                       2, "address 'here'"},
        BuildErrorCase{"name_17_bytes",
                       Plus(kValid, {"--section", "Upgrade.SeventeenB", "0", "{BODY}"}), 2,
                       "section name 'Upgrade.SeventeenB' is longer than 16 bytes"},
        BuildErrorCase{"name_empty", Plus(kValid, {"--section", "", "0", "{BODY}"}), 2,
                       "a section name is empty"},
        BuildErrorCase{"name_not_ascii", Plus(kValid, {"--section", "Caf\xC3\xA9", "0", "{BODY}"}),
                       2, "is not printable ASCII"},
        BuildErrorCase{"seventeen_sections", SeventeenSections(), 2, "more than 16 sections"},
        BuildErrorCase{"section_missing_body", Plus(kValid, {"--section", "S", "0"}), 2,
                       "--section needs NAME ADDRESS BODYFILE"},
        BuildErrorCase{"missing_output", Without("-o"), 2, "missing -o OUT"},
        BuildErrorCase{"missing_product", Without("--product"), 2, "missing --product ID"},
        BuildErrorCase{"missing_rev", Without("--rev"), 2, "missing --rev LETTER"},
        BuildErrorCase{"missing_variant", Without("--variant"), 2, "missing --variant N"},
        BuildErrorCase{"missing_version", Without("--version"), 2, "missing --version MAJOR.MINOR"},
        BuildErrorCase{"missing_region", Without("--region"), 2, "missing --region CODE"},
        BuildErrorCase{"option_without_value", Plus(Without("--region"), {"--region"}), 2,
                       "--region needs a value"},
        BuildErrorCase{"option_twice", Plus(kValid, {"--product", "2"}), 2,
                       "--product given twice"},
        BuildErrorCase{"unknown_option", Plus(kValid, {"--force"}), 2, "unknown option '--force'"},
        BuildErrorCase{"body_missing", Plus(kValid, {"--section", "S", "0", "{DIR}/absent.bin"}), 1,
                       "cannot read body file"},
        BuildErrorCase{"body_is_a_folder", Plus(kValid, {"--section", "S", "0", "{DIR}/folder"}), 1,
                       "cannot read body file"},
        BuildErrorCase{"output_in_a_missing_folder", With("-o", "{DIR}/absent/out.qvf"), 1,
                       "cannot write"},
        BuildErrorCase{"output_is_a_folder", With("-o", "{DIR}/folder"), 1, "cannot write"},
        BuildErrorCase{
            "overlapping_sections",
            Plus(kValid, {"--section", "Upgrade.A", "0x100", "{BODY}", "--section", "Factory.B",
                          "0x100", "{BODY}", "--section", "Upgrade.C", "0x102", "{BODY}"}),
            2, "sections 0 (Upgrade.A) and 2 (Upgrade.C) of one region overlap"}),
    [](const ::testing::TestParamInfo<BuildErrorCase>& info) {
        // Used without replacing anything, unlike the names of the check cases, as these
        // descriptions are already valid test names.
        return std::string(info.param.what);
    });

// ---- arguments that are not text ----

constexpr char16_t kLoneHigh[] = {u'a', 0xD800, u'.', u'q', u'v', u'f', 0};
// A low surrogate with no high one before it. The units are written as numbers because a character
// escape may not name a surrogate, and the closing 0 is needed because the arrays turn into
// strings by pointer.
constexpr char16_t kLoneLow[] = {0xDC00, u'x', 0};

struct NotTextCase {
    // The marks are put in when the case runs, because the scratch folder is not known when the
    // table is written.
    std::vector<std::u16string> args; // "{BODY}" and "{OUT}" stand for files of the test
    const char* err;
};

TEST(ToolArguments, AnArgumentThatIsNotTextIsAUsageErrorAndNothingIsWritten) {
    TempDir dir;
    WriteFile(dir / "body.bin", {1, 2, 3});
    // These are 13 arguments, counted from 1 with the command itself as the first. Added ones
    // start at 14, so in "--section NAME ADDRESS BODYFILE" the name is argument 15 and the body
    // file 17, the numbers expected below.
    const std::vector<std::u16string> build = {
        u"build",     u"-o", u"{OUT}",     u"--product", u"1",        u"--rev", u"A",
        u"--variant", u"0",  u"--version", u"1.0",       u"--region", u"2"};
    // Copies the valid line before adding to it, so the cases do not affect one another.
    auto with = [&](std::vector<std::u16string> more) {
        std::vector<std::u16string> args = build;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Both numbers in the message count from 1: the lone unit in kLoneHigh has index 1 and is
    // reported as character 2. Even "help", which needs no further argument, is refused when one
    // follows that is not text.
    const NotTextCase cases[] = {
        {{kLoneHigh}, "argument 1 is not valid text: a lone UTF-16 surrogate at character 2"},
        {{u"check", u"ok.qvf", kLoneHigh}, "argument 3 is not valid text"},
        {{u"check", kLoneLow},
         "argument 2 is not valid text: a lone UTF-16 surrogate at character 1"},
        {{u"info", kLoneHigh}, "argument 2 is not valid text"},
        {{u"manifest", kLoneHigh}, "argument 2 is not valid text"},
        {{u"build", u"-o", kLoneHigh, u"--product", u"1"}, "argument 3 is not valid text"},
        {with({u"--section", u"S", u"0", kLoneLow}), "argument 17 is not valid text"},
        {with({u"--section", kLoneHigh, u"0", u"{BODY}"}), "argument 15 is not valid text"},
        {{u"help", kLoneLow}, "argument 2 is not valid text"},
    };
    for (const NotTextCase& c : cases) {
        std::vector<std::u16string> args;
        for (const std::u16string& a : c.args)
            args.push_back(a == u"{BODY}"  ? Arg(dir / "body.bin")
                           : a == u"{OUT}" ? Arg(dir / "out.qvf")
                                           : a);
        Result r = RunTool(args);
        EXPECT_EQ(r.status, qvftool::EXIT_USAGE) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // For "check" with a good name in front of the bad one this means that all arguments are
        // checked before the first file is looked at. Otherwise ok.qvf would already have a line
        // here.
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_FALSE(fs::exists(dir / "out.qvf")) << c.err;
    }
    // A surrogate pair is text: the file is looked for, and is missing.
    Result pair = RunTool({u"check", Arg(dir.path()) + u"/\U0001F600.qvf"});
    // The character takes two UTF-16 units, a high surrogate followed by a low one. The status
    // tells the cases apart: a missing file is a failure, not a usage error.
    EXPECT_EQ(pair.status, qvftool::EXIT_FAILED) << pair.err;
    EXPECT_NE(pair.out.find("rejected (cannot open)"), std::string::npos) << pair.out;
}

// ---- manifest ----

std::string DigestLine(const fs::path& file, const std::string& shown) {
    // Computes the digest from the file on disk and joins it with two blanks and the path as the
    // manifest should show it. An expectation is used because the asserting macros cannot stand in
    // a function that returns a value.
    Sha256Digest digest{};
    EXPECT_TRUE(Sha256OfFile(Arg(file).c_str(), &digest));
    return DigestHex(digest) + "  " + shown + "\n";
}

// Sorting lets the manifest be compared without depending on the order in which the folder is
// walked. The line ends that getline removes are put back to match DigestLine.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(Tool, ManifestListsEveryPackageAndDriverFileByItsSha256) {
    Package("a.qvf", WorkedExample());
    // The extension counts in upper case too, and the name is listed with the case it has on disk.
    Package("b.QVF", TwoSections());
    Package("b.qvfold", {1, 2, 3}); // a backup: not a package, not listed
    // The driver files lie one and two levels down, so the walk has to enter subfolders.
    fs::create_directories(dir / "Vistrel" / "amd64");
    WriteFile(dir / "Vistrel" / "QVVistrel.inf", {'[', 'V', ']'});
    WriteFile(dir / "Vistrel" / "amd64" / "qvcap.sys", {0x4D, 0x5A});

    // The folder is given with a backslash at its end. The paths listed must still be relative to
    // it, with forward slashes and no leading separator.
    Result r = RunTool({u"manifest", Arg(dir.path()) + u"\\"});
    EXPECT_EQ(r.status, qvftool::EXIT_OK) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expected = {
        DigestLine(dir / "a.qvf", "a.qvf"),
        DigestLine(dir / "b.QVF", "b.QVF"),
        DigestLine(dir / "Vistrel" / "QVVistrel.inf", "Vistrel/QVVistrel.inf"),
        DigestLine(dir / "Vistrel" / "amd64" / "qvcap.sys", "Vistrel/amd64/qvcap.sys"),
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Lines(r.out), expected);

    // The output is also read back by the program's own manifest parser, so the two have to agree
    // on the format and not only on the digests.
    std::vector<ManifestEntry> parsed;
    ManifestError error;
    ASSERT_TRUE(ParseManifest(r.out, &parsed, &error)) << error.reason;
    EXPECT_EQ(parsed.size(), 4u);
}

TEST_F(Tool, ManifestRefusesAFolderItCannotVouchFor) {
    // Each case fills a new folder through prepare and then runs the tool on it.
    struct Refusal {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        std::vector<std::u16string> args; // {DIR} stands for the folder
        int status;
        const char* err;
    };
    // Flips one bit inside the fixed header and leaves the stored checksum alone, so the header
    // checksum no longer matches.
    auto bad = [] {
        std::vector<uint8_t> b = WorkedExample();
        b[20] ^= 1;
        return b;
    };
    // As with build, status 1 is for a folder whose contents are refused and status 2 for an
    // argument that is not one existing folder.
    const Refusal cases[] = {
        {"a rejected package",
         [&](const fs::path& d) {
             // The valid package beside the bad one shows that one rejection spoils the whole
             // manifest. No line may be printed for good.qvf either.
             WriteFile(d / "good.qvf", WorkedExample());
             WriteFile(d / "bad.qvf", bad());
         },
         {u"manifest", u"{DIR}"},
         1,
         "qvftool: manifest: bad.qvf: rejected (header checksum)\n"},
        {"overlapping sections",
         [&](const fs::path& d) {
             // Upgrade.A covers 0x10 and 0x11, and Upgrade.B starts at 0x11. Both checksums are
             // right, so only the overlap speaks against the package.
             WriteFile(d / "o.qvf", BuildPackage(SamplePackage(
                                        {{"Upgrade.A", 0x10, {1, 2}}, {"Upgrade.B", 0x11, {3}}})));
         },
         {u"manifest", u"{DIR}"},
         1,
         "o.qvf: rejected (sections 0 and 1 overlap)"},
        {"no package",
         [](const fs::path& d) { WriteFile(d / "fw.qvf1", WorkedExample()); },
         {u"manifest", u"{DIR}"},
         1,
         "holds no package file (*.qvf)"},
        {"not a folder",
         [](const fs::path& d) { WriteFile(d / "file", {1}); },
         {u"manifest", u"{DIR}/file"},
         2,
         "is not a folder"},
        {"a missing folder",
         [](const fs::path&) {},
         {u"manifest", u"{DIR}/absent"},
         2,
         "is not a folder"},
        {"no folder",
         [](const fs::path&) {},
         {u"manifest"},
         2,
         "manifest: give exactly one folder"},
        {"two folders",
         [](const fs::path&) {},
         {u"manifest", u"{DIR}", u"{DIR}"},
         2,
         "manifest: give exactly one folder"},
    };
    for (const Refusal& c : cases) {
        // A new folder for each case. Files left by an earlier case would change what the next one
        // finds, above all where no package may be there.
        TempDir d;
        c.prepare(d.path());
        std::vector<std::u16string> args;
        // Only the five characters of the mark are cut here and the slash stays, because the rest
        // is appended as text and not joined as a path. For the bare mark the rest is empty.
        for (const std::u16string& a : c.args)
            args.push_back(a.rfind(u"{DIR}", 0) == 0 ? Arg(d.path()) + a.substr(5) : a);
        Result r = RunTool(args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        // A manifest is printed whole or not at all, so output cut short by a refusal cannot be
        // taken for a complete list.
        EXPECT_EQ(r.out, "") << c.what;
    }
}

} // namespace
