// qvflash driven in-process over emulated cards: its list, upgrade and verify, the run
// log, the skipped packages and every refusal, each with its exit status.
#include "tools/qvflash/qvflash.h"

#include "flash/status_codes.h"
#include "package/manifest.h"
#include "package/sha256.h"
#include "platform/host_objects.h"
#include "platform/text.h"
#include "sim/sim.h"
#include "support/dialog_fixture.h"
#include "support/sim_cards.h"
#include "tools/qvflash/qvflash_log.h"
#include "tools/qvflash/qvflash_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qvtest {
namespace {

constexpr uint32_t kBase = 0x100000;

// Three cards of three products: one behind its package, one ahead of it, one without.
Card Behind() {
    Card c;
    c.name = "Quad";
    return c;
}
Card Ahead() {
    Card c;
    c.product = 0x0204;
    c.rev = 'B';
    c.firmware = "2.0";
    c.name = "Duo";
    c.board = 12;
    c.channel = 3;
    return c;
}
Card Orphan() {
    Card c;
    c.product = 0x0306;
    c.name = "Solo";
    c.board = 2;
    c.channel = 1;
    return c;
}

std::vector<uint8_t> Body(size_t size, uint8_t seed) {
    std::vector<uint8_t> body(size);
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 9));
    return body;
}

// A package of two sections for the upgrade region (one of them CLR) and one for the
// factory region; 70000 bytes make the image two chunks.
PackageContents Package(const Card& card, uint16_t major, uint16_t minor, uint16_t region) {
    return PackageFor(card, major, minor, region,
                      {{"Upgrade.Image", kBase + 0x10000, Body(70000, 1)},
                       {"Upgrade.CLR", kBase + 0x30000, Body(4096, 2)},
                       {"Factory.Image", kBase + 0x40000, Body(5000, 3)}});
}

struct Result {
    int status = -1;
    std::string out, err;
};

// A flash address as the journal writes it.
std::string HexAddress(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", address);
    return text;
}

size_t Count(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(part) != std::string::npos;
    }));
}

std::vector<std::string> ResultChannels(const std::filesystem::path& file);
std::string Field(const std::string& channel, const std::string& name);

class QvflashTest : public ::testing::Test {
protected:
    void SetUp() override {
        os::host::SetSleepScale(0);
        sim::SetMachine({});
        unsetenv("QV_PROGRAMDATA");
    }
    void TearDown() override {
        sim::Reset();
        sim::SetMachine({});
        os::host::SetModulePath(u"");
        os::host::WatchFileCloses({});
        os::host::SetSleepScale(1);
        unsetenv("QV_PROGRAMDATA");
    }

    // Loads the cards and writes the packages (p0.qvf, ...) into the packages folder.
    void Prepare(const std::vector<Card>& cards, const std::vector<PackageContents>& packages) {
        dir.emplace();
        ASSERT_TRUE(LoadCards(*dir, cards));
        std::filesystem::create_directories(*dir / "packages");
        std::filesystem::create_directories(*dir / "program");
        for (size_t i = 0; i < packages.size(); ++i)
            WriteFile(*dir / "packages" / ("p" + std::to_string(i) + ".qvf"),
                      BuildPackage(packages[i]));
        os::host::SetModulePath(ProgramPath(*dir / "program" / "qvflash"));
        sim::ClearJournal();
    }

    std::string Folder() const { return (*dir / "packages").string(); }
    std::string LogFile() const { return (*dir / "run.log").string(); }

