// Emulated cards for the benchmarks: identical channels of one product, their flash
// in memory only (no image files to write back).
#pragma once

#include <cstdint>
#include <filesystem>

constexpr uint32_t kBenchFlashBase = 0x100000;

// Loads `count` channels into the simulated platform; exits on a refused description.
void LoadBenchCards(const std::filesystem::path& folder, int count, uint32_t flashSize,
                    bool timing);
