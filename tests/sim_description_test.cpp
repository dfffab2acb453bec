// The description of the simulated cards, their flash images, the journal, and the
// lazy load of the first device call.
#include "sim_support.h"

#include "platform/host_objects.h"

#include <regex>
#include <stdlib.h>
#include <thread>

using namespace simtest;

namespace {

// Checks how the simulator turns ini text with [ChannelN] sections into simulated cards, and what
// those cards leave behind in their flash images and the journal. Descriptions are built from
// Channel objects or written out by hand, loaded through the sim functions, and then judged by the
// error text, the channel count, device requests and the bytes on disk. The loaded channels, the
// journal and the environment variables belong to the whole process, so tests lean on their
// fixture for a start without channels. The tests of the lazy load call Unload first, after which
// a device call such as WalkPaths loads the description by itself.
class SimDescription : public SimTest {};

// A bad description names the file, the line and the key, and loads nothing.
struct BadDescription {
    const char* name;
    // Owned by the row, because most texts are put together at run time; the pointers around it
    // refer to string literals, which outlive the table.
    std::string text;
    // Counted from 1. A missing key has no line of its own, so its row gives the line of the
    // section header.
    int line;
    // For a fault in a section rather than a key, this is the header as the text has it, brackets
    // included, even when the closing one is absent.
    const char* key;
    const char* problem; // a fragment of the message
};

std::string One(const Channel& c) {
    return Description({c});
}
// Line of key `key` in One(Channel(0)...): the header is line 1.
const std::vector<BadDescription>& BadDescriptions() {
    static const std::vector<BadDescription> rows = {
        {"unknown key", One(Channel(0).Set("Colour", "red")), 13, "Colour", "unknown key"},
        {"number with a bad digit", One(Channel(0).Set("ProductId", "0x1G")), 2, "ProductId",
         "not a number"},
        {"number out of range", One(Channel(0).Set("ProductId", "65536")), 2, "ProductId",
         "not a number"},
        {"negative number", One(Channel(0).Set("BoardIndex", "-1")), 6, "BoardIndex",
         "not a number"},
        {"revision of two letters", One(Channel(0).Set("HardwareRev", "AB")), 3, "HardwareRev",
         "one letter"},
        {"driver version without build", One(Channel(0).Set("DriverVersion", "3.4")), 5,
         "DriverVersion", "major.minor.build"},
        {"driver major over 255", One(Channel(0).Set("DriverVersion", "256.0.1")), 5,
         "DriverVersion", "major.minor.build"},
        {"firmware without minor", One(Channel(0).Set("Firmware", "1")), 12, "Firmware",
         "major.minor"},
        {"firmware in hex", One(Channel(0).Set("Firmware", "0x1.5")), 12, "Firmware",
         "major.minor"},
        {"device path that is no interface path", One(Channel(0).Set("DevicePath", "C:\\x.bin")),
         13, "DevicePath", "begins with"},
        {"missing required key", One(Channel(0).Drop("FlashSize")), 1, "[Channel0]",
         "missing key FlashSize"},
        {"missing firmware", One(Channel(0).Drop("Firmware")), 1, "[Channel0]",
         "missing key Firmware"},
        {"unknown fault", One(Channel(0).Set("Faults", "read:explode@1")), 13, "Faults",
         "unknown fault"},
        {"unknown request in a fault", One(Channel(0).Set("Faults", "fly:fail@1")), 13, "Faults",
         "unknown request"},
        {"fault that does not apply", One(Channel(0).Set("Faults", "open:short@1")), 13, "Faults",
         "does not apply"},
        {"hang of the installer", One(Channel(0).Set("Faults", "disable:hang@1")), 13, "Faults",
         "does not apply"},
        {"occurrence zero", One(Channel(0).Set("Faults", "read:fail@0")), 13, "Faults",
         "bad occurrence"},
        {"probability over one", One(Channel(0).Set("Faults", "read:fail@p1.5")), 13, "Faults",
         "bad probability"},
        {"rule without occurrence", One(Channel(0).Set("Faults", "read:fail")), 13, "Faults",
         "OP:KIND@N"},
        {"empty rule", One(Channel(0).Set("Faults", "read:fail@1,,write:lie@1")), 13, "Faults",
         "empty rule"},
        {"key given twice", One(Channel(0)) + "Seed=1\nSeed=2\n", 14, "Seed", "given twice"},
        {"key before any section", "Seed=1\n" + One(Channel(0)), 1, "Seed", "outside"},
        {"sections out of order", Channel(0).Text(1), 1, "[Channel1]", "expected [Channel0]"},
        {"a gap in the channels", One(Channel(0)) + Channel(2).Text(2), 13, "[Channel2]",
         "expected [Channel1]"},
        {"unknown section", "[Card0]\n", 1, "[Card0]", "unknown section"},
        {"leading zero in a section", "[Channel00]\n", 1, "[Channel00]", "unknown section"},
        {"line without a value", One(Channel(0)) + "Pending\n", 13, "Pending", "key = value"},
        {"flash base inside a sector", One(Channel(0).Set("FlashBase", "0x100010")), 9, "FlashBase",
         "sector"},
        {"flash size not whole sectors", One(Channel(0).Set("FlashSize", "5000")), 10, "FlashSize",
         "sectors"},
        {"flash size zero", One(Channel(0).Set("FlashSize", "0")), 10, "FlashSize", "sectors"},
        {"flash beyond 4 GiB",
         One(Channel(0).Set("FlashBase", "0xFFFFF000").Set("FlashSize", "0x2000")), 10, "FlashSize",
         "beyond"},
        {"video alias of 2", One(Channel(0).Set("VideoAlias", "2")), 13, "VideoAlias", "removed"},
        {"pending as a word", One(Channel(0).Set("Pending", "yes")), 13, "Pending", "0, 1 or all"},
        {"device name too long", One(Channel(0).Set("DeviceName", std::string(144, 'n'))), 8,
         "DeviceName", "143"},
        {"instance id of 131 characters", One(Channel(0).Set("InstanceId", std::string(131, 'i'))),
         13, "InstanceId", "130"},
        {"two channels with one instance id",
         Description({Channel(0).Set("InstanceId", "QVSIM\\A\\1"),
                      Channel(1).Set("InstanceId", "qvsim\\a\\1")}),
         26, "InstanceId", "as [Channel0]"},
        {"two channels with one image",
         Description({Channel(0), Channel(1).Set("FlashImage", "flash0.bin")}), 23, "FlashImage",
         "as [Channel0]"},
        {"an image where another channel keeps its running state",
         Description({Channel(0), Channel(1).Set("FlashImage", "flash0.bin.running")}), 23,
         "FlashImage", "keeps the running state of [Channel0]"},
        {"a running state kept in another channel's image",
         Description({Channel(0).Set("FlashImage", "flash1.bin.running"), Channel(1)}), 23,
         "FlashImage", "would be kept in the image of [Channel0]"},
        {"other maker with half a flash", One(Channel(0).Set("OtherMaker", "1").Drop("FlashSize")),
         1, "[Channel0]", "missing key FlashSize"},
        {"section given twice", One(Channel(0)) + "[Channel0]\n", 13, "[Channel0]",
         "expected [Channel1]"},
        {"section header without its bracket", "[Channel0\n", 1, "[Channel0", "closing ']'"},
        {"empty number", One(Channel(0).Set("ProductId", "")), 2, "ProductId", "not a number"},
        {"variant over 255", One(Channel(0).Set("HardwareVariant", "256")), 4, "HardwareVariant",
         "not a number from 0 to 255"},
        {"channel index over 255", One(Channel(0).Set("ChannelIndex", "0x100")), 7, "ChannelIndex",
         "not a number from 0 to 255"},
        {"flash base beyond 32 bits", One(Channel(0).Set("FlashBase", "0x100000000")), 9,
         "FlashBase", "not a number"},
        {"flash over 256 MiB", One(Channel(0).Set("FlashSize", "0x10001000")), 10, "FlashSize",
         "up to 256 MiB"},
        {"firmware major over 65535", One(Channel(0).Set("Firmware", "65536.0")), 12, "Firmware",
         "major.minor"},
        {"driver build over 65535", One(Channel(0).Set("DriverVersion", "1.2.65536")), 5,
         "DriverVersion", "major.minor.build"},
        {"seed beyond 32 bits", One(Channel(0).Set("Seed", "4294967296")), 13, "Seed",
         "not a number"},
        {"timing of 2", One(Channel(0).Set("Timing", "2")), 13, "Timing", "not 0 or 1"},
        {"other maker as a word", One(Channel(0).Set("OtherMaker", "yes")), 13, "OtherMaker",
         "not 0 or 1"},
        {"empty image name", One(Channel(0).Set("FlashImage", "")), 11, "FlashImage",
         "empty file name"},
        {"image in a folder that does not exist",
         One(Channel(0).Set("FlashImage", "missing\\flash0.bin")), 11, "FlashImage",
         "cannot create the image file"},
        {"empty instance id", One(Channel(0).Set("InstanceId", "")), 13, "InstanceId",
         "needs 1 to 130"},
        {"instance id beyond ASCII", One(Channel(0).Set("InstanceId", "QV\xC3\xA9")), 13,
         "InstanceId", "printable ASCII"},
        {"probability as a word", One(Channel(0).Set("Faults", "read:fail@pmaybe")), 13, "Faults",
         "bad probability"},
        {"hang of an open", One(Channel(0).Set("Faults", "open:hang@1")), 13, "Faults",
         "does not apply"},
        {"flip of a write", One(Channel(0).Set("Faults", "write:flip@*")), 13, "Faults",
         "does not apply"},
        {"machine after a channel", One(Channel(0)) + "[Machine]\n", 13, "[Machine]",
         "before the first [ChannelN]"},
        {"machine given twice", "[Machine]\n[Machine]\n" + One(Channel(0)), 2, "[Machine]",
         "given twice"},
        {"installer outcome as a word", "[Machine]\nDriverInstall=maybe\n" + One(Channel(0)), 2,
         "DriverInstall", "succeeds, fails or reboot"},
        {"installer outcome given twice",
         "[Machine]\nDriverInstall=fails\nDriverInstall=reboot\n" + One(Channel(0)), 3,
         "DriverInstall", "given twice"},
        {"unknown machine key", "[Machine]\nPowerOff=no\n" + One(Channel(0)), 2, "PowerOff",
         "unknown key of [Machine]"},
        {"two channels with one device path",
         Description({Channel(0).Set("DevicePath", "\\\\?\\qv#1"),
                      Channel(1).Set("DevicePath", "\\\\?\\QV#1")}),
         26, "DevicePath", "as [Channel0]"},
    };
    return rows;
}

// Loads the rows one after another in one fixture. The channel count is checked after each, so a
// row that loaded part of its text fails under its own name and not in a later row.
TEST_F(SimDescription, ABadDescriptionNamesFileLineAndKey) {
    for (const BadDescription& row : BadDescriptions()) {
        SCOPED_TRACE(row.name);
        std::string error = LoadError(row.text);
        // The whole prefix is compared, with the colon and space after the key, so a longer key
        // that merely begins with the wanted one does not pass. For the first row it ends in ":13:
        // Colour: ".
        std::string place =
            DescriptionFile().string() + ":" + std::to_string(row.line) + ": " + row.key + ": ";
        EXPECT_TRUE(error.starts_with(place)) << error << "\n  wanted: " << place;
        // Only a fragment is looked for, so the wording around it can change without touching the
        // table.
        EXPECT_NE(error.find(row.problem), std::string::npos) << error;
        EXPECT_EQ(sim::ChannelCount(), 0u);
    }
}

// The bad text describes one channel and two are loaded, so a count of 2 at the end shows that the
// old set survived whole: a text must be found good before it replaces anything.
TEST_F(SimDescription, ABadTextLeavesTheLoadedChannelsAlone) {
    Load({Channel(0), Channel(1)});
    LoadError(One(Channel(0).Set("Seed", "x")));
    EXPECT_EQ(sim::ChannelCount(), 2u);
}

TEST_F(SimDescription, AnImageOfTheWrongSizeIsRefused) {
    qvtest::WriteFile(dir / "flash0.bin", std::vector<uint8_t>(100, 0));
    std::string error = LoadError(One(Channel(0)));
    EXPECT_TRUE(error.starts_with(DescriptionFile().string() + ":11: FlashImage: ")) << error;
    EXPECT_NE(error.find("100 bytes"), std::string::npos) << error;
    EXPECT_EQ(sim::ChannelCount(), 0u);
}

TEST_F(SimDescription, AnImageThatIsNoFileIsRefused) {
    // A folder, named outright or through a value that ends at a zero byte.
    std::filesystem::create_directory(dir / "folder");
    // The length 11 counts the zero byte and the ten characters of flash0.bin; without it the
    // literal would give an empty string, which is refused with another message. Used as a C
    // string, the joined path stops at the zero and names the folder of the description.
    for (std::string image : {std::string("folder"), std::string("\0flash0.bin", 11)}) {
        SCOPED_TRACE(image);
        std::string error = LoadError(One(Channel(0).Set("FlashImage", image)));
        EXPECT_TRUE(error.starts_with(DescriptionFile().string() + ":11: FlashImage: ")) << error;
        EXPECT_NE(error.find("not a file"), std::string::npos) << error;
        EXPECT_EQ(sim::ChannelCount(), 0u);
    }
}

// Mixes the spellings a hand-written file may use: both comment signs, a blank line, lower-case
// section and key names, spaces around the equals sign, and 0x or 0X before hex digits. The values
// are then read back through the simulator and through a device request.
TEST_F(SimDescription, CommentsCaseQuotesAndHexAreRead) {
    std::string text = "; cards for the bench\n"
                       "\n"
                       "[channel0]\n"
                       "  productid = 0X00A1  \n"
                       "HardwareRev=c\n"
                       "HardwareVariant=0x0F\n"
                       "DriverVersion=1.2.3\n"
                       "BoardIndex=0\n"
                       "ChannelIndex=1\n"
                       "# a name with spaces kept by its quotes\n"
                       "DeviceName=\"  Cam A  \"\n"
                       "FlashBase=0\n"
                       "FlashSize=0x2000\n"
                       "FlashImage=images\\a.bin\n"
                       "Firmware=10.20\n";
    // Must come before the load: the loader creates a missing image file but not the folder it
    // lies in.
    std::filesystem::create_directory(dir / "images");
    std::string error;
    // The text is passed directly, and the path beside it serves to name the place of an error and
    // to find the folder of relative images.
    ASSERT_TRUE(sim::LoadDescriptionText(text, DescriptionFile(), &error)) << error;
    auto state = sim::Inspect(0);
    // Stops the test here if there is no channel 0, because the lines below dereference the
    // result.
    ASSERT_TRUE(state);
    EXPECT_EQ(state->firmwareMajor, 10u);
    // The two parts of the version are separate whole numbers, so 10.20 gives minor 20 and not 2.
    EXPECT_EQ(state->firmwareMinor, 20u);
    EXPECT_TRUE(state->enabled);
    // Optional keys: a live video alias, at once completing requests.
    EXPECT_EQ(WalkPaths().size(), 1u);
    os::HANDLE h = Open(0);
    QVCAP_DEVICE_INFO info{};
    EXPECT_TRUE(Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, &info, sizeof info).ok);
    // Leading zeros do not matter: 0X00A1 is read as 0xA1, which is 161.
    EXPECT_EQ(info.ProductId, 0xA1u);
    // Key names ignore case, but the value keeps its own: the c is not raised to a capital.
    EXPECT_EQ(info.HardwareRev, 'c');
    EXPECT_EQ(info.HardwareVariant, 0x0Fu);
    // Unquoted values lose the spaces around them, as ProductId above did; inside quotes the two
    // at each end remain, and the quotes themselves are dropped.
    EXPECT_STREQ(info.DeviceName, "  Cam A  ");
    // The text has no Pending key, so the erase finishes inside the call.
    EXPECT_FALSE(Erase(h, 0, 1).pended);
    os::CloseHandle(h);
    // The image lies beside the description, erased.
    EXPECT_EQ(qvtest::ReadFileBytes(dir / "images" / "a.bin"), std::vector<uint8_t>(0x2000, 0xFF));
}

