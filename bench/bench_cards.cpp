/*
 * Builds the benchmarks' input: a text description of identical channels for the simulator, and a
 * firmware package written to disk. Both take product id and flash base from the same constants,
 * so by default the package fits the cards. A failure ends the process, so callers check no
 * result.
 */
#include "bench_cards.h"

#include "package/package_writer.h"
#include "sim/sim.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

void LoadBenchCards(const std::filesystem::path& folder, int count, uint32_t flashSize, bool timing,
                    const char* firmware) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char section[512];
        // Each channel gets its own section and ChannelIndex, on one board: a count of 2 gives
        // [Channel0] and [Channel1]. The timing flag sets both Timing and Pending.
        std::snprintf(section, sizeof section,
                      "[Channel%d]\nProductId=0x%04X\nHardwareRev=A\nHardwareVariant=0\n"
                      "DriverVersion=2.5.1\nBoardIndex=1\nChannelIndex=%d\nDeviceName=Bench\n"
                      "FlashBase=0x%X\nFlashSize=0x%X\nFirmware=%s\nTiming=%d\nPending=%d\n",
                      i, kBenchProductId, i, kBenchFlashBase, flashSize, firmware, timing ? 1 : 0,
                      timing ? 1 : 0);
        text += section;
    }
    std::string error;
    if (!sim::LoadDescriptionText(text, folder / "cards.ini", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
}

std::vector<uint8_t> WriteBenchPackage(const std::filesystem::path& file,
                                       const BenchPackage& package) {
    PackageContents contents;
    contents.productId = package.productId;
    contents.hardwareRev = 'A';
    contents.firmwareMajor = 1;
    contents.firmwareMinor = 6;
    contents.regionCode = package.upgradeRegion ? 2 : 1;
    PackageSection section{package.upgradeRegion ? "Upgrade.Image" : "Factory.Image",
                           kBenchSectionAddress, std::vector<uint8_t>(package.sectionSize)};
    // The shifted term makes neighbouring 4 KiB blocks differ: byte 0 is 0, while byte 4096 is 0 +
    // 1 = 1. With i * 31 alone the pattern would repeat every 256 bytes.
    for (size_t i = 0; i < section.body.size(); ++i)
        section.body[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    contents.sections.push_back(std::move(section));
    std::vector<uint8_t> bytes = BuildPackage(contents);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so the test below also catches a write that fails only
    // then.
    out.close();
    if (bytes.empty() || !out) {
        std::fprintf(stderr, "cannot write the bench package %s\n", file.c_str());
        std::exit(1);
    }
    return bytes;
}
