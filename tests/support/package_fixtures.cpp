#include "package_fixtures.h"

#include <cstring>

namespace qvtest {

std::vector<uint8_t> WorkedExample() {
    std::vector<uint8_t> b(189, 0x00);
    const uint8_t head[20] = {0x51, 0x56, 0x46, 0x48, 0x5F, 0x04, 0x00, 0x00, 0x02, 0x00,
                              0xB9, 0x00, 0x02, 0x01, 0x41, 0x00, 0x05, 0x00, 0x01, 0x00};
    std::memcpy(&b[0], head, sizeof head);
    b[156] = 0x01;
    std::memcpy(&b[157], "Upgrade.X", 9);
    const uint8_t entry[12] = {0x00, 0x00, 0x01, 0x00, 0x04, 0x00,
                               0x00, 0x00, 0x05, 0x01, 0x00, 0x00};
    std::memcpy(&b[173], entry, sizeof entry);
    const uint8_t body[4] = {0x01, 0x02, 0x03, 0xFF};
    std::memcpy(&b[185], body, sizeof body);
    return b;
}

PackageContents SamplePackage(std::vector<PackageSection> sections) {
    PackageContents s;
    s.productId = 0x1234;
    s.hardwareRev = 'B';
    s.hardwareVariant = 3;
    s.firmwareMajor = 2;
    s.firmwareMinor = 7;
    s.regionCode = 2;
    s.sections = std::move(sections);
    return s;
}

void PutU16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    std::memcpy(&bytes[at], &value, 2);
}
void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    std::memcpy(&bytes[at], &value, 4);
}
void Resum(std::vector<uint8_t>& bytes) {
    uint16_t headerSize;
    std::memcpy(&headerSize, &bytes[10], 2);
    PutU32(bytes, 4, ByteSum(bytes.data() + 8, headerSize - 8u));
}

std::vector<uint8_t> HeaderBytes(const PackageContents& contents) {
    std::vector<uint8_t> file = BuildPackage(contents);
    file.resize(HeaderSizeFor(static_cast<uint32_t>(contents.sections.size())));
    return file;
}

} // namespace qvtest
