/*
 * Turns contents into the on-disk layout by filling a zeroed PackageRecord, whose packed header
 * and table are the file's leading bytes. BuildPackage takes that block from BuildPackageHeader
 * and appends the bodies in table order, so an empty block passes straight through as the failure
 * result.
 */
#include "package_writer.h"

#include <cstring>

std::vector<uint8_t> BuildPackageHeader(const PackageContents& contents) {
    if (contents.sections.size() > MAX_SECTIONS)
        return {};
    // Zeroing supplies the NUL padding of short names and leaves Reserved zero.
    PackageRecord record{};
    PackageHeader& h = record.Header;
    std::memcpy(h.Magic, PACKAGE_MAGIC, sizeof h.Magic);
    h.RegionCode = contents.regionCode;
    h.SectionCount = static_cast<uint8_t>(contents.sections.size());
    h.HeaderSize = static_cast<uint16_t>(HeaderSizeFor(h.SectionCount));
    h.ProductId = contents.productId;
    h.HardwareRev = contents.hardwareRev;
    h.HardwareVariant = contents.hardwareVariant;
    h.FirmwareMajor = contents.firmwareMajor;
    h.FirmwareMinor = contents.firmwareMinor;
    for (size_t i = 0; i < contents.sections.size(); ++i) {
        const PackageSection& s = contents.sections[i];
        SectionEntry& e = record.Sections[i];
        if (s.name.size() > sizeof e.Name || s.body.size() > UINT32_MAX)
            return {};
        std::memcpy(e.Name, s.name.data(), s.name.size());
        e.FlashAddress = s.flashAddress;
        e.Size = static_cast<uint32_t>(s.body.size());
        e.Checksum = ByteSum(s.body.data(), s.body.size());
    }
    // Comes last because the sum covers the finished table, section checksums included. With two
    // sections HeaderSize is 157 + 28 * 2 = 213, so 205 bytes are summed.
    h.HeaderChecksum = ByteSum(record.HeaderBytes() + 8, h.HeaderSize - 8u);
    return std::vector<uint8_t>(record.HeaderBytes(), record.HeaderBytes() + h.HeaderSize);
}

std::vector<uint8_t> BuildPackage(const PackageContents& contents) {
    std::vector<uint8_t> file = BuildPackageHeader(contents);
    if (file.empty())
        return file;
    size_t total = file.size();
    for (const PackageSection& s : contents.sections)
        total += s.body.size();
    file.reserve(total);
    for (const PackageSection& s : contents.sections)
        file.insert(file.end(), s.body.begin(), s.body.end());
    return file;
}