// The description lies in a subfolder, so an image resolved against any other folder would not be
// found in sub. The second load shows that a file that cannot be read gives false and an error
// with its name.
TEST_F(SimDescription, ImagesAreRelativeToTheDescriptionFile) {
    std::filesystem::create_directory(dir / "sub");
    qvtest::WriteText(dir / "sub" / "cards.ini", One(Channel(0)));
    std::string error;
    ASSERT_TRUE(sim::LoadDescriptionFile(dir / "sub" / "cards.ini", &error)) << error;
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "flash0.bin"));
    EXPECT_FALSE(sim::LoadDescriptionFile(dir / "none.ini", &error));
    EXPECT_NE(error.find("none.ini"), std::string::npos) << error;
}

// Follows the flash through its two ways to disk: a device write, which is looked for after the
// handle closes, and PokeFlash, which is looked for at once because no handle is open then.
TEST_F(SimDescription, TheImageFollowsTheFlashWhenNoHandleIsOpen) {
    Load({Channel(0)});
    std::filesystem::path image = dir / "flash0.bin";
    os::HANDLE h = Open(0);
    ASSERT_TRUE(Write(h, kBase + 3, {0x12}).ok);
    os::CloseHandle(h);
    // The image starts at the flash base, so address kBase + 3 is byte 3 of the file.
    EXPECT_EQ(qvtest::ReadFileBytes(image)[3], 0x12);

    ASSERT_TRUE(sim::PokeFlash(0, kUpgrade, Header({.major = 6, .minor = 7})));
    // kUpgrade lies 0x1000 above the base, hence offset 4096; the header written there begins with
    // Q.
    EXPECT_EQ(qvtest::ReadFileBytes(image)[4096], 'Q');

    // Loaded again, the card finds its flash as it was left, and boots from it after a
    // power cycle.
    sim::Reset();
    // An image that exists with the right size is taken over as it is, not erased again; otherwise
    // the 0x12 would read as 0xFF.
    Load({Channel(0)});
    EXPECT_EQ(sim::PeekFlash(0, kBase + 3, 1), std::vector<uint8_t>{0x12});
    ASSERT_TRUE(sim::PowerCycle(0));
    EXPECT_EQ(sim::Inspect(0)->firmwareMajor, 6u);
}

