// Packages for tests, built in code.
#pragma once

#include "package/package_writer.h"

#include <vector>

namespace qvtest {

// The 189-byte package of the format's worked example, byte for byte.
std::vector<uint8_t> WorkedExample();

// A package for product 0x1234, revision B, variant 3, version 2.7, region 2.
PackageContents SamplePackage(std::vector<PackageSection> sections);

// Little-endian fields written into package bytes, for damaging a package on purpose.
void PutU16(std::vector<uint8_t>& bytes, size_t at, uint16_t value);
void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);
// Puts the header checksum right again after the header or table was changed on purpose.
void Resum(std::vector<uint8_t>& bytes);

// The header-plus-table bytes of a package, as they stand at a header address.
std::vector<uint8_t> HeaderBytes(const PackageContents& contents);

} // namespace qvtest
