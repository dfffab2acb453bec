// Builds package files with both checksums computed: for the package tool, the
// tests and the demo.
#pragma once

#include "package_format.h"

#include <string>
#include <vector>

struct PackageSection {
    std::string name; // at most 16 bytes; shorter names are NUL-padded
    uint32_t flashAddress = 0;
    std::vector<uint8_t> body;
};

struct PackageContents {
    uint16_t productId = 0;
    uint8_t hardwareRev = 'A';
    uint8_t hardwareVariant = 0;
    uint16_t firmwareMajor = 0;
    uint16_t firmwareMinor = 0;
    uint16_t regionCode = 0;
    std::vector<PackageSection> sections; // at most 16
};

// The file's bytes: header, section table, bodies. Returns an empty vector when the
// contents cannot be encoded (too many sections, a name over 16 bytes, a body over 4 GiB).
std::vector<uint8_t> BuildPackage(const PackageContents& contents);
// The file's first HeaderSize bytes alone, header and section table with both checksums
// computed: the bodies follow them, in order, as they are. Empty as above.
std::vector<uint8_t> BuildPackageHeader(const PackageContents& contents);
