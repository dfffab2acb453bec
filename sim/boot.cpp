/*
 * Picks the firmware the emulated card runs by looking for a valid package header in its flash.
 * Boot tries two offsets in turn and takes the version from the first header that IsBootableHeader
 * accepts, with the firmware passed in as the fallback. Only headers are checked, not the sections
 * behind them.
 */
#include "boot.h"

#include "device/qvcap_protocol.h"
#include "package/package_format.h"

#include <cstring>

namespace sim {
namespace {

// The package's plain byte sum, kept here so that the emulated card does not link
// the package reader, which itself sits above the seam this library implements.
uint32_t Sum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += data[i];
    return sum;
}

} // namespace

bool IsBootableHeader(const NorFlash& flash, uint32_t address, uint16_t productId,
                      uint8_t variant) {
    if (!flash.Contains(address, PACKAGE_HEADER_SIZE))
        return false;
    PackageHeader h;
    flash.Read(address, reinterpret_cast<uint8_t*>(&h), sizeof h);
    // The section count is held to MAX_SECTIONS before the size is derived from it, and the
    // confirmed size then bounds the buffer and the second read.
    if (std::memcmp(h.Magic, PACKAGE_MAGIC, sizeof h.Magic) != 0 || h.SectionCount > MAX_SECTIONS ||
        h.HeaderSize != HeaderSizeFor(h.SectionCount) || !flash.Contains(address, h.HeaderSize))
        return false;
    std::vector<uint8_t> bytes(h.HeaderSize);
    flash.Read(address, bytes.data(), h.HeaderSize);
    // The sum runs from byte 8 to the header's end.
    return Sum(bytes.data() + 8, h.HeaderSize - 8u) == h.HeaderChecksum &&
           h.ProductId == productId && h.HardwareVariant == variant;
}

Firmware Boot(const NorFlash& flash, uint16_t productId, uint8_t variant, Firmware configured) {
    struct Region {
        uint32_t offset;
        BootSource source;
    };
    for (Region r : {Region{QVCAP_UPGRADE_HEADER_OFFSET, BootSource::Upgrade},
                     Region{0, BootSource::Factory}}) {
        uint32_t address = flash.Base() + r.offset;
        // A flash that ends at or before the offset has no such region.
        if (flash.Size() > r.offset && IsBootableHeader(flash, address, productId, variant)) {
            PackageHeader h;
            flash.Read(address, reinterpret_cast<uint8_t*>(&h), sizeof h);
            return {h.FirmwareMajor, h.FirmwareMinor, r.source};
        }
    }
    configured.source = BootSource::Configured;
    return configured;
}

} // namespace sim
