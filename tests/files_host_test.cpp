// The host side's directory search, as Windows searches: each long name that is no
// valid 8.3 name has a short name too, and the pattern matches either. And the library
// search flags it keeps for the tests, checked as Windows checks them, and its profile
// (INI) reading.
#include "platform/host_objects.h"
#include "platform/os.h"
#include "platform/text.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace {

using qvtest::TempDir;

// Long name to short name ("" for none) of every entry the pattern finds.
std::map<std::string, std::string> Search(const TempDir& dir, const char16_t* wildcard) {
    std::map<std::string, std::string> found;
    std::u16string pattern = qvtest::ProgramPath(dir.path()) + u"\\" + wildcard;
    os::WIN32_FIND_DATAW data;
    os::HANDLE find = os::FindFirstFileW(pattern.c_str(), &data);
    if (!os::IsValidHandle(find))
        return found;
    do
        found[text::ToUtf8(data.cFileName)] = text::ToUtf8(data.cAlternateFileName);
    while (os::FindNextFileW(find, &data));
    os::FindClose(find);
    return found;
}

struct ShortNameCase {
    const char* name;
    const char* shortName; // a regular expression; "" for none
    bool matchesQvf;       // found by "*.qvf"
};

TEST(DirectorySearch, LongNamesHaveShortNamesAsOnWindowsAndThePatternMatchesBoth) {
    // Short names are numbered in the search's (sorted) order.
    const ShortNameCase cases[] = {
        {"FW~1.QVF", "", true},            // a valid 8.3 name: no short name, and it is taken
        {"fw.qvf", "", true},              // valid 8.3 in lower case: none either
        {"fw.qvf1", "FW~2\\.QVF", true},   // the extension cut to three characters
        {"fw.qvfold", "FW~3\\.QVF", true}, //
        {"fw.qvfx", "FW~4\\.QVF", true},   //
        {"fw.qvf~", "FW[0-9A-F]{4}~1\\.QVF", true}, // sorts last: after four clashes, a checksum
        {"fw.qv", "", false},
        {"fw.txt", "", false},
        {"a b.qvf", "AB~1\\.QVF", true},                 // the blank goes
        {"a+b;c.qvf", "A_B_C~1\\.QVF", true},            // FAT's forbidden characters
        {".hidden.qvf", "HIDDEN~1\\.QVF", true},         // leading periods skipped
        {"firmware backup.qvf", "FIRMWA~1\\.QVF", true}, // six characters and a tail
        {"v1.2.qvf.bak", "V12QVF~1\\.BAK", false},       // periods but the last go
        {"readme", "", false},
        {"long name without extension", "LONGNA~1", false},
    };
    TempDir dir;
    for (const ShortNameCase& c : cases)
        qvtest::WriteText(dir / c.name, "x");

    std::map<std::string, std::string> all = Search(dir, u"*");
    std::map<std::string, std::string> qvf = Search(dir, u"*.qvf");
    for (const ShortNameCase& c : cases) {
        ASSERT_TRUE(all.count(c.name)) << c.name;
        EXPECT_TRUE(std::regex_match(all[c.name], std::regex(c.shortName)))
            << c.name << " has the short name '" << all[c.name] << "'";
        EXPECT_EQ(qvf.count(c.name), c.matchesQvf ? 1u : 0u) << c.name;
        if (qvf.count(c.name)) {
            EXPECT_EQ(qvf[c.name], all[c.name]) << c.name;
        }
    }
    EXPECT_EQ(qvf.size(), 10u);
}

TEST(LibrarySearch, TakesWhatWindowsTakesAndKeepsIt) {
    os::host::TakeDefaultDllDirectories();
    const os::DWORD refused[] = {0, 0x100, os::LOAD_LIBRARY_SEARCH_SYSTEM32 | 0x2000};
    for (os::DWORD flags : refused) {
        os::SetLastError(0);
        EXPECT_EQ(os::SetDefaultDllDirectories(flags), os::FALSE) << flags;
        EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER) << flags;
    }
    EXPECT_EQ(os::host::TakeDefaultDllDirectories(), 0u);
    EXPECT_EQ(os::SetDefaultDllDirectories(os::LOAD_LIBRARY_SEARCH_SYSTEM32), os::TRUE);
    EXPECT_EQ(os::host::TakeDefaultDllDirectories(), os::LOAD_LIBRARY_SEARCH_SYSTEM32);
    EXPECT_EQ(os::host::TakeDefaultDllDirectories(), 0u) << "taken once";
}

} // namespace