    Result Run(std::vector<std::string> args, const std::string& input = "",
               bool interactive = false) {
        std::vector<std::u16string> wide;
        for (const std::string& a : args)
            wide.push_back(text::FromUtf8(a));
        return RunWide(wide, input, interactive);
    }
    Result RunWide(const std::vector<std::u16string>& wide, const std::string& input = "",
                   bool interactive = false) {
        std::istringstream in(input);
        std::ostringstream out, err;
        qvflash::Console console{in, out, err, interactive};
        Result r;
        r.status = qvflash::Run(wide, console);
        r.out = out.str();
        r.err = err.str();
        return r;
    }
    // An upgrade without confirmation, with the packages folder and the log file.
    Result Upgrade(std::vector<std::string> extra) {
        std::vector<std::string> args = {"upgrade", "--yes", "--packages",
                                         Folder(),  "--log", LogFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Run(args);
    }
    // A second upgrade without reload over channel 01-0's staged firmware: it ends with
    // 3010, says the channel is staged and unchanged, and neither erases nor writes.
    // Returns the result document's path.
    std::string UpgradeOverStagedFirmware() {
        sim::ClearJournal();
        const std::string result = (*dir / "result.json").string();
        Result again = Upgrade({"--no-reload", "--result", result});
        EXPECT_EQ(again.status, qvflash::EXIT_RESTART) << again.err;
        EXPECT_NE(again.out.find("result: 01-0 Quad: 17 staged, power cycle pending\n"),
                  std::string::npos)
            << again.out;
        EXPECT_EQ(Count(sim::Journal(), "op=erase") + Count(sim::Journal(), "op=write"), 0u);
        std::string quad = ResultChannels(result).at(0);
        EXPECT_EQ(Field(quad, "staged"), "true");
        EXPECT_EQ(Field(quad, "changed"), "false");
        return result;
    }
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::ifstream in(*dir / "run.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::optional<TempDir> dir;
};

TEST_F(QvflashTest, ListShowsTheDialogsRowsAsTextAndJson) {
    Prepare({Behind(), Ahead(), Orphan()}, {Package(Behind(), 1, 6, 2), Package(Ahead(), 1, 9, 1)});
    RunFromUpgradeRegion(0, Behind(), 2);
    Result text = Run({"list", "--packages", Folder()});
    EXPECT_EQ(text.status, qvflash::EXIT_OK) << text.err;
    EXPECT_EQ(text.out,
              "Device Name  Driver    H/W Rev  F/W Installed  F/W Available  Region  Staged  "
              "Firmware Status\n"
              "01-0 Quad    2.5.1234  A        1.5            1.6            2       no      "
              "Upgrade required, and can be safely re-installed\n"
              "12-3 Duo     2.5.1234  B        2.0            1.9            0       no      "
              "Product is up to date with latest firmware\n"
              "02-1 Solo    2.5.1234  A        1.5            --             0       no      "
              "Can't find the firmware file\n");

    Result json = Run({"list", "--json", "--packages", Folder()});
    EXPECT_EQ(json.status, qvflash::EXIT_OK) << json.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        json.out, m,
        std::regex(R"(\{"name": "01-0 Quad", "key": "01-0", "board": 1, "channel": 0, )"
                   R"("driver": "2\.5\.1234", "hardwareRev": "A", "product": "0x0102", )"
                   R"x("variant": 0, "instanceId": "([^"]*)", "installed": "1\.5", )x"
                   R"("available": "1\.6", "region": 2, "upgradeRequired": true, )"
                   R"("staged": false, "safeReinstall": true, )"
                   R"("decision": "Upgrade required, and can be safely re-installed"\})")))
        << json.out;
    std::string id;
    for (char ch : text::ToUtf8(sim::InstanceId(0)))
        id += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_EQ(m[1].str(), id);
    EXPECT_NE(json.out.find(R"("available": null, "region": 0, "upgradeRequired": false, )"
                            R"("staged": false, "safeReinstall": false, )"
                            R"("decision": "Can't find the firmware file"})"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(json.out.substr(0, 14), "{\"channels\": [");
    EXPECT_EQ(json.out.substr(json.out.size() - 4), "\n]}\n");
}

// The final code of each channel as the result lines give it.
std::vector<int> Finals(const std::string& out) {
    std::vector<int> codes;
    std::regex line(R"(result: [^:]*: (\d+) )");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it)
        codes.push_back(std::stoi((*it)[1]));
    return codes;
}

struct UpgradeCase {
    const char* name;
    std::vector<std::string> faults; // per channel, "" for none
    std::vector<std::string> args;
    int status;
    std::vector<int> finals;
    const char* err; // a part of the standard error line; "" for none
    // Per channel in the result document: 'y' where it is `changed`, and where it needs
    // a `powerCycle`.
    std::string changed, powerCycle;
};

// Each channel's object in a result document, one per line.
std::vector<std::string> ResultChannels(const std::filesystem::path& file) {
    std::vector<std::string> channels;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("  {\"name\": ", 0) == 0)
            channels.push_back(line);
    return channels;
}

// The value of a field of one channel's object, as the document writes it.
std::string Field(const std::string& channel, const std::string& name) {
    std::smatch m;
    std::regex field("\"" + name + "\": (\"[^\"]*\"|[^,}]+)");
    return std::regex_search(channel, m, field) ? m[1].str() : "(none)";
}

// The document's top-level "pending", as written: "reboot", "powerCycle" or null.
std::string Pending(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string head;
    std::getline(in, head);
    std::smatch m;
    return std::regex_search(head, m, std::regex(R"("pending": ("[^"]*"|null), "channels")"))
               ? m[1].str()
               : "(none)";
}

std::string Flags(const std::vector<std::string>& channels, const std::string& name) {
    std::string flags;
    for (const std::string& c : channels)
        flags += Field(c, name) == "true" ? 'y' : 'n';
    return flags;
}

TEST_F(QvflashTest, UpgradeRunsTheDialogsPhasesAndEndsWithTheirStatus) {
    const UpgradeCase cases[] = {
        {"reload", {"", "", ""}, {}, 0, {16, 2, 1}, "", "ynn", "nnn"},
        {"no reload",
         {"", "", ""},
         {"--no-reload"},
         3010,
         {17, 2, 1},
         "power cycle is needed for 01-0 Quad",
         "ynn",
         "ynn"},
        {"forced", {"", "", ""}, {"--force"}, 0, {16, 16, 1}, "", "yyn", "nnn"},
        {"forced, no reload",
         {"", "", ""},
         {"--force", "--no-reload"},
         3010,
         {17, 17, 1},
         "01-0 Quad, 12-3 Duo",
         "yyn",
         "yyn"},
        {"erase fails",
         {"Faults=erase:fail@*", "", ""},
         {},
         1,
         {4, 2, 1},
         "failed on 01-0 Quad",
         "ynn",
         "nnn"},
        {"verify fails, no reload",
         {"Faults=read:flip@p1", "", ""},
         {"--no-reload"},
         1,
         {6, 2, 1},
         "failed on 01-0 Quad",
         "ynn",
         "nnn"},
        {"reload refused",
         {"Faults=reload:fail@*", "", ""},
         {},
         1,
         {10, 2, 1},
         "failed on 01-0 Quad; a power cycle is needed",
         "ynn",
         "ynn"},
        {"disable asks for a reboot",
         {"Faults=disable:lie@*", "", ""},
         {},
         1,
         {13, 2, 1},
         "a power cycle is needed",
         "ynn",
         "ynn"},
        {"only 12-3, forced",
         {"", "", ""},
         {"--channels", "12-3", "--force"},
         0,
         {16},
         "",
         "y",
         "n"},
        {"12-3 and 02-1 by instance id",
         {"", "", ""},
         {"--channels", "12-3,qvsim\\capture&prod_0306&var_00\\02&01&0002"},
         0,
         {2, 1},
         "",
         "nn",
         "nn"},
    };
    for (const UpgradeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Card> cards = {Behind(), Ahead(), Orphan()};
        for (size_t i = 0; i < cards.size(); ++i)
            if (!c.faults[i].empty())
                cards[i].extra.push_back(c.faults[i]);
        Prepare(cards, {Package(Behind(), 1, 6, 2), Package(Ahead(), 1, 9, 1)});
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--result", (*dir / "result.json").string()});
        Result r = Upgrade(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(Finals(r.out), c.finals) << r.out;
        std::vector<std::string> channels = ResultChannels(*dir / "result.json");
        std::vector<int> statuses;
        for (const std::string& channel : channels)
            statuses.push_back(std::atoi(Field(channel, "status").c_str()));
        EXPECT_EQ(statuses, c.finals);
        EXPECT_EQ(Flags(channels, "changed"), c.changed);
        EXPECT_EQ(Flags(channels, "powerCycle"), c.powerCycle);
        // The top says a power cycle is pending whenever a channel needs one, also in a
        // run that failed elsewhere.
        EXPECT_EQ(Pending(*dir / "result.json"),
                  c.powerCycle.find('y') != std::string::npos ? "\"powerCycle\"" : "null");
        if (*c.err)
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
        // Channels left out of --channels get no request beyond the scan.
        if (c.finals.size() < 3) {
            EXPECT_EQ(Count(sim::Journal(), "ch=0 op=erase") +
                          Count(sim::Journal(), "ch=0 op=reload"),
                      0u);
        }
        // The power is never cut.
        EXPECT_EQ(sim::PowerOffRequests(), 0);
    }
}

TEST_F(QvflashTest, UpgradeReportsEachStatusChangeAndProgress) {
    Card slow = Behind();
    slow.extra = {"Timing=1", "Pending=1"};
    Prepare({slow}, {PackageFor(Behind(), 1, 6, 1,
                                {{"Factory.Image", kBase + 0x10000, Body(256 * 1024, 5)}})});
    Result r = Upgrade({"--no-reload"});
    EXPECT_EQ(r.status, qvflash::EXIT_RESTART) << r.err;
    // Each change once, in the engine's order; a phase shorter than the poll may go
    // unseen, but the first and the end never do.
    const std::vector<std::string> order = {"Erasing firmware", "Writing", "Verifying firmware",
                                            "Verified", "Shut-down required"};
    std::vector<std::string> changes;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("01-0 Quad: ", 0) == 0)
            changes.push_back(line.substr(11));
    ASSERT_GE(changes.size(), 3u) << r.out;
    // Without a reload the run shows a verified channel as waiting for its power cycle
    // once its task has ended.
    EXPECT_EQ(changes.front(), "Erasing firmware");
    EXPECT_EQ(changes.back(), "Shut-down required");
    // The console names the channels that wait for a power cycle.
    EXPECT_NE(r.out.find("\na power cycle is needed for 01-0 Quad\n"), std::string::npos) << r.out;
    auto at = order.begin();
    for (const std::string& change : changes) {
        at = std::find(at, order.end(), change);
        ASSERT_NE(at, order.end()) << "out of order: " << change << "\n" << r.out;
        ++at;
    }
    // 256 KiB of erase at the timing model's 400 KiB/s: about a second and a half of
    // progress lines, at most two a second.
    size_t progress = 0;
    for (size_t at = r.out.find("progress: 01-0 Quad: Erasing firmware ... ");
         at != std::string::npos; at = r.out.find("progress: ", at + 1))
        ++progress;
    EXPECT_GE(progress, 1u) << r.out;
    EXPECT_LE(progress, 6u) << r.out;
}

TEST_F(QvflashTest, ConfirmationIsAskedOnATerminalAndRefusedWithoutOne) {
    Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
    std::vector<std::string> args = {"upgrade", "--packages", Folder(), "--log", LogFile()};
    Result piped = Run(args, "y\n", false);
    EXPECT_EQ(piped.status, qvflash::EXIT_USAGE);
    EXPECT_NE(piped.err.find("not a terminal; give --yes"), std::string::npos);
    EXPECT_TRUE(sim::Journal().empty());

    Result no = Run(args, "n\n", true);
    EXPECT_EQ(no.status, qvflash::EXIT_FAILED);
    EXPECT_NE(no.out.find("CAUTION!!!\nAre you sure you want to upgrade the firmware?\n"),
              std::string::npos)
        << no.out;
    EXPECT_EQ(no.err, "qvflash: upgrade not confirmed; nothing was written\n");
    EXPECT_EQ(Count(sim::Journal(), "op=erase"), 0u);

    Result yes = Run(args, "y\n", true);
    EXPECT_EQ(yes.status, qvflash::EXIT_OK) << yes.err;
    EXPECT_EQ(Finals(yes.out), std::vector<int>{16});
}

TEST_F(QvflashTest, VerifyComparesTheRunningRegionAndWritesNothing) {
    Prepare({Behind(), Orphan()}, {Package(Behind(), 1, 6, 2)});
    RunFromUpgradeRegion(0, Behind(), 2);
    ASSERT_EQ(Upgrade({}).status, qvflash::EXIT_OK);

    sim::ClearJournal();
    Result good = Run({"verify", "--packages", Folder()});
    EXPECT_EQ(good.status, qvflash::EXIT_OK) << good.out << good.err;
    EXPECT_EQ(good.out, "01-0 Quad: upgrade region against p0.qvf 1.6\n"
                        "  header at 0x00101000, 241 bytes: match\n"
                        "  section 0 Upgrade.Image at 0x00110000, 70000 bytes: match\n"
                        "  section 1 Upgrade.CLR at 0x00130000, 4096 bytes (CLR, blank): match\n"
                        "01-0 Quad: match\n"
                        "02-1 Solo: Can't find the firmware file, not verified\n");
    std::vector<std::string> journal = sim::Journal();
    EXPECT_EQ(Count(journal, "op=erase") + Count(journal, "op=write"), 0u);
    // The image's two chunks and the CLR section, read whole.
    EXPECT_EQ(Count(journal, "ch=0 op=read addr=0x110000 len=65536"), 1u);
    EXPECT_EQ(Count(journal, "ch=0 op=read addr=0x120000 len=4464"), 1u);
    EXPECT_EQ(Count(journal, "ch=0 op=read addr=0x130000 len=4096"), 1u);

    // One flipped bit in the image's second chunk, and one cleared in the CLR section.
    std::vector<uint8_t> byte = sim::PeekFlash(0, kBase + 0x10000 + 65536 + 100, 1);
    byte[0] ^= 0x10;
    sim::PokeFlash(0, kBase + 0x10000 + 65536 + 100, byte);
    sim::PokeFlash(0, kBase + 0x30000 + 7, {0xFE});
    Result flipped = Run({"verify", "--packages", Folder(), "--channels", "01-0"});
    EXPECT_EQ(flipped.status, qvflash::EXIT_FAILED);
    EXPECT_NE(flipped.out.find("section 0 Upgrade.Image at 0x00110000, 70000 bytes: differs at "
                               "0x00120064\n"),
              std::string::npos)
        << flipped.out;
    EXPECT_NE(flipped.out.find("(CLR, blank): differs at 0x00130007\n"), std::string::npos);
    EXPECT_EQ(flipped.err, "qvflash: verify found a difference on 01-0 Quad\n");

    // The factory region was never written.
    Result factory = Run({"verify", "--packages", Folder(), "--region", "factory"});
    EXPECT_EQ(factory.status, qvflash::EXIT_FAILED);
    EXPECT_NE(factory.out.find("01-0 Quad: factory region against p0.qvf 1.6\n"
                               "  header at 0x00100000, 241 bytes: differs at 0x00100000\n"),
              std::string::npos)
        << factory.out;
}

TEST_F(QvflashTest, VerifyAfterARunIntoTheOtherRegion) {
    // The card runs 1.5 from its upgrade region; a package of region 1 goes to the
    // factory region, and without a reload the card still runs from the upgrade region.
    Prepare({Behind()}, {Package(Behind(), 1, 6, 1)});
    RunFromUpgradeRegion(0, Behind(), 2);
    ASSERT_EQ(Upgrade({"--no-reload"}).status, qvflash::EXIT_RESTART);

    Result running = Run({"verify", "--packages", Folder()});
    EXPECT_EQ(running.status, qvflash::EXIT_FAILED);
    EXPECT_NE(running.out.find("upgrade region against p0.qvf 1.6\n  header at 0x00101000"),
              std::string::npos)
        << running.out;
    Result factory = Run({"verify", "--packages", Folder(), "--region", "factory"});
    EXPECT_EQ(factory.status, qvflash::EXIT_OK) << factory.out;
    EXPECT_NE(factory.out.find("  section 2 Factory.Image at 0x00140000, 5000 bytes: match\n"),
              std::string::npos)
        << factory.out;
}

TEST_F(QvflashTest, TheLogHasALinePerChannelAndPhase) {
    Card broken = Behind();
    broken.product = 0x0408;
    broken.extra = {"Faults=erase:fail@*"};
    Prepare({Behind(), Ahead(), Orphan(), broken},
            {Package(Behind(), 1, 6, 2), Package(Ahead(), 1, 9, 1), Package(broken, 3, 0, 1)});
    Upgrade({});
    std::vector<std::string> lines = LogLines();
    // The channel whose erase failed gets no reload, so no reload line.
    ASSERT_EQ(lines.size(), 5u);
    const std::string stamp = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )";
    const std::string id = R"( instance="QVSIM\\\\CAPTURE&PROD_)";
    // Each channel's seconds are its own time in the phase, a few at most here.
    const char* expected[] = {
        R"(phase=upgrade channel=0 name="01-0 Quad")",
        R"(0102&VAR_00\\\\01&00&0000" product=0x0102 rev=A variant=0 before=1\.5 package="p0\.qvf" version=1\.6 region=factory attempts=1 seconds=\d\.\d\d status=8 text="Verified"$)",
        R"(phase=upgrade channel=1 name="12-3 Duo")",
        R"(0204&VAR_00\\\\12&03&0001" product=0x0204 rev=B variant=0 before=2\.0 package="p1\.qvf" version=1\.9 region=none attempts=0 seconds=\d\.\d\d status=2 text="Product is up to date with latest firmware"$)",
        R"(phase=upgrade channel=2 name="02-1 Solo")",
        R"(0306&VAR_00\\\\02&01&0002" product=0x0306 rev=A variant=0 before=1\.5 package=none version=-- region=none attempts=0 seconds=\d\.\d\d status=1 text="Can't find the firmware file"$)",
        R"(phase=upgrade channel=3 name="01-0 Quad")",
        R"(0408&VAR_00\\\\01&00&0003" product=0x0408 rev=A variant=0 before=1\.5 package="p2\.qvf" version=3\.0 region=factory attempts=3 seconds=\d\.\d\d status=4 text="Error in erasing"$)",
        R"(phase=reload channel=0 name="01-0 Quad")",
        R"(0102&VAR_00\\\\01&00&0000" product=0x0102 rev=A variant=0 before=1\.5 package="p0\.qvf" version=1\.6 region=factory attempts=1 seconds=\d\.\d\d status=16 text="Firmware installation successful"$)",
    };
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_search(
            lines[i], std::regex(stamp + expected[2 * i] + id + expected[2 * i + 1])))
            << lines[i];

    // A second run appends.
    Upgrade({"--channels", "02-1"});
    EXPECT_EQ(LogLines().size(), 6u);
}

