// The manifest of a packages folder: its lines written and read back, the lines it
// refuses, and what it lists of a folder.
#include "package/catalogue.h"
#include "package/manifest.h"
#include "platform/text.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace fs = std::filesystem;
using qvtest::TempDir;

namespace {

// Byte i is i * 7 + 1, so the 32 bytes run 1, 8, 15 up to 218 without wrapping and no two are
// equal. A byte dropped, repeated or out of place therefore shows in a comparison.
Sha256Digest Counting() {
    Sha256Digest d{};
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(i * 7 + 1);
    return d;
}
// The digest of Counting() written out as a literal rather than computed, so the hex that
// ManifestLine writes is checked against something independent. The two must change together.
const std::string kCountingHex = "01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da";

// One path in both its forms: UTF-16 with backslashes as an entry holds it, UTF-8 with slashes as
// a line holds it.
struct LineCase {
    std::u16string path;
    std::string text; // the path as the line holds it
};

// Each path is first written alone and compared byte for byte, then all the lines are parsed as
// one text, so a path that upset the splitting into lines would also disturb its neighbours.
TEST(Manifest, EveryPathIsWrittenAsALineAndReadBack) {
    const LineCase cases[] = {
        {u"fw.qvf", "fw.qvf"},
        {u"Vistrel\\amd64\\qvcap.sys", "Vistrel/amd64/qvcap.sys"},
        {u"  blanks inside and around  .qvf", "  blanks inside and around  .qvf"},
        {u"\u00e4\u0800\u20ac\U0001F600.qvf",
         "\xC3\xA4\xE0\xA0\x80\xE2\x82\xAC\xF0\x9F\x98\x80.qvf"},
        {u"around the surrogates \uD7FF\uE000 and a pair last \U0001F600",
         "around the surrogates \xED\x9F\xBF\xEE\x80\x80 and a pair last \xF0\x9F\x98\x80"},
        {u"line\nbreak\r\x7f.qvf", "line\\x0Abreak\\x0D\\x7F.qvf"},
        {u"lone\xD800high\xDC00low.qvf", "lone\\uD800high\\uDC00low.qvf"},
        {u"# not a comment.qvf", "# not a comment.qvf"},
    };
    std::string text;
    for (const LineCase& c : cases) {
        std::string line = ManifestLine({Counting(), c.path});
        EXPECT_EQ(line, kCountingHex + "  " + c.text + "\n");
        text += line;
    }
    std::vector<ManifestEntry> entries;
    ManifestError error;
    ASSERT_TRUE(ParseManifest(text, &entries, &error)) << error.line << ": " << error.reason;
    // Fatal, because the loop below uses the index of an entry to look up its case.
    ASSERT_EQ(entries.size(), std::size(cases));
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].path, cases[i].path) << cases[i].text;
        EXPECT_EQ(entries[i].digest, Counting());
    }
}

TEST(Manifest, ReadingSkipsCommentsAndBlankLinesAndTakesCrLfAndUpperCaseDigits) {
    std::string upper = kCountingHex;
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The last line has no line end at all, and still has to count as an entry.
    std::string text = "# pinned by the deployment\r\n\r\n" + upper + "  a.qvf\r\n" + kCountingHex +
                       "  Vistrel/b.inf";
    std::vector<ManifestEntry> entries;
    ManifestError error;
    ASSERT_TRUE(ParseManifest(text, &entries, &error)) << error.reason;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, u"a.qvf");
    EXPECT_EQ(entries[1].path, u"Vistrel\\b.inf");
    EXPECT_EQ(entries[0].digest, Counting());
}

// The reason is only a part of the message expected, so the wording around it may vary.
struct BadLine {
    const char* what;
    std::string line;
    const char* reason;
};

