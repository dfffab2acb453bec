#include "package_format.h"

#include "platform/os.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

size_t NameLength(const SectionEntry& section) {
    size_t n = 0;
    while (n < sizeof section.Name && section.Name[n] != 0)
        ++n;
    return n;
}

bool NameContains(const SectionEntry& section, const char* text) {
    size_t n = NameLength(section);
    size_t t = std::strlen(text);
    for (size_t i = 0; i + t <= n; ++i)
        if (std::memcmp(section.Name + i, text, t) == 0)
            return true;
    return false;
}

// Closes the file on every path out of ReadPackage.
struct FileHandle {
    os::HANDLE h;
    ~FileHandle() {
        if (os::IsValidHandle(h))
            os::CloseHandle(h);
    }
};

bool ReadExactly(os::HANDLE file, void* buffer, uint32_t length) {
    os::DWORD got = 0;
    return os::ReadFile(file, buffer, length, &got, nullptr) && got == length;
}

} // namespace

bool IsUpgradeSection(const SectionEntry& section) {
    static constexpr char kPrefix[] = "Upgrade.";
    return NameLength(section) >= 8 && std::memcmp(section.Name, kPrefix, 8) == 0;
}

bool IsClrSection(const SectionEntry& section) {
    return NameContains(section, "Factory.CLR.") || NameContains(section, "Upgrade.CLR");
}

bool IsSelectedSection(const SectionEntry& section, int regionFlag) {
    return IsUpgradeSection(section) == (regionFlag == 0);
}

uint32_t ByteSum(const uint8_t* data, size_t length) {
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // psadbw against zero adds eight bytes into one 64-bit lane; four independent
    // accumulators keep the adds off the critical path so the loop runs at memory speed.
    const __m128i zero = _mm_setzero_si128();
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    for (; i + 64 <= length; i += 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(data + i);
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(p + 0), zero));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(p + 1), zero));
        acc2 = _mm_add_epi64(acc2, _mm_sad_epu8(_mm_loadu_si128(p + 2), zero));
        acc3 = _mm_add_epi64(acc3, _mm_sad_epu8(_mm_loadu_si128(p + 3), zero));
    }
    __m128i acc = _mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3));
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = lanes[0] + lanes[1];
#endif
    for (; i < length; ++i)
        sum += data[i];
    return static_cast<uint32_t>(sum);
}

void FreeBodies(PackageRecord* record) {
    for (uint8_t*& body : record->Bodies) {
        delete[] body;
        body = nullptr;
    }
}

