#include "flash_verify.h"

#include "device/device_table.h"
#include "flash_region.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// The index of the first byte where the two differ; `length` when none does.
uint32_t FirstDifference(const uint8_t* a, const uint8_t* b, uint32_t length) {
    if (std::memcmp(a, b, length) == 0)
        return length;
    uint32_t i = 0;
    while (a[i] == b[i])
        ++i;
    return i;
}

bool ReadExactly(CKsQVCAPFilter& filter, uint32_t address, uint8_t* buffer, uint32_t length) {
    uint32_t got = 0;
    return os::SUCCEEDED(filter.ReadFlash(address, buffer, length, &got)) && got == length;
}

// The region the channel runs from: the probe's test on the upgrade region's copy.
// A copy that cannot be read is not accepted.
int RunningRegion(CKsQVCAPFilter& filter, const DeviceRecord& record) {
    PackageHeader header{};
    uint64_t address = RegionHeaderAddress(record.FlashInfo.FlashBaseAddress, 0);
    if (!FitsAddressSpace(address, sizeof header) ||
        !ReadExactly(filter, static_cast<uint32_t>(address), reinterpret_cast<uint8_t*>(&header),
                     sizeof header))
        return VERIFY_FACTORY_REGION;
    return AcceptUpgradeCopy(header, record.Info) ? VERIFY_UPGRADE_REGION : VERIFY_FACTORY_REGION;
}

} // namespace

bool RegionVerification::Matches() const {
    if (!opened)
        return false;
    for (const VerifiedPart& p : parts)
        if (p.outcome != VerifiedPart::Match)
            return false;
    return true;
}

namespace {

// Reads region `region` of the open channel back against the package into `result`;
// with `firstDifference`, no part is read after one that does not match.
void ReadBack(CKsQVCAPFilter& filter, const DeviceRecord& record, const PackageRecord& package,
              int region, bool firstDifference, RegionVerification& result) {
    result.regionFlag = region;
    // One buffer for the reads, reused for every chunk. Without it nothing can be
    // compared: every part counts as unread.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[FLASH_CHUNK]);
    uint8_t* read = buffer.get();

    const uint32_t headerSize = package.Header.HeaderSize;
    uint64_t headerAddress = RegionHeaderAddress(record.FlashInfo.FlashBaseAddress, region);
    VerifiedPart header;
    header.address = static_cast<uint32_t>(headerAddress);
    header.size = headerSize;
    header.at = header.address;
    if (!read || !FitsAddressSpace(headerAddress, headerSize) ||
        !ReadExactly(filter, header.address, read, headerSize)) {
        header.outcome = VerifiedPart::ReadFailed;
    } else if (uint32_t i = FirstDifference(read, package.HeaderBytes(), headerSize);
               i < headerSize) {
        header.outcome = VerifiedPart::Differs;
        header.at = header.address + i;
    }
    result.parts.push_back(header);
    if (firstDifference && header.outcome != VerifiedPart::Match)
        return;

    uint32_t count = std::min<uint32_t>(package.Header.SectionCount, MAX_SECTIONS);
    for (uint32_t s = 0; s < count; ++s) {
        const SectionEntry& entry = package.Sections[s];
        if (!IsSelectedSection(entry, region))
            continue;
        VerifiedPart part;
        part.section = static_cast<int>(s);
        part.address = entry.FlashAddress;
        part.size = entry.Size;
        part.clr = IsClrSection(entry);
        part.at = entry.FlashAddress;
        const uint8_t* body = package.Bodies[s];
        bool whole =
            read && ForEachChunk(entry, [&](uint32_t address, uint32_t offset, uint32_t length) {
                if (!ReadExactly(filter, address, read, length)) {
                    part.outcome = VerifiedPart::ReadFailed;
                    part.at = address;
                    return false;
                }
                uint32_t i = part.clr ? FirstUnerased(read, length)
                                      : FirstDifference(read, body + offset, length);
                if (i == length)
                    return true;
                part.outcome = VerifiedPart::Differs;
                part.at = address + i;
                return false;
            });
        if (!whole && part.outcome == VerifiedPart::Match)
            part.outcome = VerifiedPart::ReadFailed; // no buffer, or past the address space
        result.parts.push_back(part);
        if (firstDifference && part.outcome != VerifiedPart::Match)
            return;
    }
}

} // namespace

RegionVerification VerifyRegion(int channel, const PackageRecord& package, int region) {
    const DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(channel)];
    RegionVerification result;
    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(record.DevicePath);
    if (!filter.IsOpen())
        return result;
    result.opened = true;
    ReadBack(filter, record, package,
             region == VERIFY_RUNNING_REGION ? RunningRegion(filter, record) : region, false,
             result);
    return result;
}

int RegionHolding(int channel, const PackageRecord& package, std::initializer_list<int> regions) {
    const DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(channel)];
    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(record.DevicePath);
    if (!filter.IsOpen())
        return -1;
    for (int region : regions) {
        RegionVerification v;
        v.opened = true;
        ReadBack(filter, record, package, region, true, v);
        if (v.Matches())
            return region;
    }
    return -1;
}
