#include "qvflash_text.h"

#include "flash/decision.h"
#include "platform/text.h"
#include "texts/format.h"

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
        } else if (c < 0x20 || c == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Printable(const std::string& s) {
    std::string out;
    char buffer[16];
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        unsigned char last = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) { // U+0080..U+009F
            std::snprintf(buffer, sizeof buffer, "\\x%02X", next);
            i += 1;
        } else if (c == 0xE2 && next == 0x80 && last >= 0xA8 && last <= 0xAE) {
            // U+2028..U+202E: line and paragraph separators, embeddings and overrides
            std::snprintf(buffer, sizeof buffer, "\\u%04X", 0x2000 + (last - 0x80));
            i += 2;
        } else if (c == 0xE2 && next == 0x81 && last >= 0xA6 && last <= 0xA9) {
            // U+2066..U+2069: the isolates
            std::snprintf(buffer, sizeof buffer, "\\u%04X", 0x2040 + (last - 0x80));
            i += 2;
        } else {
            out += static_cast<char>(c);
            continue;
        }
        out += buffer;
    }
    return out;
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

std::u16string Folded(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

std::string Key(const QVCAP_DEVICE_INFO& info) {
    return U8(texts::Format(u"%02d-%d", {info.BoardIndex, info.ChannelIndex}));
}

std::string RawName(const DeviceRecord& record) {
    return Key(record.Info) + " " + U8(ChannelName(record.Info));
}

std::string Name(const DeviceRecord& record) {
    return Printable(RawName(record));
}

std::string Driver(const QVCAP_DEVICE_INFO& info) {
    return std::to_string(info.DriverVersion >> 8) + "." +
           std::to_string(info.DriverVersion & 0xFF) + "." + std::to_string(info.DriverBuild);
}

std::string RawRev(const QVCAP_DEVICE_INFO& info) {
    return U8(texts::Format(u"%c", {info.HardwareRev}));
}

std::string Rev(const QVCAP_DEVICE_INFO& info) {
    return Printable(RawRev(info));
}

std::string RawInstanceId(const DeviceRecord& record) {
    return U8(std::u16string(record.InstanceId));
}

std::string InstanceId(const DeviceRecord& record) {
    return Printable(RawInstanceId(record));
}

} // namespace qvflash