namespace {

bool Fail(PackageFailure* failure, PackageCheck check, uint32_t section = 0) {
    if (failure)
        *failure = {check, section};
    return false;
}

bool Pass(PackageFailure* failure) {
    if (failure)
        *failure = {};
    return true;
}

// Where ReadPackage's steps take the bytes from: a file opened for them, or a file's
// bytes already in memory. Each reads on from where the last read ended.
class FileSource {
public:
    explicit FileSource(os::HANDLE file) : m_file(file) {}
    bool Read(void* buffer, uint32_t length) { return ReadExactly(m_file, buffer, length); }
    bool Size(int64_t* size) const { return os::GetFileSizeEx(m_file, size) != 0; }

private:
    os::HANDLE m_file;
};

class MemorySource {
public:
    MemorySource(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}
    bool Read(void* buffer, uint32_t length) {
        if (length > m_size - m_at)
            return false;
        std::memcpy(buffer, m_bytes + m_at, length);
        m_at += length;
        return true;
    }
    bool Size(int64_t* size) const {
        *size = static_cast<int64_t>(m_size);
        return true;
    }

private:
    const uint8_t* m_bytes;
    size_t m_size;
    size_t m_at = 0;
};

// Reads `size` bytes into `body` a piece at a time through `stage`, and sums each
// piece there while it is still in cache. Each new body page is then written once,
// by the copy, instead of by the kernel's read and read again by the sum (a second
// page-table fill per page on a virtual machine), and no body is walked twice.
template <typename Source>
bool ReadSummed(Source& source, uint8_t* body, uint32_t size, uint8_t* stage, uint32_t* sum) {
    uint32_t total = 0;
    for (uint32_t at = 0; at < size;) {
        uint32_t n = std::min(PACKAGE_READ_PIECE, size - at);
        if (!source.Read(stage, n))
            return false;
        total += ByteSum(stage, n);
        std::memcpy(body + at, stage, n);
        at += n;
    }
    *sum = total;
    return true;
}

// ReadPackage's steps. With `sums` (and a `stage` of PACKAGE_READ_PIECE bytes) each
// body is also summed as it is read, into sums[i].
template <typename Source>
bool ReadBodies(Source& source, PackageRecord* record, PackageFailure* failure, uint8_t* stage,
                uint32_t* sums) {
    PackageHeader& h = record->Header;
    if (!source.Read(&h, PACKAGE_HEADER_SIZE))
        return Fail(failure, PackageCheck::HeaderTooShort);
    if (std::memcmp(h.Magic, PACKAGE_MAGIC, sizeof PACKAGE_MAGIC) != 0)
        return Fail(failure, PackageCheck::BadMagic);
    if (h.SectionCount > MAX_SECTIONS)
        return Fail(failure, PackageCheck::TooManySections);
    if (h.HeaderSize != HeaderSizeFor(h.SectionCount))
        return Fail(failure, PackageCheck::HeaderSizeMismatch);
    if (!source.Read(record->Sections, SECTION_ENTRY_SIZE * h.SectionCount))
        return Fail(failure, PackageCheck::TableTooShort);

    // A body is never allocated larger than what the file still holds: a size field
    // that claims more is the same rejection as a short read, without the allocation.
    int64_t fileSize = 0;
    if (!source.Size(&fileSize))
        return Fail(failure, PackageCheck::FileSizeUnknown);
    uint64_t remaining =
        fileSize > h.HeaderSize ? static_cast<uint64_t>(fileSize) - h.HeaderSize : 0;
    for (uint32_t i = 0; i < h.SectionCount; ++i) {
        uint32_t size = record->Sections[i].Size;
        PackageCheck failed = PackageCheck::Passed;
        if (size > remaining) {
            failed = PackageCheck::BodyTooShort;
        } else if ((record->Bodies[i] = new (std::nothrow) uint8_t[size]) == nullptr) {
            failed = PackageCheck::BodyNoMemory;
        } else if (sums ? !ReadSummed(source, record->Bodies[i], size, stage, &sums[i])
                        : !source.Read(record->Bodies[i], size)) {
            failed = PackageCheck::BodyTooShort;
        }
        if (failed != PackageCheck::Passed) {
            FreeBodies(record);
            return Fail(failure, failed, i);
        }
        remaining -= size;
    }
    return Pass(failure);
}

// ReadBodies from the file at `path`.
bool ReadFileBodies(const char16_t* path, PackageRecord* record, PackageFailure* failure,
                    uint8_t* stage, uint32_t* sums) {
    // Shared for reading and writing, as a binary-mode read open is: a package that
    // another program holds open for writing is read all the same.
    FileHandle file{os::CreateFileW(path, os::GENERIC_READ,
                                    os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, nullptr,
                                    os::OPEN_EXISTING, os::FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (!os::IsValidHandle(file.h))
        return Fail(failure, PackageCheck::CannotOpen);
    FileSource source(file.h);
    return ReadBodies(source, record, failure, stage, sums);
}

// VerifyChecksums' steps, with the sum of body i given by `bodySum(i)`.
template <typename BodySum>
bool CheckSums(const PackageRecord& record, PackageFailure* failure, BodySum bodySum) {
    const PackageHeader& h = record.Header;
    const uint8_t* bytes = record.HeaderBytes();
    if (h.HeaderSize < 8 ||
        h.HeaderSize > HeaderSizeFor(MAX_SECTIONS) || // only ReadPackage's records come here
        ByteSum(bytes + 8, h.HeaderSize - 8u) != h.HeaderChecksum)
        return Fail(failure, PackageCheck::HeaderChecksum);
    for (uint32_t i = 0; i < h.SectionCount && i < MAX_SECTIONS; ++i) {
        const SectionEntry& s = record.Sections[i];
        if ((s.Size != 0 && record.Bodies[i] == nullptr) || bodySum(i) != s.Checksum)
            return Fail(failure, PackageCheck::SectionChecksum, i);
    }
    return CheckSectionRanges(record, failure);
}

} // namespace

bool CheckSectionRanges(const PackageRecord& record, PackageFailure* failure) {
    // Written sections of one region, pair by pair; empty ranges overlap nothing.
    const uint32_t count = std::min<uint32_t>(record.Header.SectionCount, MAX_SECTIONS);
    for (uint32_t j = 1; j < count; ++j) {
        const SectionEntry& b = record.Sections[j];
        for (uint32_t i = 0; i < j; ++i) {
            const SectionEntry& a = record.Sections[i];
            if (IsUpgradeSection(a) == IsUpgradeSection(b) && !IsClrSection(a) &&
                !IsClrSection(b) && Overlap(RangeOf(a), RangeOf(b))) {
                if (failure)
                    *failure = {PackageCheck::OverlappingSections, i, j};
                return false;
            }
        }
    }
    return Pass(failure);
}

bool ReadPackageChecked(const char16_t* path, PackageRecord* record, PackageFailure* failure) {
    return ReadFileBodies(path, record, failure, nullptr, nullptr);
}

bool ReadPackage(const char16_t* path, PackageRecord* record) {
    return ReadPackageChecked(path, record, nullptr);
}

bool VerifyChecksumsChecked(const PackageRecord& record, PackageFailure* failure) {
    return CheckSums(record, failure, [&](uint32_t i) {
        return ByteSum(record.Bodies[i], record.Sections[i].Size);
    });
}

bool VerifyChecksums(const PackageRecord& record) {
    return VerifyChecksumsChecked(record, nullptr);
}

bool ReadAndVerifyPackage(const char16_t* path, PackageRecord* record, PackageFailure* failure) {
    alignas(64) uint8_t stage[PACKAGE_READ_PIECE];
    uint32_t sums[MAX_SECTIONS] = {};
    return ReadFileBodies(path, record, failure, stage, sums) &&
           CheckSums(*record, failure, [&](uint32_t i) { return sums[i]; });
}

bool ReadAndVerifyPackageBytes(const uint8_t* bytes, size_t size, PackageRecord* record,
                               PackageFailure* failure) {
    alignas(64) uint8_t stage[PACKAGE_READ_PIECE];
    uint32_t sums[MAX_SECTIONS] = {};
    MemorySource source(bytes, size);
    return ReadBodies(source, record, failure, stage, sums) &&
           CheckSums(*record, failure, [&](uint32_t i) { return sums[i]; });
}

std::string PackageFailureText(const PackageFailure& f) {
    std::string section = "section " + std::to_string(f.section);
    switch (f.check) {
    case PackageCheck::Passed:
        break;
    case PackageCheck::CannotOpen:
        return "cannot open";
    case PackageCheck::HeaderTooShort:
        return "header too short";
    case PackageCheck::BadMagic:
        return "bad magic";
    case PackageCheck::TooManySections:
        return "more than 16 sections";
    case PackageCheck::HeaderSizeMismatch:
        return "header size does not match the section count";
    case PackageCheck::TableTooShort:
        return "section table too short";
    case PackageCheck::FileSizeUnknown:
        return "file size unknown";
    case PackageCheck::BodyTooShort:
        return section.append(" body too short");
    case PackageCheck::BodyNoMemory:
        return section.append(" body does not fit in memory");
    case PackageCheck::HeaderChecksum:
        return "header checksum";
    case PackageCheck::SectionChecksum:
        return section.append(" checksum");
    case PackageCheck::OverlappingSections:
        return "sections " + std::to_string(f.section) + " and " + std::to_string(f.other) +
               " overlap";
    }
    return "accepted";
}