TEST_F(QvflashTest, TheDefaultLogIsInAProtectedCommonFolderAndNeverBesideTheProgram) {
    Prepare({Orphan()}, {Package(Behind(), 1, 6, 2)});
    setenv("QV_PROGRAMDATA", (*dir / "common").string().c_str(), 1);
    std::filesystem::create_directories(*dir / "common");
    EXPECT_EQ(Run({"upgrade", "--yes", "--packages", Folder()}).status, qvflash::EXIT_OK);
    EXPECT_EQ(Run({"upgrade", "--yes", "--packages", Folder()}).status, qvflash::EXIT_OK);
    std::filesystem::path folder = *dir / "common" / "VEVuzudad";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::ifstream in(folder / "qvflash.log");
    size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        lines += line.find(" phase=upgrade channel=0 ") != std::string::npos;
    EXPECT_EQ(lines, 2u) << "appended";

    // A common folder that cannot hold a folder ends the command: the log never goes
    // beside the program, where whoever may write that folder would choose what it is.
    WriteText(*dir / "blocked", "a file");
    setenv("QV_PROGRAMDATA", (*dir / "blocked").string().c_str(), 1);
    sim::ClearJournal();
    Result r = Run({"upgrade", "--yes", "--packages", Folder()});
    EXPECT_EQ(r.status, qvflash::EXIT_USAGE);
    EXPECT_NE(r.err.find("give --log FILE"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(*dir / "program" / "qvflash.log"));
    EXPECT_TRUE(sim::Journal().empty());
}

// A host path as the program names it, backslashes for slashes.
std::string Backslashed(const std::filesystem::path& p) {
    std::string s = p.string();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}
// The same inside a JSON string.
std::string JsonPath(const std::filesystem::path& p) {
    std::string s = p.string(), out;
    for (char c : s)
        out += c == '/' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// Every name under `root`, links not followed.
std::set<std::string> Tree(const std::filesystem::path& root) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        names.insert(e.path().lexically_relative(root).string());
    return names;
}

// The log folder is made with its mode whatever the process's umask would take away.
TEST_F(QvflashTest, TheLogFolderIsMadeWithItsModeWhateverTheUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        Prepare({Orphan()}, {Package(Behind(), 1, 6, 2)});
        setenv("QV_PROGRAMDATA", (*dir / "common").string().c_str(), 1);
        std::filesystem::create_directories(*dir / "common");
        mode_t old = ::umask(mask);
        Result r = Run({"upgrade", "--yes", "--packages", Folder()});
        ::umask(old);
        EXPECT_EQ(r.status, qvflash::EXIT_OK) << r.err;
        struct stat st {};
        ASSERT_EQ(::stat((*dir / "common" / "VEVuzudad").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

// Anything an ordinary user may have put where the log goes is refused, before a card
// is asked anything, rather than followed or written through.
TEST_F(QvflashTest, ALogPlaceSomeoneElseCouldSteerIsRefused) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& common, const fs::path& dir)> plant;
        bool explicitLog; // --log {dir}/run.log, else the default log under common
        const char* err;
    };
    const Case cases[] = {
        {"log is a link",
         [](const fs::path&, const fs::path& d) {
             WriteText(d / "target.log", "");
             fs::create_symlink(d / "target.log", d / "run.log");
         },
         true, "run.log: it is a link (a reparse point), which is not followed (--log)"},
        {"log is a dangling link",
         [](const fs::path&, const fs::path& d) {
             fs::create_symlink(d / "target.log", d / "run.log");
         },
         true, "run.log: it is a link"},
        {"log has a second name",
         [](const fs::path&, const fs::path& d) {
             WriteText(d / "target.log", "");
             fs::create_hard_link(d / "target.log", d / "run.log");
         },
         true, "run.log: it has more than one name (a hard link) (--log)"},
        {"default log is a link",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(c / "VEVuzudad");
             fs::create_symlink(d / "target.log", c / "VEVuzudad" / "qvflash.log");
         },
         false, "qvflash.log: it is a link"},
        {"default log has a second name",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(c / "VEVuzudad");
             WriteText(d / "target.log", "");
             fs::create_hard_link(d / "target.log", c / "VEVuzudad" / "qvflash.log");
         },
         false, "qvflash.log: it has more than one name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
        fs::path common = *dir / "common";
        fs::create_directories(common);
        setenv("QV_PROGRAMDATA", common.string().c_str(), 1);
        c.plant(common, dir->path());
        std::set<std::string> before = Tree(dir->path());
        std::vector<std::string> args = {"upgrade", "--yes", "--packages", Folder()};
        if (c.explicitLog)
            args.insert(args.end(), {"--log", (*dir / "run.log").string()});
        Result r = Run(args);
        EXPECT_EQ(r.status, qvflash::EXIT_USAGE);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.explicitLog ? "(--log)" : "give --log FILE"), std::string::npos)
            << r.err;
        EXPECT_TRUE(sim::Journal().empty());
        EXPECT_EQ(r.out, "");
        if (fs::exists(*dir / "target.log")) {
            EXPECT_EQ(fs::file_size(*dir / "target.log"), 0u);
        }
        EXPECT_EQ(Tree(dir->path()), before) << "a refused log creates nothing";
    }
}

// An administrator's own way to a folder (a linked folder, a path through "..") reaches
// the same folder: the log is written there, not refused.
TEST_F(QvflashTest, ALogThroughALinkedFolderIsWrittenThere) {
    namespace fs = std::filesystem;
    Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
    fs::create_directories(*dir / "logs");
    fs::create_directory_symlink(*dir / "logs", *dir / "linked");
    for (const char* way : {"linked/run.log", "linked/../logs/run.log"}) {
        SCOPED_TRACE(way);
        Result r = Run({"upgrade", "--yes", "--no-reload", "--packages", Folder(), "--log",
                        (*dir / way).string()});
        EXPECT_NE(r.status, qvflash::EXIT_USAGE) << r.err;
    }
    std::ifstream in(*dir / "logs" / "run.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(Count(lines, " phase=upgrade channel=0 "), 2u);
}

// An existing log folder is taken when it is ours or root's and not open to others.
// Anything else at its name (a link, a file, a folder others may write or that another
// user owns) would keep every later run out: it is renamed aside, said on the console
// and in the log, and a folder of ours is made in its place.
TEST_F(QvflashTest, ALogFolderSomeoneElsePreparedIsPutAside) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& dir)> plant;
        const char* reason; // "" when the folder is taken as it is
    };
    const Case cases[] = {
        {"ours, others may read",
         [](const fs::path& f, const fs::path&) {
             fs::create_directories(f);
             fs::permissions(f,
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
         },
         ""},
        {"a link",
         [](const fs::path& f, const fs::path& d) {
             fs::create_directories(d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", f);
         },
         "it is a link (a reparse point), which is not followed"},
        {"open to others",
         [](const fs::path& f, const fs::path&) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms::all);
         },
         "others than the administrators may write it: others may write it (mode 0777)"},
        {"writable by its group",
         [](const fs::path& f, const fs::path&) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms::owner_all | fs::perms::group_all);
         },
         "others than the administrators may write it: its group may write it (mode 0770)"},
        {"a file", [](const fs::path& f, const fs::path&) { WriteText(f, "planted"); },
         "it is not a folder"},
        // Only root can give a folder to another user here.
        {"another user's",
         [](const fs::path& f, const fs::path&) {
             fs::create_directories(f);
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() == 0 ? "it is owned by neither the system nor the administrators" : ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
        const fs::path common = *dir / "common", folder = common / "VEVuzudad";
        fs::create_directories(common);
        setenv("QV_PROGRAMDATA", common.string().c_str(), 1);
        c.plant(folder, dir->path());
        const fs::file_type planted = fs::symlink_status(folder).type();
        Result r = Run({"upgrade", "--yes", "--no-reload", "--packages", Folder()});
        EXPECT_EQ(r.status, qvflash::EXIT_RESTART) << r.err;
        std::vector<fs::path> aside;
        for (const fs::directory_entry& e : fs::directory_iterator(common))
            if (e.path() != folder)
                aside.push_back(e.path());
        std::vector<std::string> log;
        std::ifstream in(folder / "qvflash.log");
        for (std::string line; std::getline(in, line);)
            log.push_back(line);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find(" phase=upgrade channel=0 "), std::string::npos);
        if (*c.reason == 0) {
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(log.size(), 1u);
            EXPECT_EQ(r.err.find("log folder"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // What was planted keeps its name aside, untouched: a link stays a link.
        ASSERT_EQ(aside.size(), 1u);
        const std::string renamed = aside[0].filename().string();
        EXPECT_TRUE(std::regex_match(renamed, std::regex(R"(VEVuzudad\.refused-\d{8}T\d{6}Z)")))
            << renamed;
        EXPECT_EQ(fs::symlink_status(aside[0]).type(), planted);
        EXPECT_NE(r.err.find("qvflash: the log folder " + Backslashed(folder) + " was refused (" +
                             c.reason + ") and renamed to " + Backslashed(aside[0]) +
                             "; a new one is made\n"),
                  std::string::npos)
            << r.err;
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[0].find(" folder=\"" + JsonPath(folder) + "\" renamed=\"" +
                              JsonPath(aside[0]) + "\" reason=\""),
                  std::string::npos)
            << log[0];
        if (fs::exists(*dir / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(*dir / "elsewhere"));
        }
    }
}

TEST_F(QvflashTest, SkippedPackagesAreNamedWithTheCheckThatFailed) {
    Prepare({Behind()}, {});
    std::vector<uint8_t> good = BuildPackage(Package(Behind(), 1, 6, 2));
    std::vector<uint8_t> badSum = good;
    badSum[200] ^= 1; // in the section table, under the header checksum
    std::vector<uint8_t> badBody = good;
    badBody.back() ^= 1;
    WriteFile(*dir / "packages" / "good.qvf", good);
    WriteFile(*dir / "packages" / "sum.qvf", badSum);
    WriteFile(*dir / "packages" / "body.qvf", badBody);
    WriteFile(*dir / "packages" / "short.qvf",
              std::vector<uint8_t>(good.begin(), good.begin() + 100));
    WriteFile(*dir / "packages" / "overlap.qvf",
              BuildPackage(PackageFor(Behind(), 1, 7, 2,
                                      {{"Upgrade.A", kBase + 0x10000, Body(100, 1)},
                                       {"Upgrade.B", kBase + 0x10010, Body(10, 2)}})));
    Result r = Run({"list", "--packages", Folder()});
    EXPECT_EQ(r.status, qvflash::EXIT_OK);
    std::vector<std::string> err;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        err.push_back(line);
    std::sort(err.begin(), err.end());
    EXPECT_EQ(err, (std::vector<std::string>{
                       "qvflash: skipped package body.qvf: section 2 checksum",
                       "qvflash: skipped package overlap.qvf: sections 0 and 1 overlap",
                       "qvflash: skipped package short.qvf: header too short",
                       "qvflash: skipped package sum.qvf: header checksum",
                   }));
    EXPECT_NE(r.out.find("1.6"), std::string::npos);
}

TEST_F(QvflashTest, OnlyLongNamesEndingInQvfArePackages) {
    // Backup copies that the search finds by their short names (FW~1.QVF, ...): newer,
    // or damaged, and never packages.
    Prepare({Behind()}, {});
    std::vector<uint8_t> damaged = BuildPackage(Package(Behind(), 1, 8, 2));
    damaged[200] ^= 1;
    WriteFile(*dir / "packages" / "fw.qvfold", BuildPackage(Package(Behind(), 1, 9, 2)));
    WriteFile(*dir / "packages" / "fw.qvf~", damaged);
    Result none = Run({"list", "--packages", Folder()});
    EXPECT_EQ(none.status, qvflash::EXIT_USAGE);
    EXPECT_NE(none.err.find("holds no package file (*.qvf)"), std::string::npos) << none.err;

    WriteFile(*dir / "packages" / "fw.qvf", BuildPackage(Package(Behind(), 1, 6, 2)));
    Result r = Run({"list", "--packages", Folder()});
    EXPECT_EQ(r.status, qvflash::EXIT_OK);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("1.6"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("1.9"), std::string::npos) << r.out;
}

struct BadCase {
    std::vector<std::string> args; // "{dir}" stands for the packages folder
    const char* err;
    bool scanned; // refused after the scan, which alone has reached the cards
};

TEST_F(QvflashTest, BadInputIsRefusedWithStatus2BeforeAnyRequest) {
    const BadCase cases[] = {
        {{}, "qvflash: no command given\n", false},
        {{"flash"}, "unknown command 'flash'", false},
        {{"list", "--yes"}, "list: unknown option '--yes'", false},
        {{"verify", "--force"}, "verify: unknown option '--force'", false},
        {{"list", "--json", "--json"}, "list: --json given twice", false},
        {{"list", "--packages"}, "list: --packages needs a value", false},
        // Channels go by name: an index names another card once one stops answering.
        {{"upgrade", "--yes", "--channels", "01-0,1"}, "--channels: '1' is an index", false},
        {{"upgrade", "--yes", "--channels", "01-0,"}, "--channels: an empty name", false},
        {{"list", "--expect-channels", "two"}, "--expect-channels 'two' is not a number", false},
        {{"verify", "--region", "both"}, "--region 'both' is neither upgrade nor factory", false},
        {{"list", "--packages", "{dir}/missing"}, "missing is not a folder", false},
        {{"list", "--packages", "{dir}/empty"}, "holds no package file (*.qvf)", false},
        {{"upgrade", "--yes", "--packages", "{dir}/packages", "--log", "{dir}/packages"},
         "cannot write the log",
         false},
        {{"upgrade", "--yes", "--packages", "{dir}/packages", "--log", "{dir}/run.log",
          "--channels", "01-0,05-0"},
         "--channels: '05-0' matches no channel",
         true},
        {{"verify", "--packages", "{dir}/packages", "--channels", "0-3"},
         "'0-3' matches no channel",
         true},
    };
    for (const BadCase& c : cases) {
        Prepare({Behind(), Ahead()}, {Package(Behind(), 1, 6, 2)});
        std::filesystem::create_directories(*dir / "empty");
        WriteText(*dir / "empty" / "notes.txt", "no packages here");
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (size_t at = a.find("{dir}"); at != std::string::npos)
                a.replace(at, 5, dir->path().string());
            args.push_back(a);
        }
        SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " " + c.err);
        Result r = Run(args);
        EXPECT_EQ(r.status, qvflash::EXIT_USAGE);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') >= 1, true);
        std::vector<std::string> journal = sim::Journal();
        if (c.scanned)
            EXPECT_EQ(Count(journal, "op=erase") + Count(journal, "op=write") +
                          Count(journal, "op=reload"),
                      0u);
        else
            EXPECT_TRUE(journal.empty()) << journal.front();
    }
    // No channel at all.
    Prepare({}, {Package(Behind(), 1, 6, 2)});
    Result none = Run({"list", "--packages", Folder()});
    EXPECT_EQ(none.status, qvflash::EXIT_USAGE);
    EXPECT_EQ(none.err, "qvflash: no channel found\n");
}

