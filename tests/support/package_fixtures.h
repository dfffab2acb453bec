// Packages for tests, built in code.
#pragma once

#include "package/package_writer.h"

#include <vector>

namespace qvtest {

// The 189-byte package of the format's worked example, byte for byte.
std::vector<uint8_t> WorkedExample();

// A package for product 0x1234, revision B, variant 3, version 2.7, region 2.
PackageContents SamplePackage(std::vector<PackageSection> sections);

// The header-plus-table bytes of a package, as they stand at a header address.
std::vector<uint8_t> HeaderBytes(const PackageContents& contents);

} // namespace qvtest
