// A card runs what it booted until a reload request or a power cycle, across loads of
// its description too (a new run of a program on the same machine): the running state
// kept beside its flash image, its refusal when damaged, and the power cycle.
#include "sim_support.h"

#include <cstdio>
#include <functional>
#include <thread>

using namespace simtest;

namespace {

// The fixture reads back what a card runs and names the file that keeps it. That file is the
// image's name with .running added, so Channel(0), whose default image is flash0.bin, keeps its
// state in flash0.bin.running.
class SimRunning : public SimTest {
protected:
    // What a channel runs as Inspect reports it ("3.1 upgrade"), with what its device
    // information says when that differs.
    static std::string Running(int channel = 0) {
        // Two views are compared: Inspect gives the simulator's own record, the property request
        // what a program would be told. Where they agree the result is plain, such as "1.5
        // configured"; a difference adds text to it, so the caller's comparison fails and shows
        // both.
        auto state = sim::Inspect(channel);
        if (!state)
            return "no channel";
        char text[64];
        std::snprintf(text, sizeof text, "%u.%u %s", state->firmwareMajor, state->firmwareMinor,
                      sim::BootName(state->bootSource));
        std::string running = text;
        // A failed open needs no check here: Get then fails as well, and the result ends in "(no
        // device information)".
        os::HANDLE h = Open(channel);
        QVCAP_DEVICE_INFO info{};
        if (!Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, &info, sizeof info).ok)
            running += " (no device information)";
        else if (info.FirmwareMajor != state->firmwareMajor ||
                 info.FirmwareMinor != state->firmwareMinor)
            running += " (device information " + std::to_string(info.FirmwareMajor) + "." +
                       std::to_string(info.FirmwareMinor) + ")";
        os::CloseHandle(h);
        return running;
    }
    // An upgrade-region header copy, put in place without a reload.
    static void Stage(uint16_t major, uint16_t minor) {
        // Only flash bytes change here, so the card goes on running its old firmware until
        // something boots it. A failed ASSERT returns from Stage alone, not from the test that
        // called it.
        ASSERT_TRUE(sim::PokeFlash(0, kUpgrade, Header({.major = major, .minor = minor})));
    }
    void LoadAgain(const std::vector<Channel>& channels) {
        // Reset unloads the channels but leaves the files in dir, and those files are all that the
        // second load has to go on.
        sim::Reset();
        Load(channels);
    }
    std::filesystem::path StateFile() const { return dir / "flash0.bin.running"; }
    std::string StateText() const {
        std::vector<uint8_t> bytes = qvtest::ReadFileBytes(StateFile());
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(SimRunning, TheFirstBootIsKeptBesideTheImage) {
    // The expected values are the defaults of Channel(0): product 0x0101, variant 2, firmware 1.5.
    // With no upgrade header in the flash the boot source is "configured".
    Load({Channel(0)});
    EXPECT_EQ(StateText(),
              "; What the card of this flash image runs until a reload request or a\n"
              "; power cycle (qvsim power-cycle). Removed, the card boots from its flash.\n"
              "ProductId=0x0101\n"
              "HardwareVariant=2\n"
              "Firmware=1.5\n"
              "Boot=configured\n");
    Stage(3, 1);
    ASSERT_TRUE(sim::Reboot(0));
    // The newline before Firmware ties the match to the start of a line, and the two keys must
    // follow each other.
    EXPECT_NE(StateText().find("\nFirmware=3.1\nBoot=upgrade\n"), std::string::npos) << StateText();
}

// Firmware 3.1 is staged in the upgrade region, then something happens to the card;
// afterwards 4.2 is staged without a reload and the description is loaded again.
struct Event {
    const char* name;
    // Runs before the load, since pending requests and faults are part of the description text. It
    // is null for events that need nothing special.
    std::function<void(Channel&)> describe; // what the card needs for it
    std::function<void()> act;
    const char* running; // after the event, and in the next load
};

// The rows differ in whether the card really boots. Only then does the staged 3.1 replace 1.5; a
// reload that merely reports success ("lie") leaves 1.5 running, just like no event at all.
const Event kEvents[] = {
    {"nothing: programmed without a reload", nullptr, [] {}, "1.5 configured"},
    {"a reload request", nullptr,
     [] {
         os::HANDLE h = Open(0);
         EXPECT_TRUE(Reload(h).ok);
         os::CloseHandle(h);
     },
     "3.1 upgrade"},
    {"a reload request completed on the driver's thread",
     [](Channel& c) { c.Set("Pending", "all"); },
     [] {
         os::HANDLE h = Open(0);
         Reply r = Reload(h);
         EXPECT_TRUE(r.pended);
         EXPECT_TRUE(r.ok);
         os::CloseHandle(h);
     },
     "3.1 upgrade"},
    {"a reload request that lies", [](Channel& c) { c.Set("Faults", "reload:lie@1"); },
     [] {
         os::HANDLE h = Open(0);
         EXPECT_TRUE(Reload(h).ok);
         os::CloseHandle(h);
     },
     "1.5 configured"},
    {"sim::Reboot", nullptr, [] { EXPECT_TRUE(sim::Reboot(0)); }, "3.1 upgrade"},
    {"a power cycle", nullptr, [] { EXPECT_TRUE(sim::PowerCycle(0)); }, "3.1 upgrade"},
    {"a power cut and power on", nullptr,
     [] {
         // While the power is off the device cannot be opened. PowerOn then boots from the flash,
         // so 3.1 runs although no reload was requested.
         ASSERT_TRUE(sim::PowerCut(0, 0));
         EXPECT_EQ(Open(0), os::INVALID_HANDLE_VALUE);
         EXPECT_TRUE(sim::PowerOn(0));
     },
     "3.1 upgrade"},
};

// For the first row the steps give: 3.1 staged, 1.5 running; 4.2 staged and loaded again, still
// 1.5, read from the kept state; power cycled, 4.2. Staging 4.2 before the second load is what
// shows that loading does not boot from the flash, because otherwise 4.2 would appear too early.
TEST_F(SimRunning, WhatTheCardRunsIsKeptForTheNextLoadUntilAReloadOrPowerCycle) {
    for (const Event& e : kEvents) {
        SCOPED_TRACE(e.name);
        // A new Channel for each row, so that the Pending or Faults key of one row does not reach
        // the next.
        Channel card(0);
        if (e.describe)
            e.describe(card);
        Load({card});
        Stage(3, 1);
        e.act();
        EXPECT_EQ(Running(), e.running);
        Stage(4, 2);
        LoadAgain({card});
        EXPECT_EQ(Running(), e.running);
        // Until the power is cycled, whatever the flash holds.
        ASSERT_TRUE(sim::PowerCycle(0));
        EXPECT_EQ(Running(), "4.2 upgrade");
        // The power cycle must have rewritten the kept state too, or this load would bring the
        // older firmware back.
        LoadAgain({card});
        EXPECT_EQ(Running(), "4.2 upgrade");
        sim::Reset();
        // Both files have to go. A leftover state would start the next row at 4.2, and a leftover
        // image would still hold the 4.2 header to boot from, while each row counts on starting at
        // 1.5.
        std::filesystem::remove(dir / "flash0.bin");
        std::filesystem::remove(StateFile());
    }
}

TEST_F(SimRunning, ACardWhosePowerWasCutBootsFromItsFlashWhenLoadedAgain) {
    Load({Channel(0)});
    Stage(3, 1);
    ASSERT_TRUE(sim::PowerCut(0, 0));
    EXPECT_EQ(Open(0), os::INVALID_HANDLE_VALUE);
    // Cutting the power removes the kept state, as a card without power runs nothing. The next
    // load therefore boots from the flash, finds 3.1 and writes a new state.
    EXPECT_FALSE(std::filesystem::exists(StateFile()));
    LoadAgain({Channel(0)});
    EXPECT_EQ(Running(), "3.1 upgrade");
    EXPECT_TRUE(std::filesystem::exists(StateFile()));
}

TEST_F(SimRunning, ACardWithItsFlashInMemoryKeepsNothing) {
    // In the scratch folder, where a state named after no image would be written.
    std::filesystem::path before = std::filesystem::current_path();
    // A relative name such as ".running" would land in the current folder, so that folder is made
    // the one listed below.
    std::filesystem::current_path(dir.path());
    std::vector<Channel> cards = {Channel(0).Drop("FlashImage"), Channel(1)};
    Load(cards);
    Stage(3, 1);
    ASSERT_TRUE(sim::Reboot(0));
    ASSERT_TRUE(sim::PowerCycle(0));
    EXPECT_EQ(Running(), "3.1 upgrade");
    std::filesystem::current_path(before);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(files.begin(), files.end());
    // Channel 1 has an image and keeps its two files; channel 0 must add none, even after a reboot
    // and a power cycle.
    EXPECT_EQ(files, (std::vector<std::string>{"flash1.bin", "flash1.bin.running"}));
    LoadAgain(cards);
    // The staged header was lost with the memory that held it, so the card is back at its
    // configured 1.5.
    EXPECT_EQ(Running(), "1.5 configured");
}

TEST_F(SimRunning, AStateWrittenByHandIsRead) {
    // Covers what the reader accepts: blank lines, comments, CRLF, spaces around keys and values,
    // any letter case, any key order, and no newline at the end. Numbers may be hexadecimal or
    // decimal: 257 is 0x0101. Firmware 7.12 is in neither the flash nor the description, so it can
    // only come from this file.
    qvtest::WriteText(StateFile(), "\r\n; staged by hand\r\n  firmware = 7.12 \r\n"
                                   "BOOT=Factory\r\nhardwarevariant=0x2\r\nproductid=257");
    Load({Channel(0)});
    EXPECT_EQ(Running(), "7.12 factory");
}

struct Damage {
    const char* name;
    std::string text;
    // Begins with the colon that follows the path, then normally the line number: ":3: Boot:
    // missing".
    std::string error; // after the state file's path
};

const Damage kDamages[] = {
    {"empty", "", ":1: ProductId: missing"},
    {"cut short", "ProductId=0x0101\nHardwareVariant=2\nFirmware=1.5\n", ":3: Boot: missing"},
    {"binary",
     std::string("\x7F"
                 "ELF\0\x01\x02=\xFF\n",
                 10),
     ":1: not a line of a running state (ProductId, HardwareVariant, Firmware or Boot = value)"},
    {"unknown key", "ProductId=0x0101\nColour=blue\n",
     ":2: not a line of a running state (ProductId, HardwareVariant, Firmware or Boot = value)"},
    {"a key twice", "ProductId=0x0101\nHardwareVariant=2\nproductid=0x0101\n",
     ":3: ProductId: given twice (first on line 1)"},
    {"product not a number", "ProductId=Q101\n", ":1: ProductId: not a number from 0 to 0xFFFF"},
    {"another card's product", "HardwareVariant=2\nProductId=0x0204\n",
     ":2: ProductId: 0x0204 is another card's; [Channel0] is 0x0101"},
    {"variant not a number", "HardwareVariant=256\n",
     ":1: HardwareVariant: not a number from 0 to 255"},
    {"another card's variant", "HardwareVariant=3\n",
     ":1: HardwareVariant: 3 is another card's; [Channel0] is 2"},
    {"firmware without minor", "Firmware=1\n", ":1: Firmware: not major.minor (up to 65535.65535)"},
    {"firmware in hex", "Firmware=0x1.5\n", ":1: Firmware: not major.minor (up to 65535.65535)"},
    {"firmware too large", "Firmware=1.65536\n",
     ":1: Firmware: not major.minor (up to 65535.65535)"},
    {"firmware with three parts", "Firmware=1.5.0\n",
     ":1: Firmware: not major.minor (up to 65535.65535)"},
    {"unknown boot source", "\n\nBoot=flash\n", ":3: Boot: not factory, upgrade or configured"},
};

TEST_F(SimRunning, ADamagedOrForeignStateIsRefusedWithItsFileAndLine) {
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.name);
        qvtest::WriteText(StateFile(), d.text);
        std::string error = LoadError(Description({Channel(0), Channel(1)}));
        EXPECT_EQ(error, StateFile().string() + d.error);
        // One refused state fails the whole load: channel 1 is sound but is not kept either.
        EXPECT_EQ(sim::ChannelCount(), 0u);
        // The refused file must stay byte for byte as it was, not be replaced by a first boot's
        // state.
        EXPECT_EQ(qvtest::ReadFileBytes(StateFile()),
                  std::vector<uint8_t>(d.text.begin(), d.text.end()));
    }
    // Something that is no file at all.
    std::filesystem::remove(StateFile());
    // With a directory under that name there is no line to point at, so the message has only the
    // path. The file from the loop is removed first to free the name.
    std::filesystem::create_directory(StateFile());
    EXPECT_EQ(LoadError(Description({Channel(0)})),
              StateFile().string() + ": the running state cannot be read");
}