// Windows lets a command line carry UTF-16 that is no text; such an argument names no
// file or channel and is refused before the folder, the log or a card is touched.
TEST_F(QvflashTest, AnArgumentThatIsNotTextIsRefusedBeforeAnythingIsTouched) {
    struct Case {
        std::vector<std::u16string> args; // u"{dir}" stands for the scratch folder
        const char* err;
    };
    const Case cases[] = {
        {{u"list", u"--packages", u"{dir}/packages\xD800"}, "argument 3 is not valid text"},
        {{u"upgrade", u"--yes", u"--packages", u"{dir}/packages", u"--log", u"{dir}/r\xDC00.log"},
         "argument 6 is not valid text: a lone UTF-16 surrogate at character"},
        {{u"verify", u"--packages", u"{dir}/packages", u"--channels", u"01-0\xDBFF"},
         "argument 5 is not valid text"},
        {{u"upgrade\xDFFF", u"--yes"}, "argument 1 is not valid text"},
    };
    for (const Case& c : cases) {
        Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
        std::u16string root = text::FromUtf8(dir->path().string());
        std::vector<std::u16string> args;
        for (std::u16string a : c.args) {
            if (size_t at = a.find(u"{dir}"); at != std::u16string::npos)
                a.replace(at, 5, root);
            args.push_back(a);
        }
        SCOPED_TRACE(c.err);
        Result r = RunWide(args);
        EXPECT_EQ(r.status, qvflash::EXIT_USAGE);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(sim::Journal().empty());
        EXPECT_FALSE(std::filesystem::exists(*dir / "r\xEF\xBF\xBD.log"));
    }
    // A surrogate pair is text: the name is looked for, and not found.
    Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
    Result pair = RunWide(
        {u"list", u"--packages", text::FromUtf8(Folder()), u"--channels", u"01-0,\xD83D\xDE00"});
    EXPECT_EQ(pair.status, qvflash::EXIT_USAGE);
    EXPECT_NE(pair.err.find("matches no channel"), std::string::npos) << pair.err;
}

TEST_F(QvflashTest, MainRestrictsTheLibrarySearchToTheSystemFolderFirst) {
    os::host::TakeDefaultDllDirectories();
    for (const std::vector<std::u16string>& line :
         {std::vector<std::u16string>{u"qvflash", u"help"},
          std::vector<std::u16string>{u"qvflash", u"list", u"--packages", u"/absent"},
          std::vector<std::u16string>{u"qvflash"}, std::vector<std::u16string>{}}) {
        std::istringstream in;
        std::ostringstream out, err;
        qvflash::Console console{in, out, err, false};
        qvflash::Main(line, console);
        EXPECT_EQ(os::host::TakeDefaultDllDirectories(), os::LOAD_LIBRARY_SEARCH_SYSTEM32)
            << line.size();
    }
    // The program's own name is not a command.
    std::istringstream in;
    std::ostringstream out, err;
    qvflash::Console console{in, out, err, false};
    EXPECT_EQ(qvflash::Main({u"list", u"help"}, console), qvflash::EXIT_OK);
    EXPECT_EQ(out.str(), qvflash::USAGE);
}

} // namespace
} // namespace qvtest

