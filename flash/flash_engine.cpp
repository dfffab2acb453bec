#include "flash_engine.h"

#include "device/device_table.h"
#include "flash_region.h"
#include "status_codes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

using namespace os;

namespace {

constexpr uint32_t kChunk = FLASH_CHUNK;

// The two 64 KiB buffers of a run, allocated once and reused for every chunk. An
// allocation that fails leaves them absent: the run then fails as a result.
struct Buffers {
    Buffers() : storage(new (std::nothrow) uint8_t[2 * kChunk]) {}
    bool Ready() const { return storage != nullptr; }
    uint8_t* check() { return storage.get(); }
    uint8_t* verify() { return storage.get() + kChunk; }
    std::unique_ptr<uint8_t[]> storage;
};

class Run {
public:
    Run(CKsQVCAPFilter& filter, const PackageRecord& package, FlashProgress progress,
        uint64_t headerAddress, int regionFlag)
        : m_filter(filter), m_package(package), m_progress(progress),
          m_headerAddress(static_cast<uint32_t>(headerAddress)),
          m_headerFits(FitsAddressSpace(headerAddress, package.Header.HeaderSize)),
          m_headerSize(package.Header.HeaderSize),
          m_sectionCount(std::min<uint32_t>(package.Header.SectionCount, MAX_SECTIONS)),
          m_regionFlag(regionFlag) {
        m_total = m_headerSize;
        for (uint32_t i = 0; i < m_sectionCount; ++i)
            if (Selected(i))
                m_total += m_package.Sections[i].Size;
    }

    bool Ready() const { return m_buffers.Ready(); }

    bool Attempt(int attempt) {
        Set(m_progress.attempt, attempt);
        return Erase() && Write() && Verify();
    }

private:
    static void Set(std::atomic<int32_t>& field, int32_t value) {
        field.store(value, std::memory_order_relaxed);
    }
    void Percent(uint64_t done) {
        Set(m_progress.percent, static_cast<int32_t>(done * 100 / m_total));
    }
    bool Fail(int32_t status) {
        Set(m_progress.status, status);
        return false;
    }

    bool Selected(uint32_t i) const {
        return IsSelectedSection(m_package.Sections[i], m_regionFlag);
    }
    bool Clr(uint32_t i) const { return IsClrSection(m_package.Sections[i]); }

    template <typename Step> bool ForEachChunk(uint32_t i, Step step) {
        return ::ForEachChunk(m_package.Sections[i], step);
    }

    // A flash read that returns exactly `length` bytes.
    bool ReadExactly(uint32_t address, uint8_t* buffer, uint32_t length) {
        uint32_t got = 0;
        return SUCCEEDED(m_filter.ReadFlash(address, buffer, length, &got)) && got == length;
    }

    bool Erase() {
        Set(m_progress.status, STATUS_ERASING);
        // A header area reaching past the address space would wrap around to the
        // start of the flash: it fails its phase without a request.
        if (!m_headerFits || FAILED(m_filter.EraseFlash(m_headerAddress, m_headerSize)))
            return Fail(STATUS_ERASE_ERROR);
        uint64_t erased = m_headerSize;
        Percent(erased);
        for (uint32_t i = 0; i < m_sectionCount; ++i) {
            if (!Selected(i))
                continue;
            bool ok = ForEachChunk(i, [&](uint32_t address, uint32_t, uint32_t length) {
                if (FAILED(m_filter.EraseFlash(address, length)))
                    return false;
                erased += length;
                Percent(erased);
                return true;
            });
            if (ok && Clr(i))
                ok = ForEachChunk(i, [&](uint32_t address, uint32_t, uint32_t length) {
                    return ReadExactly(address, m_buffers.check(), length) &&
                           FirstUnerased(m_buffers.check(), length) == length;
                });
            if (!ok)
                return Fail(STATUS_ERASE_ERROR);
        }
        return true;
    }

    bool Write() {
        Set(m_progress.status, STATUS_WRITING);
        Set(m_progress.percent, 0);
        uint64_t written = 0;
        for (uint32_t i = 0; i < m_sectionCount; ++i) {
            if (!Selected(i) || Clr(i))
                continue;
            const uint8_t* body = m_package.Bodies[i];
            bool ok = ForEachChunk(i, [&](uint32_t address, uint32_t offset, uint32_t length) {
                if (FAILED(m_filter.WriteFlash(address, body + offset, length)))
                    return false;
                written += length;
                Percent(written);
                return true;
            });
            if (!ok)
                return Fail(STATUS_WRITE_ERROR);
        }
        // The header goes last, so the region holds no valid header until every
        // section is in place.
        if (!m_headerFits ||
            FAILED(m_filter.WriteFlash(m_headerAddress, m_package.HeaderBytes(), m_headerSize)))
            return Fail(STATUS_WRITE_ERROR);
        Percent(m_headerSize + written);
        Set(m_progress.status, STATUS_VERIFYING);
        return true;
    }

    bool Verify() {
        // A header that does not read back is a write error, not a verify error.
        if (!m_headerFits || !ReadExactly(m_headerAddress, m_buffers.verify(), m_headerSize) ||
            std::memcmp(m_buffers.verify(), m_package.HeaderBytes(), m_headerSize) != 0)
            return Fail(STATUS_WRITE_ERROR);
        uint64_t verified = m_headerSize;
        Percent(verified);
        for (uint32_t i = 0; i < m_sectionCount; ++i) {
            if (!Selected(i) || Clr(i))
                continue;
            const uint8_t* body = m_package.Bodies[i];
            bool ok = ForEachChunk(i, [&](uint32_t address, uint32_t offset, uint32_t length) {
                if (!ReadExactly(address, m_buffers.verify(), length) ||
                    std::memcmp(m_buffers.verify(), body + offset, length) != 0)
                    return false;
                verified += length;
                Percent(verified);
                return true;
            });
            if (!ok)
                return Fail(STATUS_VERIFY_ERROR);
        }
        Set(m_progress.status, STATUS_VERIFIED);
        return true;
    }

    CKsQVCAPFilter& m_filter;
    const PackageRecord& m_package;
    FlashProgress m_progress;
    const uint32_t m_headerAddress;
    const bool m_headerFits;
    const uint32_t m_headerSize;
    const uint32_t m_sectionCount;
    const int m_regionFlag;
    uint64_t m_total; // never 0: the header alone is at least 157 bytes
    Buffers m_buffers;
};

} // namespace

void ReportCannotBegin(FlashProgress progress) {
    progress.attempt.store(0, std::memory_order_relaxed);
    progress.percent.store(0, std::memory_order_relaxed);
    progress.status.store(STATUS_ERASE_ERROR, std::memory_order_relaxed);
}

int ProgramFlash(int channel, const PackageRecord& package, FlashProgress progress, int regionFlag,
                 bool* began) {
    const DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(channel)];
    // The channel does not open, or its buffers cannot be had.
    auto cannotBegin = [&] {
        ReportCannotBegin(progress);
        return 0;
    };
    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(record.DevicePath);
    if (!filter.IsOpen())
        return cannotBegin();
    Run run(filter, package, progress,
            RegionHeaderAddress(record.FlashInfo.FlashBaseAddress, regionFlag), regionFlag);
    if (!run.Ready())
        return cannotBegin();
    if (began != nullptr)
        *began = true;
    for (int attempt = 0; attempt < FLASH_ATTEMPTS; ++attempt)
        if (run.Attempt(attempt))
            return 1; // the filter closes the channel
    return 0;
}
