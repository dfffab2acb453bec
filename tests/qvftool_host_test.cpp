// The package tool where only the host side can look: the library search it sets
// before anything else, and a body that finds no memory.
#include "platform/host_objects.h"
#include "support/failing_new.h"
#include "support/test_files.h"
#include "tools/qvftool/qvftool.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(ToolMain, RestrictsTheLibrarySearchToTheSystemFolderFirst) {
    // The value taken here is dropped, so the comparisons below look only at values taken after a
    // Main call in the loop.
    os::host::TakeDefaultDllDirectories();
    // The last line has no arguments at all, not even a program name, so the restriction cannot
    // depend on what the command line holds.
    for (const std::vector<std::u16string>& line :
         {std::vector<std::u16string>{u"qvftool", u"help"},
          std::vector<std::u16string>{u"qvftool", u"check", u"absent.qvf"},
          std::vector<std::u16string>{u"qvftool"}, std::vector<std::u16string>{}}) {
        std::ostringstream out, err;
        qvftool::Main(line, out, err);
        EXPECT_EQ(os::host::TakeDefaultDllDirectories(), os::LOAD_LIBRARY_SEARCH_SYSTEM32)
            << line.size();
    }
    // The program's own name is not a command.
    std::ostringstream out, err;
    // Main skips the first element even when it spells a command: with "check" in that place,
    // "help" is the command that runs.
    EXPECT_EQ(qvftool::Main({u"check", u"help"}, out, err), qvftool::EXIT_OK);
    EXPECT_EQ(out.str(), qvftool::USAGE);
}

TEST(ToolBuild, ABodyThatFindsNoMemoryFailsWithAMessageAndWritesNothing) {
    qvtest::TempDir dir;
    std::vector<uint8_t> body(3 << 20, 0x5A);
    qvtest::WriteFile(dir / "body.bin", body);
    // Armed only after the vector and the file exist, since building this same 3 MiB body would
    // otherwise use up the single failure. Smaller requests still succeed, so the tool can compose
    // its message.
    qvtest::FailAllocations([](size_t size) { return size >= (3u << 20); }, 1);
    std::ostringstream out, err;
    int status =
        qvftool::Run({u"build", u"-o", (dir / "out.qvf").u16string(), u"--product", u"1", u"--rev",
                      u"A", u"--variant", u"0", u"--version", u"1.0", u"--region", u"2",
                      u"--section", u"Upgrade.Big", u"0x10000", (dir / "body.bin").u16string()},
                     out, err);
    // Zero left proves that the planned failure was really met while the tool ran.
    EXPECT_EQ(qvtest::FailuresToCome(), 0) << "the body's buffer was never asked for";
    EXPECT_EQ(status, qvftool::EXIT_FAILED);
    EXPECT_NE(err.str().find("body file '" + (dir / "body.bin").string() +
                             "' (3145728 bytes) does not fit in memory"),
              std::string::npos)
        << err.str();
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.qvf"));
}

} // namespace