// The handle is left open on purpose, so that no close can have written the image before Reset
// does. The value 0x00 cannot be confused with the 0xFF of a fresh image.
TEST_F(SimDescription, AResetWritesBackWhatAnOpenHandleChanged) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    ASSERT_TRUE(Write(h, kBase, {0x00}).ok);
    sim::Reset();
    EXPECT_EQ(qvtest::ReadFileBytes(dir / "flash0.bin")[0], 0x00);
    EXPECT_TRUE(os::CloseHandle(h)); // the handle outlives its card, and closes
}

TEST_F(SimDescription, TheJournalListsEveryAnsweredRequest) {
    std::filesystem::path file = dir / "journal.txt";
    ::setenv("QVSIM_JOURNAL", file.c_str(), 1);
    // The variable is set only around this call, so the load is what picks up the journal path;
    // later requests still reach the file after it is unset.
    Load({Channel(0), Channel(1).Set("OtherMaker", "1")});
    ::unsetenv("QVSIM_JOURNAL");
    os::HANDLE h = Open(0);
    SetSupport(h);
    QVCAP_DEVICE_INFO info;
    Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, &info, sizeof info);
    std::vector<uint8_t> out;
    Read(h, kUpgrade, 157, &out);
    Erase(h, kBase + 0x2000, 0x10000);
    Write(h, kBase + 0x2000, {1, 2});
    Reload(h);
    // A reload with the argument 3 is refused, yet it still gets its line, with ok=0.
    Reload(h, 3);
    os::CloseHandle(h);
    os::HANDLE other = Open(1);
    SetSupport(other);
    os::CloseHandle(other);
    // Done after the handles are closed; disabling and enabling the device are journalled like
    // requests, under the channel that owns the instance id.
    ChangeState(sim::InstanceId(0), false);
    ChangeState(sim::InstanceId(0), true);
    // Closing a handle leaves no line. Addresses are written in hex and lengths in decimal, so the
    // erase of 0x10000 bytes at kBase + 0x2000 shows addr=0x102000 len=65536.
    std::vector<std::string> expected = {
        "ch=0 op=open ok=1",
        "ch=0 op=setsupport ok=1",
        "ch=0 op=info ok=1",
        "ch=0 op=read addr=0x101000 len=157 ok=1",
        "ch=0 op=erase addr=0x102000 len=65536 ok=1",
        "ch=0 op=write addr=0x102000 len=2 ok=1",
        "ch=0 op=reload ok=1",
        "ch=0 op=reload ok=0",
        "ch=1 op=open ok=1",
        "ch=1 op=setsupport ok=0",
        "ch=0 op=disable ok=1",
        "ch=0 op=enable ok=1",
    };
    EXPECT_EQ(sim::Journal(), expected);
    std::string text;
    for (const std::string& line : expected)
        text += line + "\n";
    std::vector<uint8_t> written = qvtest::ReadFileBytes(file);
    // The file must hold the same lines in the same order as the journal in memory, each ended by
    // one newline, the last one too.
    EXPECT_EQ(std::string(written.begin(), written.end()), text);
    sim::ClearJournal();
    EXPECT_TRUE(sim::Journal().empty());
}

