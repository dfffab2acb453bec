// How qvflash words what it shows: UTF-8 of the program's texts, JSON strings, numbers
// and versions, and a channel's names.
#pragma once

#include "device/device_table.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace qvflash {

std::string U8(const std::u16string& s);
// One rule for every text that reaches a console, a log or a JSON document: a character
// that drives a terminal (C0, DEL, C1), breaks a line (U+2028, U+2029), reorders text
// (bidirectional marks, embeddings, overrides and isolates, U+200E, U+200F and U+061C
// among them) or is invisible formatting is never written as it is, nor is a byte that
// is no UTF-8.
//
// The text in double quotes with JSON's escapes: those characters as \uHHHH, a byte that
// is no UTF-8 as \uFFFD.
std::string Json(const std::string& s);
// The text as a console or a log line shows it: those characters below U+0100 and a byte
// that is no UTF-8 as \xHH, the others \uHHHH.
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
// The driver package's version, as Driver writes a channel's.
std::string DriverPackage();
std::string Rev(const QVCAP_DEVICE_INFO& info);
std::string RawRev(const QVCAP_DEVICE_INFO& info);
std::string InstanceId(const DeviceRecord& record);
std::string RawInstanceId(const DeviceRecord& record);

} // namespace qvflash
