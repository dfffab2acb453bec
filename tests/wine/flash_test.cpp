// The flash engine through Windows' own device path and the driver, inside Wine: the
// exact requests of a verified run on a channel whose erases and writes pend, the
// flash image the driver writes back, and a run that fails three times.
#include "device/device_table.h"
#include "flash/flash_engine.h"
#include "flash/status_codes.h"
#include "package/package_writer.h"
#include "support/test_files.h"
#include "wine_cards.h"

#include <gtest/gtest.h>

using Lines = std::vector<std::string>;

namespace {

// Address of the image's first byte: Slice subtracts it to turn a flash address into an offset,
// and the section addresses are built on it.
constexpr uint32_t kBase = 0x100000;

// The i / 251 term keeps the pattern from repeating every 256 bytes, as i * 13 alone would. With
// seed 1, byte 0 is 1 and byte 65536 is 6, so data written at the wrong 64 KiB chunk shows up in a
// comparison.
std::vector<uint8_t> Body(size_t size, uint8_t seed) {
    std::vector<uint8_t> body(size);
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
    return body;
}

// A package for the cards of cards.ini: two upgrade sections (one a CLR section) and
// one factory section.
PackageContents Package(uint16_t major, uint16_t minor) {
    PackageContents p;
    p.productId = 0x0102;
    p.hardwareRev = 'A';
    p.hardwareVariant = 0;
    p.firmwareMajor = major;
    p.firmwareMinor = minor;
    p.regionCode = 2;
    // 70000 bytes is more than one 65536-byte request, so this section is split and leaves a
    // 4464-byte tail.
    p.sections = {{"Upgrade.Main", kBase + 0x10000, Body(70000, 1)},
                  {"Upgrade.CLR", kBase + 0x40000, Body(8192, 2)},
                  {"Factory.Boot", kBase + 0x80000, Body(5000, 3)}};
    return p;
}

class WineFlash : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(theDevices.Scan(nullptr)); }
    void TearDown() override { theDevices.Empty(); }
    void Read(const PackageContents& contents) {
        qvtest::WriteFile(dir / "p.qvf", BuildPackage(contents));
        ASSERT_TRUE(ReadPackage(qvtest::ProgramPath(dir / "p.qvf").c_str(), &package));
    }
    int Program(int channel) {
        int index = winecards::IndexOf(channel);
        EXPECT_GE(index, 0);
        return ProgramFlash(index, package, FlashProgress{status, percent, attempt}, 0);
    }
    qvtest::TempDir dir;
    PackageRecord package{};
    std::atomic<int32_t> status{0}, percent{0}, attempt{0};
};

// A range that runs past the end of the image gives an empty vector, so the comparison fails
// instead of reading out of bounds.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& image, uint32_t address, size_t length) {
    size_t at = address - kBase;
    return at + length <= image.size()
               ? std::vector<uint8_t>(image.begin() + at, image.begin() + at + length)
               : std::vector<uint8_t>{};
}

} // namespace

TEST_F(WineFlash, AVerifiedRunSendsTheRequestsInOrderAndTheImageHoldsThePackage) {
    PackageContents contents = Package(2, 1);
    Read(contents);
    // Cleared after SetUp's scan and just before the run, so the exact comparison below sees this
    // run's requests alone.
    winecards::ClearJournal();
    EXPECT_EQ(Program(1), 1);
    EXPECT_EQ(status.load(), STATUS_VERIFIED);
    EXPECT_EQ(attempt.load(), 0);
    // The CLR bytes count in the total but not in the progress, so a successful run ends at
    // 7024100 / 78433 = 89, not 100.
    EXPECT_EQ(percent.load(), (241 + 70000) * 100 / (241 + 70000 + 8192))
        << "the CLR section is never verified";
    // The header at 0x101000 is erased first and written last, so a run cut off in between leaves
    // no header in front of a partial body. The CLR section is read back right after its erase and
    // gets no write.
    EXPECT_EQ(
        winecards::Journal(1),
        (Lines{"op=open ok=1", "op=erase addr=0x101000 len=241 ok=1",
               "op=erase addr=0x110000 len=65536 ok=1", "op=erase addr=0x120000 len=4464 ok=1",
               "op=erase addr=0x140000 len=8192 ok=1", "op=read addr=0x140000 len=8192 ok=1",
               "op=write addr=0x110000 len=65536 ok=1", "op=write addr=0x120000 len=4464 ok=1",
               "op=write addr=0x101000 len=241 ok=1", "op=read addr=0x101000 len=241 ok=1",
               "op=read addr=0x110000 len=65536 ok=1", "op=read addr=0x120000 len=4464 ok=1"}));

    std::vector<uint8_t> image = winecards::Image(1);
    ASSERT_EQ(image.size(), 0x200000u);
    std::vector<uint8_t> header(package.HeaderBytes(), package.HeaderBytes() + 241);
    EXPECT_EQ(Slice(image, kBase + 0x1000, 241), header);
    EXPECT_EQ(Slice(image, kBase + 0x10000, 70000), contents.sections[0].body);
    // Erased flash reads as 0xFF, while this section's body starts with 2, so a stray write would
    // be caught.
    EXPECT_EQ(Slice(image, kBase + 0x40000, 8192), std::vector<uint8_t>(8192, 0xFF))
        << "a CLR section is left erased";
    EXPECT_EQ(Slice(image, kBase + 0x80000, 5000), std::vector<uint8_t>(5000, 0xFF))
        << "the factory section is not the upgrade region's";
}

TEST_F(WineFlash, ThreeFailedAttemptsEndWithTheEraseError) {
    Read(Package(2, 1));
    winecards::ClearJournal();
    EXPECT_EQ(Program(5), 0);
    EXPECT_EQ(status.load(), STATUS_ERASE_ERROR);
    // Attempts count from zero, so 2 is the third and last.
    EXPECT_EQ(attempt.load(), 2);
    // The channel is opened once for all three attempts, and each one stops at its first failed
    // erase, before any section is touched.
    EXPECT_EQ(winecards::Journal(5), (Lines{"op=open ok=1", "op=erase addr=0x101000 len=241 ok=0",
                                            "op=erase addr=0x101000 len=241 ok=0",
                                            "op=erase addr=0x101000 len=241 ok=0"}));
}