namespace qvtest {
namespace {

// The driver package beside the packages, newer than the cards' 2.5.1234.
constexpr const char* kNewerDriver = "[Version]\nDriverVer=01/02/2026,2.6.0.1300\n";

struct DriverCase {
    const char* name;
    const char* machine; // the description's [Machine] line; "" for none
    std::vector<std::string> args;
    int status;
    bool installed; // the installer was asked
    bool upgraded;  // channel 0 was erased
    const char* err;
    // The other channel's driver: current, or newer than the driver package, which then
    // must not be forced onto its card.
    const char* otherDriver = "DriverVersion=2.6.1300";
};

TEST_F(QvflashTest, ANewerDriverPackageIsInstalledFirst) {
    const DriverCase cases[] = {
        {"installs, then upgrades", "", {}, qvflash::EXIT_OK, true, true, ""},
        {"asks for a reboot",
         "DriverInstall=reboot",
         {},
         qvflash::EXIT_RESTART,
         true,
         false,
         "asks for a reboot"},
        {"fails",
         "DriverInstall=fails",
         {},
         qvflash::EXIT_FAILED,
         true,
         false,
         "the driver installation failed: Access is denied. (0x00000005); no firmware was "
         "written"},
        {"left out",
         "",
         {"--no-driver"},
         qvflash::EXIT_FAILED,
         false,
         false,
         "01-0 Quad left out: its driver 2.5.1234 is older than the driver package"},
        {"held by a newer driver",
         "",
         {},
         qvflash::EXIT_FAILED,
         false,
         false,
         "the driver package 2.6.1300 was not installed: 12-3 Duo runs driver 2.7.1, which is "
         "newer",
         "DriverVersion=2.7.1"},
    };
    for (const DriverCase& c : cases) {
        SCOPED_TRACE(c.name);
        Card current = Ahead();
        current.extra = {c.otherDriver}; // needs no driver, and is behind 2.1
        dir.emplace();
        std::vector<std::string> machine;
        if (*c.machine)
            machine.push_back(c.machine);
        ASSERT_TRUE(LoadCards(*dir, {Behind(), current}, machine));
        std::filesystem::create_directories(*dir / "packages" / "Vistrel");
        std::filesystem::create_directories(*dir / "program");
        WriteFile(*dir / "packages" / "p0.qvf", BuildPackage(Package(Behind(), 1, 6, 2)));
        WriteFile(*dir / "packages" / "p1.qvf", BuildPackage(Package(Ahead(), 2, 1, 1)));
        WriteText(*dir / "packages" / "Vistrel" / "QVVistrel.inf", kNewerDriver);
        os::host::SetModulePath(ProgramPath(*dir / "program" / "qvflash"));
        sim::ClearJournal();

        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--result", (*dir / "result.json").string()});
        Result r = Upgrade(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The reboot a driver installation asks for is told at the top: no channel ran.
        EXPECT_EQ(Pending(*dir / "result.json"),
                  c.status == qvflash::EXIT_RESTART ? "\"reboot\"" : "null");
        if (*c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        // The log tells why the package was not installed.
        EXPECT_EQ(Count(LogLines(), "phase=driver installed=no package=2.6.1300 newer=\"12-3 "
                                    "Duo\" driver=2.7.1"),
                  std::string(c.otherDriver) == "DriverVersion=2.6.1300" ? 0u : 1u);
        std::vector<std::string> journal = sim::Journal();
        EXPECT_EQ(Count(journal, "op=installdriver"), c.installed ? 1u : 0u);
        EXPECT_EQ(Count(journal, "ch=0 op=erase") > 0, c.upgraded);
        // The channel whose driver was current is programmed unless the installation
        // stopped the run.
        bool stopped = c.status != qvflash::EXIT_OK && c.installed;
        EXPECT_EQ(Count(journal, "ch=1 op=erase") > 0, !stopped);
        if (c.installed && c.upgraded) {
            auto install = std::find_if(journal.begin(), journal.end(), [](const std::string& l) {
                return l.find("op=installdriver") != std::string::npos;
            });
            auto erase = std::find_if(journal.begin(), journal.end(), [](const std::string& l) {
                return l.find("op=erase") != std::string::npos;
            });
            EXPECT_LT(install - journal.begin(), erase - journal.begin());
            EXPECT_NE(r.out.find("driver: installed\n"), std::string::npos);
        }
    }
}

// A packages folder given relative to the current one reaches the device installer as an
// absolute INF path: the installer resolves a relative one against its own folder.
TEST_F(QvflashTest, TheDriverPackageIsGivenToTheInstallerByItsAbsolutePath) {
    namespace fs = std::filesystem;
    const fs::path before = fs::current_path();
    for (const char* folder : {".", "./", "../packages", "./../packages/."}) {
        SCOPED_TRACE(folder);
        Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
        fs::create_directories(*dir / "packages" / "Vistrel");
        WriteText(*dir / "packages" / "Vistrel" / "QVVistrel.inf", kNewerDriver);
        fs::current_path(*dir / "packages");
        sim::ClearJournal();
        Result r = Run({"upgrade", "--yes", "--no-reload", "--force", "--packages", folder, "--log",
                        LogFile()});
        fs::current_path(before);
        EXPECT_EQ(r.status, qvflash::EXIT_RESTART) << r.err;
        std::vector<std::string> journal = sim::Journal();
        const std::string inf =
            "op=installdriver inf=" + Backslashed(fs::canonical(*dir / "packages")) +
            "\\Vistrel\\QVVistrel.inf ";
        EXPECT_EQ(Count(journal, inf), 1u) << ::testing::PrintToString(journal);
    }
}

TEST_F(QvflashTest, ANameOfTwoChannelsIsRefused) {
    Card twin = Orphan();
    twin.board = 1;
    twin.channel = 0; // the same key as Behind()
    Prepare({Behind(), twin}, {Package(Behind(), 1, 6, 2)});
    Result r = Run({"verify", "--packages", Folder(), "--channels", "01-0"});
    EXPECT_EQ(r.status, qvflash::EXIT_USAGE);
    EXPECT_NE(r.err.find("'01-0' matches 2 channels"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("name it by instance id"), std::string::npos) << r.err;
    // By instance id it is one.
    Result one =
        Run({"verify", "--packages", Folder(), "--channels", text::ToUtf8(sim::InstanceId(1))});
    EXPECT_EQ(one.status, qvflash::EXIT_OK) << one.err;
    EXPECT_NE(one.out.find("01-0 Solo: Can't find the firmware file"), std::string::npos);
}

// A machine that has lost a card fails every command that is told how many it has,
// before anything is written.
TEST_F(QvflashTest, FewerChannelsThanExpectedIsAFailure) {
    Prepare({Behind(), Ahead()}, {Package(Behind(), 1, 6, 2)});
    for (const char* command : {"list", "check", "upgrade", "verify"}) {
        SCOPED_TRACE(command);
        sim::ClearJournal();
        std::vector<std::string> args = {command, "--packages", Folder(), "--expect-channels", "3"};
        if (std::string(command) == "upgrade")
            args.insert(args.end(), {"--yes", "--log", LogFile()});
        Result r = Run(args);
        EXPECT_EQ(r.status, qvflash::EXIT_FAILED) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("1 channel (2 found of 3 expected)"), std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(Count(sim::Journal(), "op=erase"), 0u);
    }
    Result enough = Run({"list", "--packages", Folder(), "--expect-channels", "2"});
    EXPECT_EQ(enough.status, qvflash::EXIT_OK) << enough.err;
}

// An image already in its region is not written again; it only waits for a reload or a
// power cycle. check tells a deployment engine which it is.
TEST_F(QvflashTest, StagedFirmwareIsNotWrittenTwice) {
    Prepare({Behind(), Ahead()}, {Package(Behind(), 1, 6, 2), Package(Ahead(), 1, 9, 1)});
    auto writes = [] {
        std::vector<std::string> j = sim::Journal();
        return Count(j, "op=erase") + Count(j, "op=write");
    };
    Result before = Run({"check", "--packages", Folder()});
    EXPECT_EQ(before.status, qvflash::EXIT_FAILED);
    EXPECT_EQ(before.out, "upgrade required: 01-0 Quad\n");

    ASSERT_EQ(Upgrade({"--no-reload"}).status, qvflash::EXIT_RESTART);
    // The card still runs 1.5: nothing booted the new image.
    Result list = Run({"list", "--json", "--packages", Folder()});
    EXPECT_NE(list.out.find(R"("installed": "1.5", "available": "1.6", "region": 0, )"
                            R"("upgradeRequired": true, "staged": true)"),
              std::string::npos)
        << list.out;
    Result staged = Run({"check", "--packages", Folder()});
    EXPECT_EQ(staged.status, qvflash::EXIT_RESTART);
    EXPECT_EQ(staged.out, "staged, power cycle pending: 01-0 Quad\n");

    const std::string result = UpgradeOverStagedFirmware();
    EXPECT_NE(LogLines().back().find("region=none attempts=0"), std::string::npos)
        << LogLines().back();
    EXPECT_EQ(Field(ResultChannels(result).at(0), "region"), "null");
    EXPECT_EQ(Pending(result), "\"powerCycle\"");

    // With the reload, the staged image is booted without being written.
    sim::ClearJournal();
    Result reloaded = Upgrade({"--result", result});
    EXPECT_EQ(reloaded.status, qvflash::EXIT_OK) << reloaded.err;
    EXPECT_EQ(writes(), 0u);
    std::string quad = ResultChannels(result).at(0);
    EXPECT_EQ(Field(quad, "attempts"), "0");
    EXPECT_EQ(Field(quad, "after"), "\"1.6\"");
    EXPECT_EQ(Field(quad, "changed"), "true"); // restarted, so running another image
    EXPECT_EQ(Pending(result), "null");
    EXPECT_EQ(Count(sim::Journal(), "ch=0 op=reload"), 1u);
    Result after = Run({"check", "--packages", Folder()});
    EXPECT_EQ(after.status, qvflash::EXIT_OK);
    EXPECT_EQ(after.out, "up to date: 2 channels\n");

    // --force writes whatever the flash holds.
    sim::ClearJournal();
    EXPECT_EQ(Upgrade({"--force", "--channels", "01-0"}).status, qvflash::EXIT_OK);
    EXPECT_GT(writes(), 0u);
}

// What a deployment engine meets when the machine restarts without a power cycle: the
// card keeps running its old firmware whichever region it booted from, and the image
// already written waits. It is found staged in the region it went to, never written a
// second time (above all, the factory region the card falls back to is left as it is),
// and a power cycle brings it up.
TEST_F(QvflashTest, StagedFirmwareWaitsForThePowerCycleWhicheverRegionTheCardBooted) {
    struct Case {
        const char* what;
        bool bootedFromUpgrade;
        uint32_t written; // the header address the first upgrade erases
    };
    for (const Case& c : {Case{"booted from the upgrade region", true, kBase + 0x1000},
                          Case{"booted from the factory region", false, kBase}}) {
        SCOPED_TRACE(c.what);
        Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
        if (c.bootedFromUpgrade)
            RunFromUpgradeRegion(0, Behind(), 2);
        ASSERT_EQ(Upgrade({"--no-reload"}).status, qvflash::EXIT_RESTART);
        std::vector<std::string> first = sim::Journal();
        EXPECT_EQ(Count(first, "op=erase addr=" + HexAddress(c.written) + " "), 1u);
        EXPECT_EQ(Count(first, "op=erase addr=" + HexAddress(kBase) + " "),
                  c.bootedFromUpgrade ? 0u : 1u);

        // Restarted, not power cycled: the card still runs 1.5.
        ASSERT_EQ(sim::Inspect(0)->firmwareMinor, 5);
        Result check = Run({"check", "--packages", Folder()});
        EXPECT_EQ(check.status, qvflash::EXIT_RESTART) << check.out;
        EXPECT_EQ(check.out, "staged, power cycle pending: 01-0 Quad\n");
        EXPECT_NE(Run({"list", "--json", "--packages", Folder()}).out.find(R"("staged": true)"),
                  std::string::npos);

        const std::vector<uint8_t> flash = sim::PeekFlash(0, kBase, 0x200000);
        UpgradeOverStagedFirmware();
        EXPECT_TRUE(sim::PeekFlash(0, kBase, 0x200000) == flash) << "the flash changed";

        // The driver comes first, staged firmware or not: a power cycle would not do.
        std::filesystem::create_directories(*dir / "packages" / "Vistrel");
        WriteText(*dir / "packages" / "Vistrel" / "QVVistrel.inf", kNewerDriver);
        Result behind = Run({"check", "--packages", Folder()});
        EXPECT_EQ(behind.status, qvflash::EXIT_FAILED);
        EXPECT_EQ(behind.out, "upgrade required: 01-0 Quad\n");
        std::filesystem::remove_all(*dir / "packages" / "Vistrel");

        ASSERT_TRUE(sim::PowerCycle(0));
        Result after = Run({"check", "--packages", Folder()});
        EXPECT_EQ(after.status, qvflash::EXIT_OK) << after.out;
        EXPECT_EQ(sim::Inspect(0)->firmwareMinor, 6);
    }
}

// A channel whose programming could not begin had nothing written: the document says so.
TEST_F(QvflashTest, AProgrammingThatCouldNotBeginChangedNothing) {
    struct Case {
        const char* what;
        const char* fault; // a fault rule of the channel, "" for none
        int failedThreads; // thread creations that fail
    };
    // Opened by the scan, then to read its regions back, then to be programmed. Without
    // threads the regions are read on the run's own.
    for (const Case& c : {Case{"the channel does not open", "Faults=open:fail@3", 0},
                          Case{"no thread can be created", "", 1000}}) {
        SCOPED_TRACE(c.what);
        Card card = Behind();
        if (*c.fault)
            card.extra = {c.fault};
        Prepare({card}, {Package(Behind(), 1, 6, 2)});
        const std::string result = (*dir / "result.json").string();
        os::host::FailThreadCreations(c.failedThreads);
        Result r = Upgrade({"--no-reload", "--result", result});
        os::host::FailThreadCreations(0);
        EXPECT_EQ(r.status, qvflash::EXIT_FAILED) << r.out << r.err;
        std::string quad = ResultChannels(result).at(0);
        EXPECT_EQ(Field(quad, "status"), "4");
        EXPECT_EQ(Field(quad, "attempts"), "0");
        EXPECT_EQ(Field(quad, "changed"), "false");
        EXPECT_EQ(Count(sim::Journal(), "op=erase"), 0u);
    }
}

TEST_F(QvflashTest, TheResultDocumentTellsTheRunAndEachChannel) {
    Prepare({Behind(), Ahead(), Orphan()}, {Package(Behind(), 1, 6, 2), Package(Ahead(), 1, 9, 1)});
    const std::filesystem::path file = *dir / "result.json";
    Result r = Upgrade({"--result", file.string()});
    ASSERT_EQ(r.status, qvflash::EXIT_OK) << r.err;
    std::ifstream in(file);
    std::string head;
    std::getline(in, head);
    EXPECT_TRUE(std::regex_match(
        head,
        std::regex(
            R"(\{"tool": "qvflash", "version": "[0-9.]+", "host": "[^"]+", )"
            R"("command": "upgrade", "arguments": \["--yes", "--packages", ".*", )"
            R"("--result", ".*result\.json"\], "start": "[0-9-]+T[0-9:]+Z", )"
            R"("end": "[0-9-]+T[0-9:]+Z", "exitStatus": 0, "pending": null, "channels": \[)")))
        << head;
    std::vector<std::string> channels = ResultChannels(file);
    ASSERT_EQ(channels.size(), 3u);
    // The reload boots the new image: the card runs 1.6 after the run.
    const std::string& quad = channels[0];
    EXPECT_EQ(Field(quad, "name"), "\"01-0 Quad\"");
    EXPECT_EQ(Field(quad, "key"), "\"01-0\"");
    EXPECT_EQ(Field(quad, "before"), "\"1.5\"");
    EXPECT_EQ(Field(quad, "after"), "\"1.6\"");
    EXPECT_EQ(Field(quad, "region"), "\"factory\"");
    EXPECT_EQ(Field(quad, "attempts"), "1");
    EXPECT_EQ(Field(quad, "text"), "\"Firmware installation successful\"");
    std::ifstream package(*dir / "packages" / "p0.qvf", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(package)), {});
    Sha256 hash;
    hash.Update(bytes.data(), bytes.size());
    Sha256Digest digest{};
    ASSERT_TRUE(hash.Finish(&digest));
    EXPECT_NE(quad.find(R"("package": {"file": "p0.qvf", "version": "1.6", "sha256": ")" +
                        DigestHex(digest) + "\"}"),
              std::string::npos)
        << quad;
    EXPECT_EQ(Field(channels[1], "after"), "\"2.0\"");
    EXPECT_EQ(Field(channels[1], "region"), "null");
    EXPECT_EQ(Field(channels[2], "package"), "null");

    // verify: an outcome per channel instead of a status, nothing changed; 12-3 holds
    // no image of its package.
    Result verified = Run({"verify", "--packages", Folder(), "--result", file.string()});
    EXPECT_EQ(verified.status, qvflash::EXIT_FAILED);
    channels = ResultChannels(file);
    ASSERT_EQ(channels.size(), 3u);
    std::vector<std::string> outcomes;
    for (const std::string& c : channels) {
        outcomes.push_back(Field(c, "outcome"));
        EXPECT_EQ(Field(c, "status"), "(none)");
        EXPECT_EQ(Field(c, "changed"), "false");
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"\"match\"", "\"differs\"", "\"no package\""}));

    // A run that ends before any channel still leaves its document, with its status.
    Result missing = Upgrade({"--expect-channels", "4", "--result", file.string()});
    EXPECT_EQ(missing.status, qvflash::EXIT_FAILED);
    std::ifstream document(file);
    std::getline(document, head);
    EXPECT_NE(head.find(R"("exitStatus": 1, "pending": null, "channels": [)"), std::string::npos)
        << head;
    EXPECT_TRUE(ResultChannels(file).empty());
}

TEST_F(QvflashTest, AResultThatCannotBeWrittenRefusesTheRunBeforeAnyRequest) {
    Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
    for (const char* command : {"upgrade", "verify"}) {
        SCOPED_TRACE(command);
        sim::ClearJournal();
        std::vector<std::string> args = {command, "--packages", Folder(), "--result",
                                         (*dir / "missing" / "result.json").string()};
        if (std::string(command) == "upgrade")
            args.insert(args.end(), {"--yes", "--log", LogFile()});
        Result r = Run(args);
        EXPECT_EQ(r.status, qvflash::EXIT_USAGE);
        EXPECT_NE(r.err.find("--result"), std::string::npos) << r.err;
        EXPECT_EQ(Count(sim::Journal(), "op=read") + Count(sim::Journal(), "op=erase"), 0u);
    }
}

// The document replaces whatever has its name, never writes through it: a link planted
// at the path, or a second name of another file, is replaced by a new file, and what
// it pointed to keeps its content. Nothing but the document is left in the folder.
TEST_F(QvflashTest, TheResultDocumentReplacesALinkAtItsPathWithoutWritingThroughIt) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& result, const fs::path& victim)> plant;
        bool victimExists;
    };
    const Case cases[] = {
        {"nothing there", [](const fs::path&, const fs::path&) {}, true},
        {"an earlier document", [](const fs::path& r, const fs::path&) { WriteText(r, "old"); },
         true},
        {"a link to a file", [](const fs::path& r, const fs::path& v) { fs::create_symlink(v, r); },
         true},
        {"a dangling link",
         [](const fs::path& r, const fs::path& v) {
             fs::remove(v);
             fs::create_symlink(v, r);
         },
         false},
        {"a second name of a file",
         [](const fs::path& r, const fs::path& v) { fs::create_hard_link(v, r); }, true},
    };
    for (const Case& c : cases) {
        for (const char* command : {"upgrade", "verify"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
            fs::create_directories(*dir / "out");
            const fs::path result = *dir / "out" / "result.json";
            const fs::path victim = *dir / "victim.txt";
            WriteText(victim, "precious");
            c.plant(result, victim);
            std::vector<std::string> args = {command, "--packages", Folder(), "--result",
                                             result.string()};
            if (std::string(command) == "upgrade")
                args.insert(args.end(), {"--yes", "--log", LogFile()});
            Result r = Run(args);
            // verify finds the card not yet upgraded
            EXPECT_EQ(r.status,
                      std::string(command) == "upgrade" ? qvflash::EXIT_OK : qvflash::EXIT_FAILED)
                << r.err;
            EXPECT_EQ(fs::exists(victim), c.victimExists);
            if (c.victimExists) {
                std::vector<uint8_t> kept = ReadFileBytes(victim);
                EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious");
                EXPECT_EQ(fs::hard_link_count(victim), 1u);
            }
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(result)));
            EXPECT_EQ(fs::hard_link_count(result), 1u);
            EXPECT_EQ(ResultChannels(result).size(), 1u);
            std::vector<std::string> names;
            for (const fs::directory_entry& e : fs::directory_iterator(*dir / "out"))
                names.push_back(e.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"result.json"});
        }
    }
}