TEST_F(SimRunning, ACardThatCannotKeepItsFirstBootIsRefused) {
    // The kept state's name leads into a folder that does not exist.
    std::filesystem::create_symlink(dir / "missing" / "state", StateFile());
    EXPECT_EQ(LoadError(Description({Channel(0)})),
              DescriptionFile().string() + ":11: FlashImage: cannot write the running state (" +
                  StateFile().string() + ")");
    EXPECT_EQ(sim::ChannelCount(), 0u);
}

TEST_F(SimRunning, APowerCycleBringsBackAVanishedDisabledOrUnpluggedChannel) {
    Load({Channel(0).Set("Faults", "read:vanish@1"), Channel(1), Channel(2)});
    os::HANDLE h = Open(0);
    std::vector<uint8_t> out;
    // The first read triggers the fault, so channel 0 is gone before the power cycle.
    EXPECT_EQ(Read(h, kBase, 16, &out).error, os::ERROR_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(ChangeState(sim::InstanceId(1), false).ok);
    ASSERT_TRUE(sim::Unplug(2));
    for (int c = 0; c < 3; ++c)
        ASSERT_TRUE(sim::PowerCycle(c));
    for (int c = 0; c < 3; ++c) {
        auto state = sim::Inspect(c);
        EXPECT_TRUE(state->present) << c;
        EXPECT_TRUE(state->enabled) << c;
    }
    // WalkPaths lists only channels with a live capture interface and video alias, so three paths
    // mean that the interfaces are back as well as the flags.
    EXPECT_EQ(WalkPaths().size(), 3u);
    // The handle from before stays dead; a new one answers.
    EXPECT_EQ(Read(h, kBase, 16, &out).error, os::ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(os::CloseHandle(h));
    EXPECT_EQ(Running(0), "1.5 configured");
    // Channel 3 was not loaded, and after Reset there is no channel 0 either; both calls report
    // failure.
    EXPECT_FALSE(sim::PowerCycle(3));
    sim::Reset();
    EXPECT_FALSE(sim::PowerCycle(0));
}

TEST_F(SimRunning, ChannelsOfTheFamilyTellTheirBoardAndChannel) {
    Load({Channel(0).Set("BoardIndex", "12").Set("ChannelIndex", "3"),
          Channel(1).Set("OtherMaker", "1")});
    std::optional<sim::Location> at = sim::LocationOf(0);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->board, 12u);
    EXPECT_EQ(at->channel, 3u);
    // Channel 1 still has its default BoardIndex and ChannelIndex keys, but a card of another
    // maker gives no location. Channel 2 does not exist.
    EXPECT_FALSE(sim::LocationOf(1));
    EXPECT_FALSE(sim::LocationOf(2));
}

} // namespace