// Four threads share one journal, each with its own channel and handle. Order between channels is
// free; what must hold is that each line is whole, none is lost, and file and memory agree on the
// number.
TEST_F(SimDescription, ChannelsAnsweringAtOnceNeverMixTheirJournalLines) {
    std::filesystem::path file = dir / "journal.txt";
    ::setenv("QVSIM_JOURNAL", file.c_str(), 1);
    // Two channels set Pending and two leave it out, so both settings write to the journal at the
    // same time.
    Load({Channel(0).Set("Pending", "1"), Channel(1), Channel(2).Set("Pending", "1"), Channel(3)});
    ::unsetenv("QVSIM_JOURNAL");
    std::vector<std::thread> threads;
    // The thread takes ch by value, because the loop goes on changing it while the thread runs.
    for (int ch = 0; ch < 4; ++ch)
        threads.emplace_back([ch] {
            os::HANDLE h = Open(ch);
            std::vector<uint8_t> out;
            for (uint32_t i = 0; i < 50; ++i) {
                // Each pass fills its own 16 bytes with its number, so passes never overlap; the
                // last one covers offsets 784 to 799 with the value 49.
                Write(h, kBase + i * 16, std::vector<uint8_t>(16, uint8_t(i)));
                Read(h, kBase + i * 16, 16, &out);
            }
            os::CloseHandle(h);
        });
    // The file, the journal and the flash may be examined only once no thread can add to them.
    for (auto& t : threads)
        t.join();
    std::vector<uint8_t> written = qvtest::ReadFileBytes(file);
    std::string text(written.begin(), written.end());
    // Matched against the whole line, so two lines run together fail. The group with address and
    // length is optional because an open has neither.
    std::regex line("ch=[0-3] op=(open|write|read) (addr=0x[0-9a-f]+ len=16 )?ok=1");
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); ++lines) {
        size_t end = text.find('\n', at);
        // A last line without its newline ends the test here; going on would give a wrong length
        // and a wrong next start.
        ASSERT_NE(end, std::string::npos);
        std::string one = text.substr(at, end - at);
        EXPECT_TRUE(std::regex_match(one, line)) << one;
        at = end + 1;
    }
    // Each thread makes one open, 50 writes and 50 reads, which is 101 lines and 404 in all.
    EXPECT_EQ(lines, 4u * 101);
    EXPECT_EQ(sim::Journal().size(), lines);
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ(sim::PeekFlash(ch, kBase + 49 * 16, 16), std::vector<uint8_t>(16, 49));
}

