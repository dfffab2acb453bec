// Where a flash region lies and how its sections are walked, shared by the engine that
// programs a region and the verify that reads one back, so both touch the same bytes.
#pragma once

#include "device/qvcap_protocol.h"
#include "package/package_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// The most bytes one flash request moves.
constexpr uint32_t FLASH_CHUNK = QVCAP_MAX_FLASH_CHUNK;

// The header address of a region (flag 0: upgrade, else factory). 64-bit, so a header
// area that would reach past the 32-bit address space can be told.
constexpr uint64_t RegionHeaderAddress(uint32_t flashBase, int regionFlag) {
    return uint64_t{flashBase} + (regionFlag == 0 ? QVCAP_UPGRADE_HEADER_OFFSET : 0);
}

// The first upgrade-region section, written or CLR, whose range reaches into the
// factory region's header area [flashBase, flashBase + 4096), or -1 when none does.
// Only a package that keeps out of it leaves the header of the image a channel falls
// back to as it was when the upgrade region alone is programmed.
inline int UpgradeSectionInFactoryHeader(const PackageRecord& package, uint32_t flashBase) {
    const FlashRange area{flashBase, uint64_t{flashBase} + QVCAP_UPGRADE_HEADER_OFFSET};
    for (uint32_t i = 0; i < package.Header.SectionCount && i < MAX_SECTIONS; ++i)
        if (IsUpgradeSection(package.Sections[i]) && Overlap(RangeOf(package.Sections[i]), area))
            return static_cast<int>(i);
    return -1;
}

// Whether `length` bytes from `address` stay inside the 32-bit address space.
constexpr bool FitsAddressSpace(uint64_t address, uint64_t length) {
    return address + length <= (uint64_t{1} << 32);
}

// Calls `step(address, offset, length)` for each chunk of the section, in order, until
// one fails. A section reaching past the 32-bit address space fails its first request
// instead of wrapping around to the start of the flash.
template <typename Step> bool ForEachChunk(const SectionEntry& s, Step step) {
    if (!FitsAddressSpace(s.FlashAddress, s.Size))
        return s.Size == 0;
    for (uint32_t offset = 0; offset < s.Size; offset += std::min(FLASH_CHUNK, s.Size - offset))
        if (!step(s.FlashAddress + offset, offset, std::min(FLASH_CHUNK, s.Size - offset)))
            return false;
    return true;
}

// The index of the first byte of `bytes` that is not erased (0xFF), or `length` when all
// are. Each byte is compared with its neighbour, so no buffer of 0xFF is needed.
inline uint32_t FirstUnerased(const uint8_t* bytes, uint32_t length) {
    if (length == 0 || (bytes[0] == 0xFF && std::memcmp(bytes, bytes + 1, length - 1) == 0))
        return length;
    uint32_t i = 0;
    while (bytes[i] == 0xFF)
        ++i;
    return i;
}