TEST(Manifest, ABadLineStopsTheReadingAndIsNamed) {
    const std::string hex = kCountingHex;
    std::string notHex = hex;
    notHex[0] = 'g';
    // In the first case 63 digits and three blanks fill the same 66 columns as a correct prefix,
    // so the path starts where it should and only the check of the last digit can refuse it.
    // Escapes are refused for characters that have a plain spelling; an escaped backslash would
    // otherwise bring in a separator. The bytes C0 AF are an overlong slash, and the literal is
    // split after them because the b would be read as another hex digit.
    const BadLine cases[] = {
        {"63 digits", hex.substr(1) + "   a.qvf", "not 64 hex digits, two blanks and a path"},
        {"a digit that is not hex", notHex + "  a.qvf", "not 64 hex digits"},
        {"one blank", hex + " a.qvf", "not 64 hex digits"},
        {"no path", hex + "  ", "not 64 hex digits"},
        {"a tab", hex + "\ta.qvf", "not 64 hex digits"},
        {"a parent folder", hex + "  Vistrel/../../x", "does not name a file in the folder"},
        {"this folder", hex + "  ./a.qvf", "does not name a file in the folder"},
        {"an empty part", hex + "  Vistrel//a.inf", "does not name a file in the folder"},
        {"from the root", hex + "  /a.qvf", "does not name a file in the folder"},
        {"ending in a slash", hex + "  Vistrel/", "does not name a file in the folder"},
        {"a drive", hex + "  C:a.qvf", "does not name a file in the folder"},
        {"an unknown escape", hex + "  a\\q.qvf", "bad escape"},
        {"an escaped letter", hex + "  a\\x41.qvf", "bad escape"},
        {"an escaped backslash", hex + "  a\\x5C..\\x5Cb", "bad escape"},
        {"an escape cut short", hex + "  a\\x0", "bad escape"},
        {"an escaped character that is text", hex + "  a\\uE000.qvf", "bad escape"},
        {"not UTF-8", hex + "  a\xFF.qvf", "not UTF-8"},
        {"an overlong slash",
         hex + "  a\xC0\xAF..\xC0\xAF"
               "b",
         "not UTF-8"},
        {"a surrogate in UTF-8", hex + "  a\xED\xA0\x80.qvf", "not UTF-8"},
        {"listed twice in another case", hex + "  A.QVF", "listed twice"},
    };
    for (const BadLine& c : cases) {
        // The line under test is the third, after a comment and a good entry, so the expected
        // number shows that counting starts at 1 and includes comments. The a.qvf above it is what
        // A.QVF repeats, and the good line after it must not hide the error.
        std::string text = "# first\n" + hex + "  a.qvf\n" + c.line + "\n" + hex + "  z.qvf\n";
        std::vector<ManifestEntry> entries(1);
        ManifestError error;
        EXPECT_FALSE(ParseManifest(text, &entries, &error)) << c.what;
        EXPECT_EQ(error.line, 3u) << c.what;
        EXPECT_NE(error.reason.find(c.reason), std::string::npos) << c.what << ": " << error.reason;
        EXPECT_EQ(entries.size(), 1u) << c.what << ": entries were changed";
    }
}

// A file that cannot be hashed is recorded as a failure, but the test goes on with whatever the
// digest then holds.
Sha256Digest DigestOf(const fs::path& file) {
    Sha256Digest d{};
    EXPECT_TRUE(Sha256OfFile(qvtest::ProgramPath(file).c_str(), &d)) << file;
    return d;
}

