// Emulated cards for the benchmarks: identical channels of one product, their flash
// in memory only (no image files to write back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

constexpr uint32_t kBenchFlashBase = 0x100000;

// Writes a package of the bench cards' product: version 1.6 for the factory region,
// one 1 MiB section at the flash base + 64 KiB, about 3 s per channel at SPI NOR speeds.
// Returns the bytes of its sections.
size_t WriteBenchPackage(const std::filesystem::path& file);

// Loads `count` channels into the simulated platform; exits on a refused description.
void LoadBenchCards(const std::filesystem::path& folder, int count, uint32_t flashSize,
                    bool timing);
