#include "qvflash_text.h"

#include "flash/decision.h"
#include "platform/text.h"
#include "ui/format.h"

#include <algorithm>
#include <cstdio>

namespace qvflash {

std::string U8(const std::u16string& s) {
    return text::ToUtf8(s);
}

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Hex(uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, value);
    return buffer;
}

std::string Version(uint16_t major, uint16_t minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string RegionName(int regionFlag) {
    return regionFlag == 0 ? "upgrade" : "factory";
}

std::filesystem::path FsPath(std::u16string path) {
    std::replace(path.begin(), path.end(), u'\\', u'/');
    return std::filesystem::path(path);
}

std::string Key(const QVCAP_DEVICE_INFO& info) {
    return U8(ui::Format(u"%02d-%d", {info.BoardIndex, info.ChannelIndex}));
}

std::string Name(const DeviceRecord& record) {
    return Key(record.Info) + " " + U8(ChannelName(record.Info));
}

std::string Driver(const QVCAP_DEVICE_INFO& info) {
    return std::to_string(info.DriverVersion >> 8) + "." +
           std::to_string(info.DriverVersion & 0xFF) + "." + std::to_string(info.DriverBuild);
}

std::string Rev(const QVCAP_DEVICE_INFO& info) {
    return U8(ui::Format(u"%c", {info.HardwareRev}));
}

std::string InstanceId(const DeviceRecord& record) {
    return U8(std::u16string(record.InstanceId));
}

} // namespace qvflash
