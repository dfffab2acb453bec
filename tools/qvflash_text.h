// How qvflash words what it shows: UTF-8 of the program's texts, JSON strings, numbers
// and versions, and a channel's names.
#pragma once

#include "device/device_table.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace qvflash {

std::string U8(const std::u16string& s);
// The text in double quotes with JSON's escapes.
std::string Json(const std::string& s);
std::string Hex(uint32_t value, int digits);
std::string Version(uint16_t major, uint16_t minor);
// "upgrade" or "factory" for an engine's region flag.
std::string RegionName(int regionFlag);
// The seam's paths use backslashes; the standard library takes forward slashes on every
// platform.
std::filesystem::path FsPath(std::u16string path);

// A channel's key, board and channel as the list shows them ("01-0"), and its name, the
// key with the driver's name of the channel ("01-0 QV Quad HD").
std::string Key(const QVCAP_DEVICE_INFO& info);
std::string Name(const DeviceRecord& record);
std::string Driver(const QVCAP_DEVICE_INFO& info);
std::string Rev(const QVCAP_DEVICE_INFO& info);
std::string InstanceId(const DeviceRecord& record);

} // namespace qvflash
