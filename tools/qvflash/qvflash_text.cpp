#include "qvflash_text.h"

#include "flash/decision.h"
#include "package/catalogue.h"
#include "platform/text.h"
#include "texts/format.h"

#include <algorithm>
#include <cstdio>

namespace qvflash {

std::string U8(const std::u16string& s) {
    return text::ToUtf8(s);
}

namespace {

// The code point of the UTF-8 sequence at s[i] and its length in bytes; a length of 0
// for a byte that begins no valid sequence (a stray continuation byte, a cut or
// overlong sequence, a surrogate).
struct Decoded {
    uint32_t value;
    size_t length;
};
Decoded Decode(const std::string& s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80)
        return {lead, 1};
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || i + length > s.size())
        return {0, 0};
    uint32_t value = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return {0, 0};
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000))
        return {0, 0};
    return {value, length};
}

// Whether a character must not reach a console, a log line or a JSON document as it is:
// it drives a terminal (C0, DEL, C1), breaks a line (U+2028, U+2029), reorders what
// follows (the bidirectional marks, embeddings, overrides and isolates, U+061C among
// them) or hides itself (zero-width and other invisible formatting).
bool Hostile(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

std::string Escape(const char* format, uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(value));
    return buffer;
}

} // namespace

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        Decoded d = Decode(s, i);
        if (d.length == 0) {
            out += "\\uFFFD"; // JSON text is UTF-8: a byte that is none stands for what is lost
            i += 1;
            continue;
        }
        if (d.value == '"' || d.value == '\\')
            out += {'\\', static_cast<char>(d.value)};
        else if (Hostile(d.value))
            out += Escape("\\u%04X", d.value);
        else
            out.append(s, i, d.length);
        i += d.length;
    }
    return out + "\"";
}

std::string Printable(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        Decoded d = Decode(s, i);
        if (d.length == 0) {
            out += Escape("\\x%02X", static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        if (!Hostile(d.value))
            out.append(s, i, d.length);
        else
            out += Escape(d.value <= 0xFF ? "\\x%02X" : "\\u%04X", d.value);
        i += d.length;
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
    return U8(ChannelLabel(record.Info));
}

std::string Name(const DeviceRecord& record) {
    return Printable(RawName(record));
}

std::string Driver(const QVCAP_DEVICE_INFO& info) {
    return std::to_string(info.DriverVersion >> 8) + "." +
           std::to_string(info.DriverVersion & 0xFF) + "." + std::to_string(info.DriverBuild);
}

std::string DriverPackage() {
    return std::to_string(theSettings.m_byDriverMajor) + "." +
           std::to_string(theSettings.m_byDriverMinor) + "." +
           std::to_string(theSettings.m_wDriverBuild);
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
