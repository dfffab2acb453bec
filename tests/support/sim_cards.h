// Emulated capture cards for tests: a description built in code and loaded into the
// simulated platform, with the flash images in a scratch folder.
#pragma once

#include "device/device_table.h"
#include "flash/upgrade_run.h"
#include "package/package_writer.h"
#include "support/package_fixtures.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvtest {

struct Card {
    uint16_t product = 0x0102;
    char rev = 'A';
    uint8_t variant = 0;
    std::string firmware = "1.5"; // what the card runs when no flash header is valid
    uint32_t flashBase = 0x100000;
    uint32_t flashSize = 0x200000;
    std::string name = "QV Capture";
    uint8_t board = 1;
    uint8_t channel = 0;
    std::vector<std::string> extra; // further "Key=value" lines
};

// The description text of these cards, one [ChannelN] section each, after a
// [Machine] section of `machine` ("Key=value" lines) when it is not empty.
std::string Describe(const std::vector<Card>& cards, const std::vector<std::string>& machine = {});

// Loads the cards into the simulated platform with images in `dir`; false (and a
// test failure) when the platform refuses the description.
bool LoadCards(const TempDir& dir, const std::vector<Card>& cards,
               const std::vector<std::string>& machine = {});

// A package for a card (its product, revision and variant), version and region code
// as given, with these sections.
PackageContents PackageFor(const Card& card, uint16_t major, uint16_t minor, uint16_t region,
                           std::vector<PackageSection> sections = {});

// A test of the program's own code over emulated cards: afterwards no package stays in
// the catalogue, no record in the device table, no card in the platform, and the
// program's path is the real one again.
class ProgramOverCardsTest : public ::testing::Test {
protected:
    void TearDown() override;
};

// A front end that follows every phase at once and reads the channels again when the
// run asks, as the console program does.
class FollowingFrontEnd : public CRunFrontEnd {
public:
    bool Follow(RunPhase phase) override {
        followed.push_back(phase);
        return true;
    }
    void Rescan() override { theDevices.Scan(nullptr); }
    std::vector<RunPhase> followed;
};

} // namespace qvtest
