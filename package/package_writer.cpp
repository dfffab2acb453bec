#include "package_writer.h"

#include <cstring>

std::vector<uint8_t> BuildPackage(const PackageSpec& spec) {
    if (spec.sections.size() > MAX_SECTIONS)
        return {};
    PackageRecord record{};
    PackageHeader& h = record.Header;
    std::memcpy(h.Magic, PACKAGE_MAGIC, sizeof h.Magic);
    h.RegionCode = spec.regionCode;
    h.SectionCount = static_cast<uint8_t>(spec.sections.size());
    h.HeaderSize = static_cast<uint16_t>(HeaderSizeFor(h.SectionCount));
    h.ProductId = spec.productId;
    h.HardwareRev = spec.hardwareRev;
    h.HardwareVariant = spec.hardwareVariant;
    h.FirmwareMajor = spec.firmwareMajor;
    h.FirmwareMinor = spec.firmwareMinor;
    size_t total = h.HeaderSize;
    for (size_t i = 0; i < spec.sections.size(); ++i) {
        const PackageSection& s = spec.sections[i];
        SectionEntry& e = record.Sections[i];
        if (s.name.size() > sizeof e.Name || s.body.size() > UINT32_MAX)
            return {};
        std::memcpy(e.Name, s.name.data(), s.name.size());
        e.FlashAddress = s.flashAddress;
        e.Size = static_cast<uint32_t>(s.body.size());
        e.Checksum = ByteSum(s.body.data(), s.body.size());
        total += s.body.size();
    }
    h.HeaderChecksum = ByteSum(record.HeaderBytes() + 8, h.HeaderSize - 8u);
    std::vector<uint8_t> file;
    file.reserve(total);
    file.insert(file.end(), record.HeaderBytes(), record.HeaderBytes() + h.HeaderSize);
    for (const PackageSection& s : spec.sections)
        file.insert(file.end(), s.body.begin(), s.body.end());
    return file;
}
