// Reading a channel's flash region back and comparing it with a package, without a
// single erase or write: the header copy and the sections the engine would select for
// that region, chunk by chunk.
#pragma once

#include "package/package_format.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

// Which region VerifyRegion reads.
constexpr int VERIFY_RUNNING_REGION = -1; // the one the channel runs from
constexpr int VERIFY_UPGRADE_REGION = 0;  // the region flags of the engine
constexpr int VERIFY_FACTORY_REGION = 1;

// One part of a region: the header copy, or one selected section.
struct VerifiedPart {
    enum Outcome : uint8_t { Match, Differs, ReadFailed };
    int section = -1; // table index; -1 for the header copy
    uint32_t address = 0;
    uint32_t size = 0;
    bool clr = false; // compared with 0xFF instead of a body
    Outcome outcome = Match;
    uint32_t at = 0; // first differing address, or the address of the read that failed
};

struct RegionVerification {
    bool opened = false; // false: the channel could not be opened, nothing was read
    int regionFlag = VERIFY_FACTORY_REGION;
    std::vector<VerifiedPart> parts; // the header copy first, then the sections in table order
    bool Matches() const;
};

// Verifies the region of the channel at `channel` in the device table. With
// VERIFY_RUNNING_REGION it reads the upgrade region when its header copy is the one
// the device probe accepts for the channel, else the factory region.
RegionVerification VerifyRegion(int channel, const PackageRecord& package, int region);

// The first of `regions` (region flags, in the order given) that holds the package whole,
// read through one opening of the channel and each left at its first difference; -1
// when none does or the channel cannot be opened.
int RegionHolding(int channel, const PackageRecord& package, std::initializer_list<int> regions);
