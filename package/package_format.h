// The firmware package file (*.qvf): a 157-byte header, up to 16 section entries of
// 28 bytes, then the section bodies. The header with its table is also what a flash
// region holds at its header address. Little-endian, packed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

static_assert(std::endian::native == std::endian::little, "the package layout is little-endian");

constexpr uint32_t PACKAGE_HEADER_SIZE = 157;
constexpr uint32_t SECTION_ENTRY_SIZE = 28;
constexpr uint32_t MAX_SECTIONS = 16;
constexpr char PACKAGE_MAGIC[4] = {'Q', 'V', 'F', 'H'};

#pragma pack(push, 1)
struct PackageHeader {
    char Magic[4];
    uint32_t HeaderChecksum; // byte sum of offsets 8 .. HeaderSize-1 of header plus table
    uint16_t RegionCode;     // 1 always means the factory region
    uint16_t HeaderSize;     // 157 + 28 * SectionCount
    uint16_t ProductId;
    uint8_t HardwareRev; // an ASCII letter
    uint8_t HardwareVariant;
    uint16_t FirmwareMinor;
    uint16_t FirmwareMajor;
    uint8_t Reserved[136];
    uint8_t SectionCount;
};

struct SectionEntry {
    char Name[16];         // NUL-padded; may fill all 16 bytes
    uint32_t FlashAddress; // absolute flash address
    uint32_t Size;
    uint32_t Checksum; // byte sum of the body
};
#pragma pack(pop)

static_assert(sizeof(PackageHeader) == 157);
static_assert(offsetof(PackageHeader, HeaderChecksum) == 4);
static_assert(offsetof(PackageHeader, RegionCode) == 8);
static_assert(offsetof(PackageHeader, HeaderSize) == 10);
static_assert(offsetof(PackageHeader, ProductId) == 12);
static_assert(offsetof(PackageHeader, HardwareRev) == 14);
static_assert(offsetof(PackageHeader, HardwareVariant) == 15);
static_assert(offsetof(PackageHeader, FirmwareMinor) == 16);
static_assert(offsetof(PackageHeader, FirmwareMajor) == 18);
static_assert(offsetof(PackageHeader, Reserved) == 20);
static_assert(offsetof(PackageHeader, SectionCount) == 156);
static_assert(sizeof(SectionEntry) == 28);
static_assert(offsetof(SectionEntry, FlashAddress) == 16);
static_assert(offsetof(SectionEntry, Size) == 20);
static_assert(offsetof(SectionEntry, Checksum) == 24);

// One package in memory. Header and Sections lie back to back, so the record's first
// HeaderSize bytes are the file's first HeaderSize bytes. A plain value: copying it
// copies the body pointers; the catalogue's copy owns the bodies.
struct PackageRecord {
    PackageHeader Header;
    SectionEntry Sections[MAX_SECTIONS];
    uint8_t* Bodies[MAX_SECTIONS];

    const uint8_t* HeaderBytes() const { return reinterpret_cast<const uint8_t*>(this); }
};
static_assert(offsetof(PackageRecord, Sections) == 157);

constexpr uint32_t HeaderSizeFor(uint32_t sectionCount) {
    return PACKAGE_HEADER_SIZE + SECTION_ENTRY_SIZE * sectionCount;
}

// A firmware version as one ordered number: major first, then minor.
constexpr uint32_t VersionKey(uint16_t major, uint16_t minor) {
    return (uint32_t{major} << 16) | minor;
}

// Region choice: the upgrade region only when the package's region code equals that
// of the image the channel runs and is not 1; the factory region otherwise.
constexpr bool UsesUpgradeRegion(uint16_t packageRegion, uint16_t runningRegion) {
    return packageRegion == runningRegion && packageRegion != 1;
}

// Section naming. Names compare byte by byte, case-sensitively, never beyond their
// 16 bytes nor past a NUL.
bool IsUpgradeSection(const SectionEntry& section); // name begins with "Upgrade."
bool IsClrSection(const SectionEntry& section);     // contains "Factory.CLR." or "Upgrade.CLR"
// Whether a section belongs to the region chosen by the flag (0: upgrade, else factory).
bool IsSelectedSection(const SectionEntry& section, int regionFlag);

