// Emulated cards and firmware packages for the benchmarks: identical channels of one
// product, their flash in memory only (no image files to write back), and packages
// written once per benchmark from one recipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

constexpr uint32_t kBenchFlashBase = 0x100000;
constexpr uint16_t kBenchProductId = 0x0102;
// Where a bench package's one section lies: behind both header copies.
constexpr uint32_t kBenchSectionAddress = kBenchFlashBase + 0x10000;

// A bench package: version 1.6 for product `productId` (revision A, variant 0), with
// one section of `sectionSize` bytes at kBenchSectionAddress. For the upgrade region it
// is "Upgrade.Image" under region code 2 (a channel that runs region 2 gets it there),
// else "Factory.Image" under region code 1. The body is a fixed pattern.
struct BenchPackage {
    uint32_t sectionSize = 1u << 20; // 1 MiB: about 3.3 s per channel at SPI NOR speeds
    bool upgradeRegion = false;
    uint16_t productId = kBenchProductId;
};

// Writes the package file and returns its bytes (the header and its section table,
// then the body); exits when the file cannot be written.
std::vector<uint8_t> WriteBenchPackage(const std::filesystem::path& file,
                                       const BenchPackage& package = {});

// Loads `count` channels into the simulated platform, each running `firmware`; exits on
// a refused description. With `timing` the flash timing model is on (Timing=1) and
// erases and writes complete on the card's driver thread (Pending=1).
void LoadBenchCards(const std::filesystem::path& folder, int count, uint32_t flashSize, bool timing,
                    const char* firmware = "1.5");