// A --result path that names a folder is refused before any request, and no file is
// left beside it.
TEST_F(QvflashTest, AResultPathThatIsAFolderIsRefusedBeforeAnyRequest) {
    Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
    std::filesystem::create_directories(*dir / "out" / "result.json");
    Result r = Run(
        {"verify", "--packages", Folder(), "--result", (*dir / "out" / "result.json").string()});
    EXPECT_EQ(r.status, qvflash::EXIT_USAGE);
    EXPECT_NE(r.err.find("result.json is a folder"), std::string::npos) << r.err;
    EXPECT_EQ(Count(sim::Journal(), "op=read"), 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*dir / "out"), {}), 1);
}

TEST_F(QvflashTest, AFailedDriverInstallationLeavesTheChannelsNotRun) {
    dir.emplace();
    ASSERT_TRUE(LoadCards(*dir, {Behind()}, {"DriverInstall=fails"}));
    std::filesystem::create_directories(*dir / "packages" / "Vistrel");
    std::filesystem::create_directories(*dir / "program");
    WriteFile(*dir / "packages" / "p0.qvf", BuildPackage(Package(Behind(), 1, 6, 2)));
    WriteText(*dir / "packages" / "Vistrel" / "QVVistrel.inf", kNewerDriver);
    os::host::SetModulePath(ProgramPath(*dir / "program" / "qvflash"));
    Result r = Upgrade({"--result", (*dir / "result.json").string()});
    EXPECT_EQ(r.status, qvflash::EXIT_FAILED);
    std::vector<std::string> channels = ResultChannels(*dir / "result.json");
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(Field(channels[0], "status"), "null");
    EXPECT_EQ(Field(channels[0], "text"), "\"not run, the driver installation did not complete\"");
    EXPECT_EQ(Field(channels[0], "changed"), "false");
}

TEST_F(QvflashTest, CheckNamesWhatIsBehindOrMissing) {
    Prepare({Behind(), Ahead(), Orphan()}, {Package(Behind(), 1, 6, 2)});
    Result named = Run({"check", "--packages", Folder(), "--channels", "12-3,07-7"});
    EXPECT_EQ(named.status, qvflash::EXIT_FAILED);
    EXPECT_EQ(named.out, "upgrade required: missing: '07-7' matches no channel\n");
    Result current = Run({"check", "--packages", Folder(), "--channels", "12-3,02-1"});
    EXPECT_EQ(current.status, qvflash::EXIT_OK);
    EXPECT_EQ(current.out, "up to date: 2 channels\n");
    Result all = Run({"check", "--packages", Folder(), "--expect-channels", "4"});
    EXPECT_EQ(all.status, qvflash::EXIT_FAILED);
    EXPECT_EQ(all.out, "upgrade required: 01-0 Quad; missing: 1 channel (3 found of 4 expected)\n");
    EXPECT_EQ(Count(sim::Journal(), "op=erase"), 0u);
}

} // namespace
} // namespace qvtest

namespace qvtest {
namespace {

// What the driver returns is shown, never obeyed: a control byte in a name, a revision or
// an instance id cannot split a line of the list or the log, nor drive the terminal.
TEST(QvflashText, BytesFromTheDriverAreEscapedInTextAndJson) {
    struct Case {
        const char* deviceName;
        uint8_t rev;
        std::u16string instance;
        const char* name; // as text shows it
        const char* revShown;
        const char* instanceShown;
        const char* nameJson; // as JSON and the log give it
    };
    const Case cases[] = {
        {"Quad\nHD", 'A', u"PCI\\VEN_1", "01-0 Quad\\x0AHD", "A", "PCI\\VEN_1",
         "\"01-0 Quad\\u000AHD\""},
        {"\x1b[2JQuad", '\n', u"PCI\\\x1b]0;x\a", "01-0 \\x1B[2JQuad", "\\x0A",
         "PCI\\\\x1B]0;x\\x07", "\"01-0 \\u001B[2JQuad\""},
        {"Quad\x7f\r", 0x1b,
         u"PCI\\\x2028"
         u"a\x202E"
         u"b",
         "01-0 Quad\\x7F\\x0D", "\\x1B", "PCI\\\\u2028a\\u202Eb", "\"01-0 Quad\\u007F\\u000D\""},
        // Windows-1252's 0x9B is a printable "›"; U+009B, a C1 control, is escaped.
        {"Quad\x9b", 0x9b, u"PCI\\\x009B\x2066", "01-0 Quad\xE2\x80\xBA", "\\x9B",
         "PCI\\\\x9B\\u2066", "\"01-0 Quad\xE2\x80\xBA\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRecord r{};
        r.Info.BoardIndex = 1;
        std::strncpy(r.Info.DeviceName, c.deviceName, sizeof r.Info.DeviceName - 1);
        r.Info.HardwareRev = c.rev;
        c.instance.copy(r.InstanceId, c.instance.size());
        EXPECT_EQ(qvflash::Name(r), c.name);
        EXPECT_EQ(qvflash::Rev(r.Info), c.revShown);
        EXPECT_EQ(qvflash::InstanceId(r), c.instanceShown);
        EXPECT_EQ(qvflash::Json(qvflash::RawName(r)), c.nameJson);

        qvflash::LogEntry e{"upgrade", 0, &r, nullptr, "", -1, 0, 0, STATUS_NO_PACKAGE};
        std::string line = qvflash::LogLine(e);
        EXPECT_EQ(line.find_first_of("\n\r\x1b\x7f\a"), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(" name=") + c.nameJson + " "), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(" rev=") + c.revShown + " "), std::string::npos) << line;
    }
}

// One rule for the console, the log and JSON: what drives a terminal, breaks a line,
// reorders text or hides itself is escaped, as is a byte that is no UTF-8; the
// characters next to each range pass as they are.
TEST(QvflashText, HostileCharactersAreEscapedByOneRule) {
    struct Case {
        const char* text; // UTF-8, or bytes that are none
        const char* printable;
        const char* json; // without its quotes
    };
    const Case cases[] = {
        {"a\x01"
         "b",
         "a\\x01b", "a\\u0001b"},
        {"\x1b[2J", "\\x1B[2J", "\\u001B[2J"},
        {"\x7f", "\\x7F", "\\u007F"},
        {"\xc2\x80", "\\x80", "\\u0080"},                            // U+0080, the first C1 control
        {"\xc2\x9f", "\\x9F", "\\u009F"},                            // U+009F, the last
        {"\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},                        // U+00A0 passes
        {"\xd8\x9b", "\xd8\x9b", "\xd8\x9b"},                        // U+061B passes
        {"\xd8\x9c", "\\u061C", "\\u061C"},                          // arabic letter mark
        {"\xe1\xa0\x8e", "\\u180E", "\\u180E"},                      // mongolian vowel separator
        {"\xe2\x80\x8a", "\xe2\x80\x8a", "\xe2\x80\x8a"},            // U+200A passes
        {"\xe2\x80\x8b", "\\u200B", "\\u200B"},                      // zero width space
        {"\xe2\x80\x8e", "\\u200E", "\\u200E"},                      // left-to-right mark
        {"\xe2\x80\x8f", "\\u200F", "\\u200F"},                      // right-to-left mark
        {"\xe2\x80\x90", "\xe2\x80\x90", "\xe2\x80\x90"},            // U+2010 passes
        {"\xe2\x80\xa7", "\xe2\x80\xa7", "\xe2\x80\xa7"},            // U+2027 passes
        {"\xe2\x80\xa8", "\\u2028", "\\u2028"},                      // line separator
        {"\xe2\x80\xa9", "\\u2029", "\\u2029"},                      // paragraph separator
        {"\xe2\x80\xaa", "\\u202A", "\\u202A"},                      // left-to-right embedding
        {"gpj\xe2\x80\xae.exe", "gpj\\u202E.exe", "gpj\\u202E.exe"}, // right-to-left override
        {"\xe2\x80\xaf", "\xe2\x80\xaf", "\xe2\x80\xaf"},            // U+202F passes
        {"\xe2\x81\x9f", "\xe2\x81\x9f", "\xe2\x81\x9f"},            // U+205F passes
        {"\xe2\x81\xa0", "\\u2060", "\\u2060"},                      // word joiner
        {"\xe2\x81\xa6", "\\u2066", "\\u2066"},                      // left-to-right isolate
        {"\xe2\x81\xa9", "\\u2069", "\\u2069"},                      // pop directional isolate
        {"\xe2\x81\xaf", "\\u206F", "\\u206F"},                      //
        {"\xe2\x81\xb0", "\xe2\x81\xb0", "\xe2\x81\xb0"},            // U+2070 passes
        {"\xef\xbb\xbf", "\\uFEFF", "\\uFEFF"},                      // zero width no-break space
        {"\xef\xbf\xb9", "\\uFFF9", "\\uFFF9"},                      // interlinear annotation
        {"\xef\xbf\xbc", "\xef\xbf\xbc", "\xef\xbf\xbc"},            // U+FFFC passes
        {"\xe2\x80\xba \xf0\x9f\x98\x80 \xc3\xa9", "\xe2\x80\xba \xf0\x9f\x98\x80 \xc3\xa9",
         "\xe2\x80\xba \xf0\x9f\x98\x80 \xc3\xa9"},       // text beyond ASCII, four bytes too
        {"\xdf\xbf", "\xdf\xbf", "\xdf\xbf"},             // U+07FF, the last of two bytes
        {"\xee\x80\x80", "\xee\x80\x80", "\xee\x80\x80"}, // U+E000, past the surrogates
        {"\xef\xbf\xbb", "\\uFFFB", "\\uFFFB"},           // interlinear annotation end
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}, // U+10FFFF
        {"\"a\\b\"", "\"a\\b\"", "\\\"a\\\\b\\\""},                   // JSON's own escapes
        {"\xff", "\\xFF", "\\uFFFD"},                                 // no UTF-8
        {"\x9b", "\\x9B", "\\uFFFD"},                                 // a stray continuation byte
        {"\xe2\x80", "\\xE2\\x80", "\\uFFFD\\uFFFD"},                 // a sequence cut short
        {"\xe2\x80x", "\\xE2\\x80x", "\\uFFFD\\uFFFDx"},
        {"\xc0\xaf", "\\xC0\\xAF", "\\uFFFD\\uFFFD"}, // overlong '/'
        {"\xe0\x80\xaf", "\\xE0\\x80\\xAF", "\\uFFFD\\uFFFD\\uFFFD"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80", "\\uFFFD\\uFFFD\\uFFFD"}, // a surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80",
         "\\uFFFD\\uFFFD\\uFFFD\\uFFFD"}, // past U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printable);
        EXPECT_EQ(qvflash::Printable(c.text), c.printable);
        EXPECT_EQ(qvflash::Json(c.text), std::string("\"") + c.json + "\"");
    }
}

// A package's file name and its section names are anyone's text: the console lines that
// name them (a skipped package, verify's lines), the log and the result document escape
// them by that one rule.
TEST_F(QvflashTest, HostileFileAndSectionNamesAreEscapedWhereverShown) {
    namespace fs = std::filesystem;
    Prepare({Behind()}, {});
    const std::string rlo = "\xe2\x80\xae", lrm = "\xe2\x80\x8e";
    std::vector<uint8_t> good =
        BuildPackage(PackageFor(Behind(), 1, 6, 2,
                                {{"Upgrade.\x1b[2J" + rlo, kBase + 0x10000, Body(5000, 1)},
                                 {"Factory.Image", kBase + 0x40000, Body(5000, 3)}}));
    std::vector<uint8_t> damaged = good;
    damaged.back() ^= 1;
    WriteFile(*dir / "packages" / ("fw" + rlo + "gpj.qvf"), good);
    WriteFile(*dir / "packages" / ("old" + lrm + "\x07.qvf"), damaged);
    const fs::path result = *dir / "result.json";
    Result up = Upgrade({"--result", result.string()});
    EXPECT_EQ(up.status, qvflash::EXIT_OK) << up.err;
    Result verified = Run({"verify", "--packages", Folder(), "--region", "factory"});
    Result upgradeRegion = Run({"verify", "--packages", Folder(), "--region", "upgrade"});
    std::string log;
    for (const std::string& line : LogLines())
        log += line + "\n";
    std::string document;
    for (uint8_t b : ReadFileBytes(result))
        document += static_cast<char>(b);
    for (const std::string* shown :
         {&up.err, &up.out, &verified.out, &upgradeRegion.out, &log, &document}) {
        EXPECT_EQ(shown->find(rlo), std::string::npos) << *shown;
        EXPECT_EQ(shown->find(lrm), std::string::npos) << *shown;
        EXPECT_EQ(shown->find_first_of("\x1b\x07"), std::string::npos) << *shown;
    }
    EXPECT_NE(up.err.find("qvflash: skipped package old\\u200E\\x07.qvf: section 1 checksum\n"),
              std::string::npos)
        << up.err;
    EXPECT_NE(verified.out.find("factory region against fw\\u202Egpj.qvf 1.6\n"), std::string::npos)
        << verified.out;
    EXPECT_NE(upgradeRegion.out.find("  section 0 Upgrade.\\x1B[2J\\u202E at 0x00110000"),
              std::string::npos)
        << upgradeRegion.out;
    EXPECT_NE(log.find(" package=\"fw\\u202Egpj.qvf\" "), std::string::npos) << log;
    EXPECT_NE(document.find("\"file\": \"fw\\u202Egpj.qvf\""), std::string::npos) << document;
}

TEST_F(QvflashTest, ListEscapesAChannelsNameFromTheDriver) {
    Card odd = Behind();
    odd.name = "Quad\x1b[31mRed\x07HD";
    Prepare({odd}, {Package(odd, 1, 6, 2)});
    Result text = Run({"list", "--packages", Folder()});
    EXPECT_EQ(text.status, qvflash::EXIT_OK) << text.err;
    EXPECT_NE(text.out.find("01-0 Quad\\x1B[31mRed\\x07HD  "), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find_first_of("\x1b\x07"), std::string::npos);
    Result json = Run({"list", "--json", "--packages", Folder()});
    EXPECT_NE(json.out.find("\"name\": \"01-0 Quad\\u001B[31mRed\\u0007HD\""), std::string::npos)
        << json.out;
    Result up = Upgrade({"--no-reload"});
    EXPECT_EQ(up.out.find_first_of("\x1b\x07"), std::string::npos) << up.out;
    std::vector<std::string> log = LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("name=\"01-0 Quad\\u001B[31mRed\\u0007HD\""), std::string::npos)
        << log[0];
}

} // namespace
} // namespace qvtest