// The first device call loads the description by itself.
class SimLazyLoad : public SimTest {
protected:
    // The variable is removed before the base set-up, so a value inherited from the shell that
    // started the tests cannot choose the cards.
    void SetUp() override {
        ::unsetenv("QVSIM_CARDS");
        SimTest::SetUp();
    }
    // The variable and the module path hold for the whole process, so both are put back here
    // before the next test can load from a folder of this one.
    void TearDown() override {
        ::unsetenv("QVSIM_CARDS");
        os::host::SetModulePath(u"");
        SimTest::TearDown();
    }
};

// Unload leaves the simulator ready to load again. Asking for the channel count does not set that
// off, but walking the device paths does, and the load also creates the images beside bench.ini.
TEST_F(SimLazyLoad, TheFirstDeviceCallLoadsQvsimCards) {
    qvtest::WriteText(dir / "bench.ini", Description({Channel(0), Channel(1)}));
    ::setenv("QVSIM_CARDS", (dir / "bench.ini").c_str(), 1);
    sim::Unload();
    EXPECT_EQ(sim::ChannelCount(), 0u); // nothing until a device call
    EXPECT_EQ(WalkPaths().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(dir / "flash1.bin"));
}

TEST_F(SimLazyLoad, WithoutQvsimCardsTheIniBesideTheProgramIsRead) {
    qvtest::WriteText(dir / "qvsim.ini", One(Channel(0)));
    // The program file itself is never created; its path only tells the simulator in which folder
    // to look for qvsim.ini.
    os::host::SetModulePath(qvtest::ProgramPath(dir / "VEVuzudad.exe"));
    sim::Unload();
    // Opening a file is no device call: it neither loads nor stops on the description.
    std::u16string missing = qvtest::ProgramPath(dir / "missing.bin");
    EXPECT_EQ(os::CreateFileW(missing.c_str(), os::GENERIC_READ, 0, nullptr, os::OPEN_EXISTING, 0,
                              nullptr),
              os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::ChannelCount(), 0u);
    // The walk is the first device call, so the count goes from 0 before it to 1 after it.
    EXPECT_EQ(WalkPaths().size(), 1u);
    EXPECT_EQ(sim::ChannelCount(), 1u);
}

