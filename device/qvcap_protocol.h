// The private property set that the capture cards' driver exposes on every channel's
// capture filter: request structures, property ids and value blocks. These layouts
// bind the driver (real or emulated) and the program alike. Little-endian, packed.
#pragma once

#include "platform/os.h"

#include <cstddef>
#include <cstdint>

// {3A45B930-FF5C-42AA-A5A2-43771B93EBEF}
inline constexpr os::GUID KSPROPSETID_QVCAP = {
    0x3A45B930, 0xFF5C, 0x42AA, {0xA5, 0xA2, 0x43, 0x77, 0x1B, 0x93, 0xEB, 0xEF}};
// {65E8773D-8F56-11D0-A3B9-00A0C9223196}
inline constexpr os::GUID KSCATEGORY_CAPTURE = {
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {6994AD05-93EF-11D0-A3CC-00A0C9223196}
inline constexpr os::GUID KSCATEGORY_VIDEO = {
    0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

constexpr uint32_t KSPROPERTY_TYPE_GET = 0x1;
constexpr uint32_t KSPROPERTY_TYPE_SET = 0x2;
constexpr uint32_t KSPROPERTY_TYPE_SETSUPPORT = 0x100;

constexpr uint32_t KSPROPERTY_QVCAP_DEVICE_INFO = 0;
constexpr uint32_t KSPROPERTY_QVCAP_INSTANCE_ID = 4;
constexpr uint32_t KSPROPERTY_QVCAP_FLASH_INFO = 5;
constexpr uint32_t KSPROPERTY_QVCAP_FLASH_ERASE = 6;
constexpr uint32_t KSPROPERTY_QVCAP_FLASH_DATA = 7;
constexpr uint32_t KSPROPERTY_QVCAP_RELOAD = 9;

// The value of the reload request; the driver knows what it means.
constexpr uint32_t QVCAP_RELOAD_VALUE = 10;
constexpr uint32_t QVCAP_INSTANCE_ID_BYTES = 260;
// Flash requests never move more than this many bytes.
constexpr uint32_t QVCAP_MAX_FLASH_CHUNK = 65536;
// The upgrade region's header lies this far above the flash base.
constexpr uint32_t QVCAP_UPGRADE_HEADER_OFFSET = 4096;

#pragma pack(push, 1)
struct KSPROPERTY {
    os::GUID Set;
    uint32_t Id;
    uint32_t Flags;
};

struct KSPROPERTY_QVCAP_FLASH_S {
    KSPROPERTY Property;
    uint32_t Address;
};

struct QVCAP_DEVICE_INFO {
    uint8_t Unused0[2];
    uint16_t ProductId;
    uint8_t HardwareRev;
    uint8_t HardwareVariant;
    uint16_t FirmwareMinor;
    uint16_t FirmwareMajor;
    uint16_t DriverBuild;
    uint16_t DriverVersion; // major in the high byte, minor in the low byte
    uint8_t Unused14[64];
    char DeviceName[144]; // ANSI text, NUL-terminated before offset 222
    uint8_t BoardIndex;
    uint8_t ChannelIndex;
};

struct QVCAP_FLASH_INFO {
    uint8_t Unused0[12];
    uint32_t FlashBaseAddress;
};

struct QVCAP_ERASE_RANGE {
    uint32_t Address;
    uint32_t Length;
};
#pragma pack(pop)

static_assert(sizeof(os::GUID) == 16);
static_assert(sizeof(KSPROPERTY) == 24);
static_assert(offsetof(KSPROPERTY, Id) == 16);
static_assert(offsetof(KSPROPERTY, Flags) == 20);
static_assert(sizeof(KSPROPERTY_QVCAP_FLASH_S) == 28);
static_assert(offsetof(KSPROPERTY_QVCAP_FLASH_S, Address) == 24);
static_assert(sizeof(QVCAP_DEVICE_INFO) == 224);
static_assert(offsetof(QVCAP_DEVICE_INFO, ProductId) == 2);
static_assert(offsetof(QVCAP_DEVICE_INFO, HardwareRev) == 4);
static_assert(offsetof(QVCAP_DEVICE_INFO, HardwareVariant) == 5);
static_assert(offsetof(QVCAP_DEVICE_INFO, FirmwareMinor) == 6);
static_assert(offsetof(QVCAP_DEVICE_INFO, FirmwareMajor) == 8);
static_assert(offsetof(QVCAP_DEVICE_INFO, DriverBuild) == 10);
static_assert(offsetof(QVCAP_DEVICE_INFO, DriverVersion) == 12);
static_assert(offsetof(QVCAP_DEVICE_INFO, DeviceName) == 78);
static_assert(offsetof(QVCAP_DEVICE_INFO, BoardIndex) == 222);
static_assert(offsetof(QVCAP_DEVICE_INFO, ChannelIndex) == 223);
static_assert(sizeof(QVCAP_FLASH_INFO) == 16);
static_assert(offsetof(QVCAP_FLASH_INFO, FlashBaseAddress) == 12);
static_assert(sizeof(QVCAP_ERASE_RANGE) == 8);
static_assert(offsetof(QVCAP_ERASE_RANGE, Length) == 4);