// The flash range that a section's body takes: [FlashAddress, FlashAddress + Size), as
// 64-bit numbers so that a range reaching past the 32-bit address space is told.
struct FlashRange {
    uint64_t begin;
    uint64_t end;
};
inline FlashRange RangeOf(const SectionEntry& section) {
    return {section.FlashAddress, uint64_t{section.FlashAddress} + section.Size};
}
// Whether two ranges share a byte; an empty range shares none.
inline bool Overlap(FlashRange a, FlashRange b) {
    return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
}

// The plain 32-bit byte sum that both package checksums use.
uint32_t ByteSum(const uint8_t* data, size_t length);

// Reads and structurally checks a package file; checks no checksum. `record` must be
// all zero on entry. On failure nothing stays allocated.
bool ReadPackage(const char16_t* path, PackageRecord* record);
// Whether the header checksum and every section checksum match, and no two sections of
// one region write the same flash bytes: programming writes every section of a region
// before it verifies any, so such a pair could only verify when both bring the same
// bytes there. A CLR range may cover written sections (it is checked blank before they
// are written).
bool VerifyChecksums(const PackageRecord& record);

// The check that turned a package down, in the order the reader and the verifier run
// them. The package tool names it; the program itself only needs the verdict.
enum class PackageCheck : uint8_t {
    Passed,
    CannotOpen,         // missing, a folder, no access
    HeaderTooShort,     // fewer than 157 bytes
    BadMagic,           // not "QVFH"
    TooManySections,    // SectionCount over 16
    HeaderSizeMismatch, // HeaderSize is not 157 + 28 * SectionCount
    TableTooShort,      // the file ends inside the section table
    FileSizeUnknown,    // the platform could not tell the file's length
    BodyTooShort,       // the file ends inside `section`'s body
    BodyNoMemory,       // `section`'s body buffer could not be allocated
    HeaderChecksum,
    SectionChecksum,     // `section`'s body does not sum to its Checksum
    OverlappingSections, // `section` and `other` of one region write the same flash bytes
};

struct PackageFailure {
    PackageCheck check = PackageCheck::Passed;
    uint32_t section = 0; // table index, for the body and section checks
    uint32_t other = 0;   // the later section of an overlapping pair
};

// The check that turned a package down, in words ("cannot open", "header checksum",
// "section 1 checksum", ...); "accepted" for one that passed.
std::string PackageFailureText(const PackageFailure& failure);

// ReadPackage and VerifyChecksums with the failed check reported: the same code, so the
// same verdict. `failure` may be null; it is written on every call.
bool ReadPackageChecked(const char16_t* path, PackageRecord* record, PackageFailure* failure);
bool VerifyChecksumsChecked(const PackageRecord& record, PackageFailure* failure);
// VerifyChecksums' last step alone: whether no two written sections of one region
// overlap; else the first such pair, in table order of the later one.
bool CheckSectionRanges(const PackageRecord& record, PackageFailure* failure);
// ReadPackageChecked and then VerifyChecksumsChecked in one pass over the file, as the
// catalogue loads: each body is summed piece by piece as it is read, while the piece is
// still in cache. The checks run in the same order, so the verdict and the failed check
// are the same as those of the two calls. As with them, a record turned down by a
// checksum keeps its bodies for the caller to free; on any other failure nothing stays
// allocated.
bool ReadAndVerifyPackage(const char16_t* path, PackageRecord* record, PackageFailure* failure);
// The same over a file's bytes already in memory, with the same verdicts: for a caller
// that checks those bytes (their digest) and must program exactly what it checked.
bool ReadAndVerifyPackageBytes(const uint8_t* bytes, size_t size, PackageRecord* record,
                               PackageFailure* failure);
// How many bytes of a body ReadAndVerifyPackage reads and sums at a time.
constexpr uint32_t PACKAGE_READ_PIECE = 65536;
// Frees the bodies a record owns and nulls them.
void FreeBodies(PackageRecord* record);