namespace qvtest {
namespace {

// The manifest of what the packages folder holds now, as qvftool writes it.
std::string ManifestOf(const std::string& folder) {
    std::vector<ManifestEntry> entries;
    std::vector<ManifestProblem> problems;
    EXPECT_TRUE(CollectManifest(text::FromUtf8(folder), &entries, &problems));
    std::string text = "# pinned\n";
    for (const ManifestEntry& e : entries)
        text += ManifestLine(e);
    return text;
}

// A deployment pins what it ships: anything else in the folder, or anything missing,
// ends upgrade and verify with 2 before a card is asked anything.
TEST_F(QvflashTest, APackagesFolderThatDiffersFromItsManifestIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& packages, std::string* manifest)> change;
        const char* err; // "" when the folder matches
    };
    const Case cases[] = {
        {"matches", [](const std::filesystem::path&, std::string*) {}, ""},
        {"matches in another case",
         [](const std::filesystem::path&, std::string* m) {
             for (size_t at = m->find("p0.qvf"); at != std::string::npos; at = m->find("p0.qvf"))
                 m->replace(at, 6, "P0.QVF");
         },
         ""},
        {"tampered package",
         [](const std::filesystem::path& p, std::string*) {
             std::vector<uint8_t> bytes = ReadFileBytes(p / "p0.qvf");
             bytes.back() ^= 1;
             WriteFile(p / "p0.qvf", bytes);
         },
         "qvflash: --manifest: p0.qvf differs from "},
        {"tampered driver package",
         [](const std::filesystem::path& p, std::string*) {
             WriteText(p / "Vistrel" / "QVVistrel.inf", "[Version]\nDriverVer=01/01/2030,9.9\n");
         },
         "qvflash: --manifest: Vistrel/QVVistrel.inf differs from "},
        {"unlisted package",
         [](const std::filesystem::path& p, std::string*) {
             WriteFile(p / "extra.qvf", BuildPackage(Package(Behind(), 1, 9, 2)));
         },
         "qvflash: --manifest: extra.qvf is not listed in "},
        {"missing listed file",
         [](const std::filesystem::path& p, std::string*) {
             std::filesystem::remove(p / "p1.qvf");
         },
         "qvflash: --manifest: p1.qvf is listed in "},
        {"malformed manifest",
         [](const std::filesystem::path&, std::string* m) { *m += "p2.qvf\n"; }, " line 5: "},
    };
    for (const Case& c : cases) {
        for (const char* command : {"upgrade", "verify"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            Prepare({Behind(), Ahead()}, {Package(Behind(), 1, 6, 2), Package(Ahead(), 1, 9, 1)});
            std::filesystem::create_directories(*dir / "common");
            setenv("QV_PROGRAMDATA", (*dir / "common").string().c_str(), 1);
            std::filesystem::create_directories(*dir / "packages" / "Vistrel");
            WriteText(*dir / "packages" / "Vistrel" / "QVVistrel.inf",
                      "[Version]\nDriverVer=01/02/2020,2.5.0.1234\n");
            std::string manifest = ManifestOf(Folder());
            c.change(*dir / "packages", &manifest);
            WriteText(*dir / "pinned.txt", manifest);
            std::vector<std::string> args = {command, "--packages", Folder(), "--manifest",
                                             (*dir / "pinned.txt").string()};
            if (std::string(command) == "upgrade")
                args.insert(args.end(), {"--yes", "--no-reload", "--log", LogFile()});
            Result r = Run(args);
            if (*c.err == 0) {
                // verify finds the unwritten card different from its package
                EXPECT_EQ(r.status, std::string(command) == "upgrade" ? qvflash::EXIT_RESTART
                                                                      : qvflash::EXIT_FAILED)
                    << r.err;
                EXPECT_EQ(r.err.find("--manifest"), std::string::npos) << r.err;
                EXPECT_FALSE(sim::Journal().empty());
                continue;
            }
            EXPECT_EQ(r.status, qvflash::EXIT_USAGE);
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("does not match its manifest (--manifest)"), std::string::npos)
                << r.err;
            EXPECT_TRUE(sim::Journal().empty());
            EXPECT_FALSE(std::filesystem::exists(LogFile()));
        }
    }
}

// The driver package a manifest pins is installed from a copy of the bytes checked, in a
// folder of the administrators': an INF changed in the packages folder after the check
// neither decides nor is installed, and the copy is gone after the run.
TEST_F(QvflashTest, ThePinnedDriverPackageIsInstalledFromACopyOfWhatWasChecked) {
    namespace fs = std::filesystem;
    Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
    const fs::path common = *dir / "common", packages = *dir / "packages";
    fs::create_directories(common);
    setenv("QV_PROGRAMDATA", common.string().c_str(), 1);
    fs::create_directories(packages / "Vistrel" / "x64");
    WriteText(packages / "Vistrel" / "QVVistrel.inf", kNewerDriver);
    WriteText(packages / "Vistrel" / "x64" / "qvcap.sys", "driver");
    WriteText(*dir / "pinned.txt", ManifestOf(Folder()));
    bool changed = false;
    os::host::WatchFileCloses([&](const std::string& path) {
        if (fs::path(path).filename() == "QVVistrel.inf" && !changed) {
            changed = true; // just after it was checked
            WriteText(packages / "Vistrel" / "QVVistrel.inf",
                      "[Version]\nDriverVer=01/02/2030,9.9.0.9\n");
        }
    });
    Result r = Upgrade({"--no-reload", "--manifest", (*dir / "pinned.txt").string()});
    os::host::WatchFileCloses({});
    EXPECT_TRUE(changed);
    EXPECT_EQ(r.status, qvflash::EXIT_RESTART) << r.err;
    std::vector<std::string> journal = sim::Journal();
    const std::string copy = Backslashed(common / "VEVuzudad") + "\\driver-";
    EXPECT_EQ(Count(journal, "op=installdriver inf=" + copy), 1u)
        << ::testing::PrintToString(journal);
    EXPECT_EQ(Count(journal, "op=installdriver inf=" + Backslashed(packages)), 0u);
    // The card got the driver that was checked, not the one put there since.
    Result list = Run({"list", "--json", "--packages", Folder()});
    EXPECT_NE(list.out.find("\"driver\": \"2.6.1300\""), std::string::npos) << list.out;
    for (const fs::directory_entry& e : fs::directory_iterator(common / "VEVuzudad"))
        EXPECT_EQ(e.path().filename(), "qvflash.log") << "the copy is removed";
}

std::string DigestOfBytes(const std::vector<uint8_t>& bytes) {
    Sha256 hash;
    hash.Update(bytes.data(), bytes.size());
    Sha256Digest digest{};
    EXPECT_TRUE(hash.Finish(&digest));
    return DigestHex(digest);
}