// Profile reading as Windows reads the one form the program uses: names in any case, the
// first match, the value trimmed and one pair of matching quotes taken off.
TEST(ProfileReading, ReadsAValueAsWindowsDoes) {
    struct Case {
        const char* text;
        const char* value; // "(default)" when the key is not found
    };
    const Case cases[] = {
        {"[Version]\nDriverVer=1.2\n", "1.2"},
        {"[version]\r\n  driverver  =  1.2  \r\n", "1.2"},
        {"[Version]\nDriverVer=\"01/02/2020,2.5\"\n", "01/02/2020,2.5"},
        {"[Version]\nDriverVer='2.5'\n", "2.5"},
        {"[Version]\nDriverVer=\"2.5'\n", "\"2.5'"},
        {"[Version]\nDriverVer='2.5\"\n", "'2.5\""},
        {"[Version]\nDriverVer=\"\n", "\""},
        {"[Version]\nDriverVer=\"\"\n", ""},
        {"[Version]\nDriverVer=\"a\"b\"\n", "a\"b"},
        {"[Version]\nDriverVer=1\nDriverVer=2\n", "1"},
        {"[Other]\nDriverVer=1\n[Version]\n; DriverVer=2\nDriverVer=3\n", "3"},
        {"[Version]\nDriverVersion=1\n", "(default)"},
        {"[Versions]\nDriverVer=1\n", "(default)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        qvtest::WriteText(dir / "a.inf", c.text);
        std::u16string path = qvtest::ProgramPath(dir / "a.inf");
        os::WCHAR value[64];
        os::GetPrivateProfileStringW(u"Version", u"DriverVer", u"(default)", value, 64,
                                     path.c_str());
        EXPECT_EQ(text::ToUtf8(value), c.value);
    }
}

// A file opened for reading, writing or both allows what was asked and nothing more.
TEST(DiskFiles, AllowWhatTheAccessAsked) {
    struct Case {
        os::DWORD access;
        bool reads, writes;
    };
    const Case cases[] = {
        {os::GENERIC_READ, true, false},
        {os::GENERIC_WRITE, false, true},
        {os::GENERIC_READ | os::GENERIC_WRITE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        TempDir dir;
        qvtest::WriteText(dir / "f.bin", "abc");
        std::u16string path = qvtest::ProgramPath(dir / "f.bin");
        os::HANDLE file = os::CreateFileW(path.c_str(), c.access, 0, nullptr, os::OPEN_EXISTING,
                                          os::FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_TRUE(os::IsValidHandle(file));
        char buffer[3] = {};
        os::DWORD done = 0;
        EXPECT_EQ(os::ReadFile(file, buffer, 1, &done, nullptr) != 0, c.reads);
        EXPECT_EQ(os::WriteFile(file, "z", 1, &done, nullptr) != 0, c.writes);
        os::CloseHandle(file);
    }
}

// The search pattern matches names in any case, every letter from A to Z.
TEST(DirectorySearch, MatchesNamesInAnyCase) {
    TempDir dir;
    for (const char* name : {"a.qva", "b.QVZ", "c.qvy", "d.qv@", "e.qv["})
        qvtest::WriteText(dir / name, "x");
    EXPECT_EQ(Search(dir, u"*.QVA").count("a.qva"), 1u);
    EXPECT_EQ(Search(dir, u"*.qvz").count("b.QVZ"), 1u);
    EXPECT_EQ(Search(dir, u"*.QVZ").count("b.QVZ"), 1u);
    EXPECT_EQ(Search(dir, u"*.qv`").size(), 0u) << "'@' and '`' are no letters";
    EXPECT_EQ(Search(dir, u"*.qv{").size(), 0u) << "'[' and '{' are no letters";
}
