// The description of the simulated cards: INI sections [Channel0], [Channel1], ...
// with one emulated channel each. Read with our own reader so that every complaint
// can name the file, the line and the key.
#pragma once

#include "faults.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sim {

enum class AliasState : uint8_t {
    None,    // no KSCATEGORY_VIDEO alias: an audio-only capture filter
    Active,  // the usual video capture filter
    Removed, // the alias exists but is flagged as removed
    NoFlags, // the alias exists with no flags at all
};

// Which requests on an overlapped handle complete later, on the driver's thread.
enum class PendMode : uint8_t {
    None,
    Changes, // erase and write
    All,     // every property request but the set-support query
};

struct ChannelConfig {
    int number = 0; // N of [ChannelN]
    int line = 0;   // line of the section header
    uint16_t productId = 0;
    uint8_t hardwareRev = 0;
    uint8_t hardwareVariant = 0;
    uint8_t driverMajor = 0;
    uint8_t driverMinor = 0;
    uint16_t driverBuild = 0;
    uint8_t boardIndex = 0;
    uint8_t channelIndex = 0;
    std::string deviceName; // 8-bit text, at most 143 bytes
    bool hasFlash = false;  // every card has one; a filter of another maker may not
    uint32_t flashBase = 0;
    uint32_t flashSize = 0;
    std::filesystem::path flashImage; // resolved against the description's folder
    int flashImageLine = 0;
    uint16_t firmwareMajor = 0; // what the card runs when no region holds a valid header
    uint16_t firmwareMinor = 0;
    AliasState videoAlias = AliasState::Active;
    bool otherMaker = false; // a filter that does not know the cards' property set
    PendMode pending = PendMode::None;
    bool timing = false; // requests take as long as on a typical SPI NOR chip
    uint32_t seed = 0;
    std::vector<FaultRule> faults;
    std::u16string instanceId;
    std::u16string devicePath;
    std::map<std::string, int> keyLines; // each key given, as spelled in the format, -> line
};

// The [Machine] section, before the channels: what the machine around the cards does
// (DriverInstall=succeeds|fails|reboot: the device installer's outcome).
struct MachineConfig {
    DriverInstall driverInstall = DriverInstall::Succeeds;
    int line = 0;                        // line of the section header; 0 when absent
    std::map<std::string, int> keyLines; // each key given -> line
};

struct Description {
    std::filesystem::path file;
    MachineConfig machine;
    std::vector<ChannelConfig> channels;
};

// Parses the text of a description read from `file`. On failure returns false with
// "file:line: key: problem" in `error` and leaves `description` untouched.
bool ParseDescription(const std::string& text, const std::filesystem::path& file,
                      Description* description, std::string* error);

// Limits the description enforces.
constexpr size_t kMaxDeviceName = 143; // the driver ends the name with a zero before byte 144
constexpr size_t kMaxInstanceId = 130; // the driver's value holds 260 bytes of UTF-16
constexpr size_t kMaxDevicePath = 2048;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kMaxFlashSize = 256u << 20;

} // namespace sim