// With no variable set and no qvsim.ini in the folder of the program, having no cards is a normal
// result. A file that QVSIM_CARDS names but that does not exist is an error instead.
TEST_F(SimLazyLoad, WithoutAnyDescriptionThereAreNoChannels) {
    os::host::SetModulePath(qvtest::ProgramPath(dir / "VEVuzudad.exe"));
    sim::Unload();
    EXPECT_TRUE(WalkPaths().empty());
    EXPECT_EQ(sim::ChannelCount(), 0u);
}

// Loads by an explicit call, which hands the error back where a device call would end the process.
// The variable is read anew each time and a failure is not remembered, so the second call succeeds
// with three channels.
TEST_F(SimLazyLoad, ToolsLoadTheSameDescriptionAndGetTheErrorBack) {
    qvtest::WriteText(dir / "bad.ini", One(Channel(0).Set("Timing", "maybe")));
    qvtest::WriteText(dir / "good.ini", Description({Channel(0), Channel(1), Channel(2)}));
    ::setenv("QVSIM_CARDS", (dir / "bad.ini").c_str(), 1);
    std::string error;
    EXPECT_FALSE(sim::LoadDefaultDescription(&error));
    EXPECT_TRUE(error.starts_with((dir / "bad.ini").string() + ":13: Timing: ")) << error;
    ::setenv("QVSIM_CARDS", (dir / "good.ini").c_str(), 1);
    EXPECT_TRUE(sim::LoadDefaultDescription(&error)) << error;
    EXPECT_EQ(sim::ChannelCount(), 3u);
}

TEST_F(SimLazyLoad, ABadDescriptionStopsThePlatformWithStatus2) {
    qvtest::WriteText(dir / "bad.ini", One(Channel(0).Set("Timing", "maybe")));
    ::setenv("QVSIM_CARDS", (dir / "bad.ini").c_str(), 1);
    sim::Unload();
    // The walk runs in a child process, which must exit with status 2 and print text that matches
    // the pattern; the test process goes on.
    EXPECT_EXIT(WalkPaths(), ::testing::ExitedWithCode(2), "bad\\.ini:13: Timing: ");
    ::setenv("QVSIM_CARDS", (dir / "absent.ini").c_str(), 1);
    EXPECT_EXIT(WalkPaths(), ::testing::ExitedWithCode(2), "absent\\.ini");
    // Both exits happened in child processes, so this one is still as Unload left it, with the
    // variable naming an absent file. The reset comes before the teardown.
    sim::Reset();
}

} // namespace
