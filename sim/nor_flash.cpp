/*
 * Models the cells of a flash chip in a byte vector and moves whole images between memory and
 * disk. Erase, Program, Read and Store turn an absolute address into an offset by subtracting the
 * base and check no bounds, so a range has to pass Contains before it reaches them. LoadFlashImage
 * supplies the bytes a chip starts with, and SaveFlashImage writes such bytes back.
 */
#include "nor_flash.h"

#include "description.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace sim {

NorFlash::NorFlash(uint32_t base, std::vector<uint8_t> bytes)
    : m_base(base), m_bytes(std::move(bytes)) {}

bool NorFlash::Contains(uint32_t address, uint32_t length) const {
    // The sum is done in 64 bits because it can pass the 32-bit range: with base 0, address
    // 0xFFFFFFFF and length 2 would wrap to 1 and seem to fit.
    return address >= m_base && uint64_t{address} - m_base + length <= m_bytes.size();
}

NorFlash::Span NorFlash::SectorSpan(uint32_t address, uint32_t length) const {
    // The base is sector-aligned and the size a whole number of sectors, so the
    // widened range never leaves the chip.
    uint32_t first = (address - m_base) / kSectorSize * kSectorSize;
    // Rounds the end up to a sector boundary. With 4 KiB sectors, offset 0x1FF0 and length 0x20
    // give first 0x1000 and end 0x3000, so both touched sectors are covered.
    uint64_t end =
        (uint64_t{address} - m_base + length + kSectorSize - 1) / kSectorSize * kSectorSize;
    return {first, static_cast<uint32_t>(end - first)};
}

void NorFlash::Erase(uint32_t address, uint32_t length) {
    Span s = SectorSpan(address, length);
    std::fill_n(m_bytes.begin() + s.first, s.length, uint8_t{0xFF});
}

void NorFlash::Program(uint32_t address, const uint8_t* data, uint32_t length) {
    // A word at a time: programming can only clear bits, whatever the width.
    uint8_t* cells = m_bytes.data() + (address - m_base);
    uint32_t i = 0;
    // A cell of 0xF0 programmed with 0x3C becomes 0x30. The copies through memcpy allow any
    // alignment, and the AND works bit by bit, so byte order does not matter.
    for (; i + 8 <= length; i += 8) {
        uint64_t cell, bits;
        std::memcpy(&cell, cells + i, 8);
        std::memcpy(&bits, data + i, 8);
        cell &= bits;
        std::memcpy(cells + i, &cell, 8);
    }
    for (; i < length; ++i)
        cells[i] &= data[i];
}

void NorFlash::Read(uint32_t address, uint8_t* out, uint32_t length) const {
    std::memcpy(out, m_bytes.data() + (address - m_base), length);
}

void NorFlash::Store(uint32_t address, const uint8_t* data, uint32_t length) {
    std::memcpy(m_bytes.data() + (address - m_base), data, length);
}

bool LoadFlashImage(const std::filesystem::path& file, uint32_t size, std::vector<uint8_t>* bytes,
                    std::string* problem) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        std::vector<uint8_t> erased(size, 0xFF);
        if (!SaveFlashImage(file, erased)) {
            *problem = "cannot create the image file";
            return false;
        }
        *bytes = std::move(erased);
        return true;
    }
    // A folder (or any other non-file) opens as a stream but throws on the first read.
    if (!std::filesystem::is_regular_file(file, ec)) {
        *problem = "the image is not a file";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *problem = "cannot read the image file";
        return false;
    }
    std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // A size mismatch is refused rather than padded or cut, and the caller's bytes stay untouched.
    if (read.size() != size) {
        *problem = "the image file holds " + std::to_string(read.size()) + " bytes, FlashSize is " +
                   std::to_string(size);
        return false;
    }
    *bytes = std::move(read);
    return true;
}

bool SaveFlashImage(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a late write error shows in the check below. A
    // failed open ends up there as well.
    out.close();
    return !out.fail();
}

} // namespace sim
