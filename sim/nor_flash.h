// A NOR flash chip as the card's driver sees it: erase sets whole 4 KiB sectors to
// 0xFF, programming can only clear bits, reads return what is stored. Addresses are
// absolute, [base, base + size). The chip itself is not thread-safe; its card locks it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sim {

class NorFlash {
public:
    NorFlash() = default;
    NorFlash(uint32_t base, std::vector<uint8_t> bytes);

    uint32_t Base() const { return m_base; }
    uint32_t Size() const { return static_cast<uint32_t>(m_bytes.size()); }
    // Whether [address, address + length) lies inside the flash.
    bool Contains(uint32_t address, uint32_t length) const;

    // The sectors a range touches, as [first, first + length) relative to the base.
    struct Span {
        uint32_t first;
        uint32_t length;
    };
    Span SectorSpan(uint32_t address, uint32_t length) const;
    // Erases every sector the range touches.
    void Erase(uint32_t address, uint32_t length);
    void Program(uint32_t address, const uint8_t* data, uint32_t length);
    void Read(uint32_t address, uint8_t* out, uint32_t length) const;
    // Stores bytes as given, ignoring the chip's rules: the test's soldering iron.
    void Store(uint32_t address, const uint8_t* data, uint32_t length);

    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    uint32_t m_base = 0;
    std::vector<uint8_t> m_bytes;
};

// The image file holds the flash from its base on, byte for byte. A missing file is
// created erased (all 0xFF). On failure returns false with the reason in `problem`.
bool LoadFlashImage(const std::filesystem::path& file, uint32_t size, std::vector<uint8_t>* bytes,
                    std::string* problem);
bool SaveFlashImage(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);

} // namespace sim
