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
// UTF-8 text as a console or a log line may show it: a control character (C0, DEL, C1)
// becomes \xHH and a character that reorders or breaks lines (bidirectional controls,
// line and paragraph separators) \uHHHH, so that bytes from the driver can neither split
// a line nor drive the terminal.
std::string Printable(const std::string& s);
std::string Hex(uint32_t value, int digits);
std::string Version(uint16_t major, uint16_t minor);
// "upgrade" or "factory" for an engine's region flag.
std::string RegionName(int regionFlag);
// The seam's paths use backslashes; the standard library takes forward slashes on every
// platform.
std::filesystem::path FsPath(std::u16string path);
// ASCII letters in lower case: names and paths compare as Windows compares them.
std::u16string Folded(std::u16string s);

// A channel's key, board and channel as the list shows them ("01-0"), and its name, the
// key with the driver's name of the channel ("01-0 QV Quad HD"). Name, Rev and
// InstanceId are Printable, for text; the Raw forms are the driver's own, for JSON.
std::string Key(const QVCAP_DEVICE_INFO& info);
std::string Name(const DeviceRecord& record);
std::string RawName(const DeviceRecord& record);
std::string Driver(const QVCAP_DEVICE_INFO& info);
std::string Rev(const QVCAP_DEVICE_INFO& info);
std::string RawRev(const QVCAP_DEVICE_INFO& info);
std::string InstanceId(const DeviceRecord& record);
std::string RawInstanceId(const DeviceRecord& record);

} // namespace qvflash