// What is programmed is what was read and hashed: each package file is opened once and
// read once, so a file changed right after that read (the platform's close hook makes
// the moment exact) changes nothing, and a file that appears afterwards is never read.
// The result document gives the digest of the bytes programmed.
TEST_F(QvflashTest, APackageChangedAfterItsReadIsNeverProgrammed) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool pinned; // --manifest
        // Done once, when p0.qvf has just been closed.
        std::function<void(const fs::path& packages, const std::vector<uint8_t>& other)> change;
    };
    const Case cases[] = {
        {"swapped, with a manifest", true,
         [](const fs::path& p, const std::vector<uint8_t>& other) {
             WriteFile(p / "swap.tmp", other);
             fs::rename(p / "swap.tmp", p / "p0.qvf");
         }},
        {"swapped, without a manifest", false,
         [](const fs::path& p, const std::vector<uint8_t>& other) {
             WriteFile(p / "swap.tmp", other);
             fs::rename(p / "swap.tmp", p / "p0.qvf");
         }},
        {"rewritten in place, with a manifest", true,
         [](const fs::path& p, const std::vector<uint8_t>& other) {
             WriteFile(p / "p0.qvf", other);
         }},
        {"unlisted file added, with a manifest", true,
         [](const fs::path& p, const std::vector<uint8_t>& other) {
             WriteFile(p / "0.qvf", other);
         }},
        {"file added, without a manifest", false,
         [](const fs::path& p, const std::vector<uint8_t>& other) {
             WriteFile(p / "0.qvf", other);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare({Behind(), Ahead()}, {Package(Behind(), 1, 6, 2), Package(Ahead(), 1, 9, 1)});
        const fs::path packages = *dir / "packages";
        const std::vector<uint8_t> listed = ReadFileBytes(packages / "p0.qvf");
        const std::vector<uint8_t> other = BuildPackage(Package(Behind(), 1, 9, 2));
        WriteText(*dir / "pinned.txt", ManifestOf(Folder()));
        std::map<std::string, int> closes; // by file name
        bool changed = false;
        os::host::WatchFileCloses([&](const std::string& path) {
            std::string file = fs::path(path).filename().string();
            ++closes[file];
            if (file == "p0.qvf" && !changed) {
                changed = true;
                c.change(packages, other);
            }
        });
        std::vector<std::string> extra = {"--result", (*dir / "result.json").string()};
        if (c.pinned)
            extra.insert(extra.end(), {"--manifest", (*dir / "pinned.txt").string()});
        Result r = Upgrade(extra);
        os::host::WatchFileCloses({});
        EXPECT_TRUE(changed);
        EXPECT_EQ(r.status, qvflash::EXIT_OK) << r.err;
        EXPECT_EQ(closes["p0.qvf"], 1) << "opened once";
        EXPECT_EQ(closes["p1.qvf"], 1) << "opened once";
        EXPECT_EQ(closes.count("0.qvf"), 0u) << "never read";
        std::vector<std::string> channels = ResultChannels(*dir / "result.json");
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_EQ(Field(channels[0], "after"), "\"1.6\"");
        EXPECT_NE(
            channels[0].find(R"("package": {"file": "p0.qvf", "version": "1.6", "sha256": ")" +
                             DigestOfBytes(listed) + "\"}"),
            std::string::npos)
            << channels[0];
        EXPECT_EQ(DigestOfBytes(ReadFileBytes(
                      packages / (fs::exists(packages / "0.qvf") ? "0.qvf" : "p0.qvf"))),
                  DigestOfBytes(other))
            << "the change was made";
    }
}

// Elevated and without a manifest, a packages folder or driver package that others may
// change is warned of, on the console and in the log; a manifest pins the content
// instead, and a folder of the administrators alone says nothing.
TEST_F(QvflashTest, APackagesFolderOthersMayWriteIsWarnedOf) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        fs::perms packages, vistrel;
        bool pinned;
        std::vector<std::string> warned; // the folders named, under the test's folder
    };
    const fs::perms closed = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    const Case cases[] = {
        {"closed", closed, closed, false, {}},
        {"open to others", fs::perms::all, closed, false, {"packages (mode 0777)"}},
        {"open to its group",
         closed | fs::perms::group_write,
         closed,
         false,
         {"packages (mode 0775)"}},
        {"driver package open",
         closed,
         closed | fs::perms::others_write,
         false,
         {"packages\\Vistrel (mode 0757)"}},
        {"both open",
         fs::perms::all,
         fs::perms::all,
         false,
         {"packages (mode 0777)", "packages\\Vistrel (mode 0777)"}},
        {"open but pinned", fs::perms::all, fs::perms::all, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
        fs::create_directories(*dir / "common");
        setenv("QV_PROGRAMDATA", (*dir / "common").string().c_str(), 1);
        fs::create_directories(*dir / "packages" / "Vistrel");
        WriteText(*dir / "packages" / "Vistrel" / "QVVistrel.inf", "[Version]\nDriverVer=1.0\n");
        WriteText(*dir / "pinned.txt", ManifestOf(Folder()));
        fs::permissions(*dir / "packages", c.packages);
        fs::permissions(*dir / "packages" / "Vistrel", c.vistrel);
        std::vector<std::string> extra = {"--no-reload"};
        if (c.pinned)
            extra.insert(extra.end(), {"--manifest", (*dir / "pinned.txt").string()});
        Result r = Upgrade(extra);
        EXPECT_EQ(r.status, qvflash::EXIT_RESTART) << r.err;
        std::vector<std::string> warned, logged;
        std::regex warning(R"(qvflash: warning: the folder .*[\\/](packages(\\Vistrel)?) is not )"
                           R"(the administrators' alone: .* may write it \((mode \d+)\); let )"
                           R"(only administrators write it \(icacls\) or pin its content with )"
                           R"(--manifest)");
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_match(line, m, warning))
                warned.push_back(m[1].str() + " (" + m[3].str() + ")");
        }
        EXPECT_EQ(warned, c.warned) << r.err;
        for (const std::string& line : LogLines())
            if (line.find(" warning=\"the folder ") != std::string::npos)
                logged.push_back(line);
        EXPECT_EQ(logged.size(), c.warned.size());
        fs::permissions(*dir / "packages", closed);
    }
}

} // namespace
} // namespace qvtest

namespace qvtest {
namespace {

// Programming and restarting cards needs the administrator's rights: without them the
// upgrade is refused before a card or the log is touched; reading needs no more.
TEST_F(QvflashTest, UpgradeWithoutAdministratorRightsIsRefusedBeforeAnyRequest) {
    struct Case {
        const char* name;
        bool tokenOpens, elevated;
    };
    for (const Case& c : {Case{"not elevated", true, false}, Case{"no token", false, true}}) {
        SCOPED_TRACE(c.name);
        Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
        sim::MachineSettings machine;
        machine.tokenOpens = c.tokenOpens;
        machine.elevated = c.elevated;
        sim::SetMachine(machine);
        Result r = Upgrade({});
        EXPECT_EQ(r.status, qvflash::EXIT_USAGE);
        EXPECT_NE(r.err.find("qvflash: upgrade needs administrator rights"), std::string::npos)
            << r.err;
        EXPECT_TRUE(sim::Journal().empty());
        EXPECT_FALSE(std::filesystem::exists(LogFile()));
        EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Event), 0u) << "token closed";
        EXPECT_EQ(Run({"list", "--packages", Folder()}).status, qvflash::EXIT_OK);
    }
}

// Ctrl+C or Ctrl+Break while a device is disabled is swallowed: the card is enabled
// again and the run stops there, with 1. A console close, logoff or shutdown ends the
// process once its handler returns, so the handler returns only when the card is enabled
// again. Before and after the run no handler takes an event, so it ends the process as
// usual.
TEST_F(QvflashTest, AConsoleEventWaitsForTheCardsToBeSafe) {
    Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
    EXPECT_EQ(os::host::RaiseConsoleControl(os::CTRL_C_EVENT), os::FALSE);
    sim::HoldEnables(true); // the reload stays between its disable and its enable
    struct Held {
        os::DWORD event;
        os::BOOL answer = os::FALSE;
        bool enabledOnReturn = false;
    };
    std::vector<Held> held = {
        {os::CTRL_CLOSE_EVENT}, {os::CTRL_LOGOFF_EVENT}, {os::CTRL_SHUTDOWN_EVENT}};
    std::vector<os::BOOL> deferred;
    std::atomic<int> returned{0};
    bool disabledMeanwhile = false, heldMeanwhile = false;
    std::thread console([&] {
        while (sim::EnablesWaiting() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (os::DWORD event : {os::CTRL_C_EVENT, os::CTRL_BREAK_EVENT})
            deferred.push_back(os::host::RaiseConsoleControl(event));
        std::vector<std::thread> closers;
        for (Held& h : held)
            closers.emplace_back([&h, &returned] {
                h.answer = os::host::RaiseConsoleControl(h.event);
                h.enabledOnReturn = sim::Inspect(0)->enabled;
                ++returned;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        heldMeanwhile = returned == 0;
        disabledMeanwhile = !sim::Inspect(0)->enabled;
        sim::HoldEnables(false);
        for (std::thread& t : closers)
            t.join();
    });
    Result r = Upgrade({});
    console.join();
    EXPECT_EQ(deferred, (std::vector<os::BOOL>{os::TRUE, os::TRUE}));
    EXPECT_TRUE(disabledMeanwhile);
    EXPECT_TRUE(heldMeanwhile) << "a close returned while the device was disabled";
    for (const Held& h : held) {
        EXPECT_EQ(h.answer, os::TRUE) << h.event;
        EXPECT_TRUE(h.enabledOnReturn) << h.event;
    }
    EXPECT_TRUE(sim::Inspect(0)->enabled);
    EXPECT_EQ(r.status, qvflash::EXIT_FAILED);
    EXPECT_NE(r.err.find("stopped as asked, at a safe point"), std::string::npos) << r.err;
    EXPECT_EQ(os::host::RaiseConsoleControl(os::CTRL_C_EVENT), os::FALSE);
}

// The guard is up before the first thread of a phase starts: an event at a factory
// region's very first erase, whenever the worker gets there, is deferred.
TEST_F(QvflashTest, AConsoleEventAtTheFirstFactoryEraseIsHeld) {
    Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
    std::vector<os::BOOL> answers;
    sim::WatchJournal([&](const std::string& line) {
        if (line.find("op=erase") != std::string::npos && answers.empty())
            answers.push_back(os::host::RaiseConsoleControl(os::CTRL_C_EVENT));
    });
    Result r = Upgrade({"--no-reload"});
    sim::WatchJournal({});
    EXPECT_EQ(answers, std::vector<os::BOOL>{os::TRUE});
    EXPECT_EQ(r.status, qvflash::EXIT_FAILED);
    EXPECT_NE(r.err.find("stopped as asked, at a safe point"), std::string::npos) << r.err;
    EXPECT_EQ(Count(LogLines(), "status=17"), 1u) << "the factory region was written whole";
}

// While only upgrade regions are written nothing is lost by ending: the event is left to
// end the process.
TEST_F(QvflashTest, AConsoleEventDuringUpgradeRegionWritesIsNotHeld) {
    Prepare({Behind()}, {Package(Behind(), 1, 6, 2)});
    RunFromUpgradeRegion(0, Behind(), 2);
    std::vector<os::BOOL> answers;
    sim::WatchJournal([&](const std::string& line) {
        if (line.find("op=write") != std::string::npos && answers.empty())
            answers.push_back(os::host::RaiseConsoleControl(os::CTRL_C_EVENT));
    });
    Result r = Upgrade({"--no-reload"});
    sim::WatchJournal({});
    EXPECT_EQ(answers, std::vector<os::BOOL>{os::FALSE});
    EXPECT_EQ(r.err.find("stopped as asked"), std::string::npos) << r.err;
}

} // namespace
} // namespace qvtest

namespace qvtest {
namespace {

// A package for the upgrade region alone is a safe re-install only when it keeps out of
// the factory header's 4 KiB: one that reaches into it is named with a warning.
TEST_F(QvflashTest, AnUpgradeSectionInTheFactoryHeaderIsWarnedOf) {
    struct Case {
        const char* name;
        uint32_t address; // of the package's upgrade section
        bool warned;
    };
    const Case cases[] = {
        {"inside the header area", kBase + 0x800, true},
        {"reaching its last byte", kBase - 0x10, true},
        {"just past it", kBase + 0x1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare({Behind()}, {PackageFor(Behind(), 1, 6, 2,
                                        {{"Upgrade.Boot", c.address, Body(0x20, 1)},
                                         {"Factory.Image", kBase + 0x40000, Body(100, 3)}})});
        RunFromUpgradeRegion(0, Behind(), 2);
        Result list = Run({"list", "--packages", Folder()});
        EXPECT_EQ(list.status, qvflash::EXIT_OK);
        const std::string warning =
            "qvflash: warning: 01-0 Quad: p0.qvf is not a safe re-install: its upgrade section 0 "
            "(Upgrade.Boot) reaches into the factory region's header area (0x00100000 to "
            "0x00100FFF)\n";
        EXPECT_EQ(list.err, c.warned ? warning : "");
        EXPECT_EQ(list.out.find("safely re-installed") == std::string::npos, c.warned) << list.out;
        Result up = Upgrade({"--no-reload"});
        EXPECT_EQ(up.err.find(warning) != std::string::npos, c.warned) << up.err;
    }
}

} // namespace
} // namespace qvtest