TEST(Manifest, ListsThePackagesInSearchOrderThenTheDriverPackageDepthFirst) {
    TempDir dir;
    // Three names are packages, one of them with its extension in upper case. A Windows search for
    // *.qvf can also return longer extensions such as .qvfold through their short 8.3 names, so
    // the search pattern alone does not decide.
    for (const char* name : {"b.qvf", "a.QVF", "c.qvf", "fw.qvf1", "fw.qvfold", "notes.txt"})
        qvtest::WriteText(dir / name, std::string("content of ") + name);
    // A folder whose name looks like a package must not be listed as one.
    fs::create_directories(dir / "folder.qvf");
    fs::create_directories(dir / "Vistrel" / "amd64");
    qvtest::WriteText(dir / "Vistrel" / "QVVistrel.inf", "[Version]\n");
    qvtest::WriteText(dir / "Vistrel" / "amd64" / "qvcap.sys", "driver");
    qvtest::WriteText(dir / "Vistrel" / "qvcap.cat", "catalog");

    // The packages come in the order the catalogue's search gives.
    std::vector<std::u16string> expected;
    os::WIN32_FIND_DATAW found;
    // The order of a search belongs to the file system, so the expected order is asked for here
    // instead of being fixed. FindFirstFileW already delivers the first match, which is why the
    // loop tests at its end.
    os::HANDLE find =
        os::FindFirstFileW((qvtest::ProgramPath(dir.path()) + u"\\*.qvf").c_str(), &found);
    ASSERT_TRUE(os::IsValidHandle(find));
    do
        if (IsPackageFileName(found.cFileName) &&
            !(found.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY))
            expected.push_back(found.cFileName);
    while (os::FindNextFileW(find, &found));
    os::FindClose(find);
    // Makes sure that the filter above kept exactly a.QVF, b.qvf and c.qvf before its result
    // serves as the measure.
    ASSERT_EQ(expected.size(), 3u);

    std::vector<ManifestEntry> entries;
    std::vector<ManifestProblem> problems;
    ASSERT_TRUE(CollectManifest(qvtest::ProgramPath(dir.path()), &entries, &problems));
    EXPECT_TRUE(problems.empty());
    std::vector<std::u16string> paths;
    for (const ManifestEntry& e : entries) {
        paths.push_back(e.path);
        std::u16string relative = e.path;
        // Entries hold backslashes, which only Windows takes as separators; with slashes the path
        // opens on other hosts too.
        std::replace(relative.begin(), relative.end(), u'\\', u'/');
        EXPECT_EQ(e.digest, DigestOf(dir.path() / fs::path(relative))) << text::ToUtf8(relative);
    }
    // Three packages and three driver files. Fatal, because the iterators below step three entries
    // in.
    ASSERT_EQ(paths.size(), 6u);
    EXPECT_EQ(std::vector<std::u16string>(paths.begin(), paths.begin() + 3), expected);
    // The driver package: each folder in the search's order, sub-folders where they come.
    std::vector<std::u16string> driver(paths.begin() + 3, paths.end());
    // Compared sorted, as the order inside a folder varies with the file system. Sorting goes by
    // code unit, so after the common prefix Q comes before a, and a before q.
    std::vector<std::u16string> sorted = driver;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted,
              (std::vector<std::u16string>{u"Vistrel\\QVVistrel.inf", u"Vistrel\\amd64\\qvcap.sys",
                                           u"Vistrel\\qvcap.cat"}));

    // Written and read back, the lines give the same list.
    std::string text;
    for (const ManifestEntry& e : entries)
        text += ManifestLine(e);
    std::vector<ManifestEntry> parsed;
    ManifestError error;
    ASSERT_TRUE(ParseManifest(text, &parsed, &error)) << error.reason;
    ASSERT_EQ(parsed.size(), entries.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].path, entries[i].path);
        EXPECT_EQ(parsed[i].digest, entries[i].digest);
    }
}

// The driver folder is optional: without it the collection still succeeds.
TEST(Manifest, AFolderWithoutDriverPackageListsItsPackagesAlone) {
    TempDir dir;
    qvtest::WriteText(dir / "a.qvf", "a");
    std::vector<ManifestEntry> entries;
    std::vector<ManifestProblem> problems;
    ASSERT_TRUE(CollectManifest(qvtest::ProgramPath(dir.path()), &entries, &problems));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, u"a.qvf");
}

TEST(Manifest, AFolderThatIsNotThereIsAProblemNotAnEmptyList) {
    TempDir dir;
    std::vector<ManifestEntry> entries;
    std::vector<ManifestProblem> problems;
    EXPECT_FALSE(CollectManifest(qvtest::ProgramPath(dir / "absent"), &entries, &problems));
    ASSERT_EQ(problems.size(), 1u);
    // Problem paths are relative to the folder being listed, so the empty path means that folder
    // itself.
    EXPECT_EQ(problems[0].path, u"");
    EXPECT_EQ(problems[0].what, "cannot be listed");
    EXPECT_TRUE(entries.empty());
}

// The link leads to a second temporary folder, so a file found through it would come from outside
// the packages folder.
TEST(Manifest, ALinkedFolderInTheDriverPackageIsAProblemNotFollowed) {
    TempDir dir, elsewhere;
    qvtest::WriteText(dir / "a.qvf", "a");
    qvtest::WriteText(elsewhere / "other.sys", "x");
    fs::create_directories(dir / "Vistrel");
    qvtest::WriteText(dir / "Vistrel" / "QVVistrel.inf", "[Version]\n");
    std::error_code ec;
    fs::create_directory_symlink(elsewhere.path(), dir / "Vistrel" / "linked", ec);
    // Creating links can need a privilege, on Windows for example. The error_code overload reports
    // that without throwing, and the test is skipped rather than failed.
    if (ec)
        GTEST_SKIP() << "no folder links here: " << ec.message();
    std::vector<ManifestEntry> entries;
    std::vector<ManifestProblem> problems;
    // One problem is enough to make the result false, even though the remaining files are
    // readable.
    EXPECT_FALSE(CollectManifest(qvtest::ProgramPath(dir.path()), &entries, &problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].path, u"Vistrel\\linked");
    // Searches for the bare file name, so the linked file would be noticed under whatever folder
    // prefix it was listed.
    for (const ManifestEntry& e : entries)
        EXPECT_EQ(e.path.find(u"other.sys"), std::u16string::npos);
}

} // namespace
