#include "description.h"

#include "running_state.h"
#include "text.h"

#include <cstdio>
#include <map>

namespace sim {
namespace {

// What a key of a section knows how to read. `card` keys are required for a card of
// the family; a filter of another maker needs none of them.
using Setter = bool (*)(ChannelConfig& c, std::string_view value, std::string* problem);
struct KeyDef {
    const char* name;
    bool card;
    Setter set;
};

// A value in quotes for a message, built by appending: GCC 12 warns falsely about
// a literal placed in front of a string.
std::string Quoted(std::string_view v) {
    std::string s;
    s.reserve(v.size() + 2);
    s += '"';
    s.append(v);
    s += '"';
    return s;
}

bool IsDecimal(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool BadNumber(std::string_view value, const char* range, std::string* problem) {
    *problem = Quoted(value) + " is not a number " + range;
    return false;
}

template <typename T>
bool SetNumber(T* out, std::string_view v, uint64_t max, const char* range, std::string* problem) {
    auto n = ParseNumber(v, max);
    if (!n)
        return BadNumber(v, range, problem);
    *out = static_cast<T>(*n);
    return true;
}

bool SetFlag(bool* out, std::string_view v, std::string* problem) {
    if (v != "0" && v != "1") {
        *problem = Quoted(v) + " is not 0 or 1";
        return false;
    }
    *out = v == "1";
    return true;
}

// "1.5" or "1.2.300": dot-separated decimal parts, each within its own limit.
bool SetDotted(std::string_view v, std::initializer_list<std::pair<uint16_t*, uint64_t>> parts,
               const char* form, std::string* problem) {
    std::string_view rest = v;
    size_t i = 0;
    for (auto [out, max] : parts) {
        size_t dot = rest.find('.');
        bool last = ++i == parts.size();
        if (last != (dot == std::string_view::npos))
            break;
        std::string_view part = rest.substr(0, dot);
        auto n = IsDecimal(part) ? ParseNumber(part, max) : std::nullopt;
        if (!n)
            break;
        *out = static_cast<uint16_t>(*n);
        if (last)
            return true;
        rest = rest.substr(dot + 1);
    }
    *problem = Quoted(v) + " is not " + form;
    return false;
}

bool SetAscii(std::u16string* out, std::string_view v, size_t max, std::string* problem) {
    if (v.empty() || v.size() > max) {
        *problem =
            "needs 1 to " + std::to_string(max) + " characters, has " + std::to_string(v.size());
        return false;
    }
    for (char ch : v)
        if (ch < 0x20 || ch > 0x7E) {
            *problem = "only printable ASCII characters are allowed";
            return false;
        }
    *out = Widen(v);
    return true;
}

const KeyDef kKeys[] = {
    {"ProductId", true,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         return SetNumber(&c.productId, v, 0xFFFF, "from 0 to 0xFFFF", p);
     }},
    {"HardwareRev", true,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         if (v.size() != 1 || !((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z'))) {
             *p = Quoted(v) + " is not one letter";
             return false;
         }
         c.hardwareRev = static_cast<uint8_t>(v[0]);
         return true;
     }},
    {"HardwareVariant", true,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         return SetNumber(&c.hardwareVariant, v, 0xFF, "from 0 to 255", p);
     }},
    {"DriverVersion", true,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         uint16_t major = 0, minor = 0;
         if (!SetDotted(v, {{&major, 0xFF}, {&minor, 0xFF}, {&c.driverBuild, 0xFFFF}},
                        "major.minor.build (up to 255.255.65535)", p))
             return false;
         c.driverMajor = static_cast<uint8_t>(major);
         c.driverMinor = static_cast<uint8_t>(minor);
         return true;
     }},
    {"BoardIndex", true,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         return SetNumber(&c.boardIndex, v, 0xFF, "from 0 to 255", p);
     }},
    {"ChannelIndex", true,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         return SetNumber(&c.channelIndex, v, 0xFF, "from 0 to 255", p);
     }},
    {"DeviceName", true,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         if (v.size() > kMaxDeviceName) {
             *p = "longer than " + std::to_string(kMaxDeviceName) + " bytes";
             return false;
         }
         c.deviceName = v;
         return true;
     }},
    {"FlashBase", true,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         if (!SetNumber(&c.flashBase, v, 0xFFFFFFFF, "from 0 to 0xFFFFFFFF", p))
             return false;
         // Sectors are erased whole; a base inside a sector would make the factory
         // header share its sector with whatever lies below the flash.
         if (c.flashBase % kSectorSize != 0) {
             *p = "not a multiple of the 4096-byte sector";
             return false;
         }
         return true;
     }},
    {"FlashSize", true,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         if (!SetNumber(&c.flashSize, v, kMaxFlashSize, "up to 256 MiB", p))
             return false;
         if (c.flashSize == 0 || c.flashSize % kSectorSize != 0) {
             *p = "not a whole number of 4096-byte sectors";
             return false;
         }
         return true;
     }},
    // Without an image file the flash lives in memory only, as for a benchmark.
    {"FlashImage", false,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         if (v.empty()) {
             *p = "empty file name";
             return false;
         }
         c.flashImage = MachinePath(v);
         return true;
     }},
    {"Firmware", true,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         return SetDotted(v, {{&c.firmwareMajor, 0xFFFF}, {&c.firmwareMinor, 0xFFFF}},
                          "major.minor", p);
     }},
    {"VideoAlias", false,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         if (v == "0")
             c.videoAlias = AliasState::None;
         else if (v == "1")
             c.videoAlias = AliasState::Active;
         else if (EqualNoCase(v, "removed"))
             c.videoAlias = AliasState::Removed;
         else if (EqualNoCase(v, "noflags"))
             c.videoAlias = AliasState::NoFlags;
         else {
             *p = Quoted(v) + " is not 0, 1, removed or noflags";
             return false;
         }
         return true;
     }},
    {"OtherMaker", false,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         return SetFlag(&c.otherMaker, v, p);
     }},
    {"Pending", false,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         if (v == "0" || v == "1" || EqualNoCase(v, "all")) {
             c.pending = v == "0" ? PendMode::None : v == "1" ? PendMode::Changes : PendMode::All;
             return true;
         }
         *p = Quoted(v) + " is not 0, 1 or all";
         return false;
     }},
    {"Timing", false,
     [](ChannelConfig& c, std::string_view v, std::string* p) { return SetFlag(&c.timing, v, p); }},
    {"Seed", false,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         return SetNumber(&c.seed, v, 0xFFFFFFFF, "from 0 to 0xFFFFFFFF", p);
     }},
    {"Faults", false,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         return ParseFaultRules(std::string(v), &c.faults, p);
     }},
    {"InstanceId", false,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         return SetAscii(&c.instanceId, v, kMaxInstanceId, p);
     }},
    {"DevicePath", false,
     [](ChannelConfig& c, std::string_view v, std::string* p) {
         // As every device interface path does; the platform tells devices from
         // files by it.
         if (!v.starts_with("\\\\?\\")) {
             *p = "a device path begins with \\\\?\\";
             return false;
         }
         return SetAscii(&c.devicePath, v, kMaxDevicePath, p);
     }},
};

char Hex(unsigned v) {
    return "0123456789ABCDEF"[v & 0xF];
}

std::u16string DefaultInstanceId(const ChannelConfig& c) {
    char id[64];
    if (c.otherMaker)
        std::snprintf(id, sizeof id, "QVSIM\\WEBCAM\\%04d", c.number);
    else
        std::snprintf(id, sizeof id, "QVSIM\\CAPTURE&PROD_%c%c%c%c&VAR_%c%c\\%02u&%02u&%04d",
                      Hex(c.productId >> 12), Hex(c.productId >> 8), Hex(c.productId >> 4),
                      Hex(c.productId), Hex(c.hardwareVariant >> 4), Hex(c.hardwareVariant),
                      c.boardIndex, c.channelIndex, c.number);
    return Widen(id);
}

// The shape Windows gives a device interface path: the instance id with '#' for '\',
// the interface class, and the filter's reference string.
std::u16string DefaultDevicePath(const std::u16string& instanceId) {
    std::u16string path = u"\\\\?\\" + FoldCase(instanceId);
    for (size_t i = 4; i < path.size(); ++i)
        if (path[i] == u'\\')
            path[i] = u'#';
    return path + u"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
}

class Parser {
public:
    Parser(const std::filesystem::path& file, std::string* error) : m_file(file), m_error(error) {}

    bool Run(const std::string& text, Description* out);

private:
    struct Section {
        ChannelConfig config;
        std::map<std::string, int> keyLines; // key as written in kKeys -> line
    };

    bool Fail(int line, std::string_view key, const std::string& problem) {
        *m_error = DisplayPath(m_file) + ":" + std::to_string(line) + ": " + std::string(key) +
                   ": " + problem;
        return false;
    }
    bool Line(int number, std::string_view line);
    bool MachineKey(int number, std::string_view key, std::string_view value);
    bool Finish(Section& s);
    bool CheckUnique();
    int LineOf(const Section& s, const char* key) const {
        auto it = s.keyLines.find(key);
        return it == s.keyLines.end() ? s.config.line : it->second;
    }

    const std::filesystem::path& m_file;
    std::string* m_error;
    std::vector<Section> m_sections;
    MachineConfig m_machine;
};

bool Parser::Run(const std::string& text, Description* out) {
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix(3);
    for (int number = 1; !rest.empty(); ++number) {
        size_t end = rest.find('\n');
        if (!Line(number, rest.substr(0, end)))
            return false;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    for (Section& s : m_sections)
        if (!Finish(s))
            return false;
    if (!CheckUnique())
        return false;
    Description d;
    d.file = m_file;
    d.machine = m_machine;
    for (Section& s : m_sections)
        d.channels.push_back(std::move(s.config));
    *out = std::move(d);
    return true;
}

bool Parser::Line(int number, std::string_view raw) {
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#')
        return true;
    if (line[0] == '[') {
        std::string_view name = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : "";
        std::string shown(1, '[');
        shown.append(name);
        shown += ']';
        if (line.back() != ']')
            return Fail(number, line, "a section header needs its closing ']'");
        if (EqualNoCase(name, "Machine")) {
            if (!m_sections.empty() || m_machine.line != 0)
                return Fail(number, shown,
                            m_machine.line != 0 ? "given twice (first on line " +
                                                      std::to_string(m_machine.line) + ")"
                                                : "must come before the first [ChannelN]");
            m_machine.line = number;
            return true;
        }
        if (name.size() < 8 || !EqualNoCase(name.substr(0, 7), "Channel"))
            return Fail(number, shown, "unknown section (want [Channel0], [Channel1], ...)");
        std::string_view digits = name.substr(7);
        bool canonical = IsDecimal(digits) && (digits.size() == 1 || digits[0] != '0');
        auto n = canonical ? ParseNumber(digits, 4096) : std::nullopt;
        if (!n)
            return Fail(number, shown, "unknown section (want [Channel0], [Channel1], ...)");
        // Channels are numbered in order; a gap or a repeat is a slip of the writer.
        if (*n != m_sections.size())
            return Fail(number, shown,
                        "expected [Channel" + std::to_string(m_sections.size()) + "] here");
        Section s;
        s.config.number = static_cast<int>(*n);
        s.config.line = number;
        m_sections.push_back(std::move(s));
        return true;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return Fail(number, line, "not a key = value line");
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    if (m_sections.empty() && m_machine.line != 0)
        return MachineKey(number, key, value);
    if (m_sections.empty())
        return Fail(number, key, "key outside a [ChannelN] section");
    Section& s = m_sections.back();
    for (const KeyDef& def : kKeys) {
        if (!EqualNoCase(key, def.name))
            continue;
        auto [it, fresh] = s.keyLines.emplace(def.name, number);
        if (!fresh)
            return Fail(number, def.name,
                        "given twice (first on line " + std::to_string(it->second) + ")");
        std::string problem;
        if (!def.set(s.config, value, &problem))
            return Fail(number, def.name, problem);
        return true;
    }
    return Fail(number, key, "unknown key");
}

bool Parser::MachineKey(int number, std::string_view key, std::string_view value) {
    if (!EqualNoCase(key, "DriverInstall"))
        return Fail(number, key, "unknown key of [Machine] (want DriverInstall)");
    auto [it, fresh] = m_machine.keyLines.emplace("DriverInstall", number);
    if (!fresh)
        return Fail(number, "DriverInstall",
                    "given twice (first on line " + std::to_string(it->second) + ")");
    if (EqualNoCase(value, "succeeds"))
        m_machine.driverInstall = DriverInstall::Succeeds;
    else if (EqualNoCase(value, "fails"))
        m_machine.driverInstall = DriverInstall::Fails;
    else if (EqualNoCase(value, "reboot"))
        m_machine.driverInstall = DriverInstall::NeedsReboot;
    else
        return Fail(number, "DriverInstall", Quoted(value) + " is not succeeds, fails or reboot");
    return true;
}

bool Parser::Finish(Section& s) {
    ChannelConfig& c = s.config;
    std::string section = "[Channel" + std::to_string(c.number) + "]";
    bool needsFlash = !c.otherMaker || s.keyLines.count("FlashImage") ||
                      s.keyLines.count("FlashBase") || s.keyLines.count("FlashSize");
    for (const KeyDef& def : kKeys) {
        bool flashKey = std::string_view(def.name).starts_with("Flash");
        bool required = def.card && (!c.otherMaker || (flashKey && needsFlash));
        if (required && !s.keyLines.count(def.name))
            return Fail(c.line, section, std::string("missing key ") + def.name);
    }
    c.hasFlash = needsFlash;
    c.keyLines = s.keyLines;
    if (c.hasFlash) {
        if (uint64_t{c.flashBase} + c.flashSize > (uint64_t{1} << 32))
            return Fail(LineOf(s, "FlashSize"), "FlashSize",
                        "the flash would end beyond address 0xFFFFFFFF");
        if (!c.flashImage.empty()) {
            c.flashImage = (m_file.parent_path() / c.flashImage).lexically_normal();
            c.flashImageLine = LineOf(s, "FlashImage");
        }
    }
    if (c.instanceId.empty())
        c.instanceId = DefaultInstanceId(c);
    if (c.devicePath.empty())
        c.devicePath = DefaultDevicePath(c.instanceId);
    return true;
}

// Two channels with one instance id, device path or image file would be one device
// (or one chip) to Windows and to the disk; an image that is another's running state
// would be overwritten by it.
bool Parser::CheckUnique() {
    for (size_t i = 0; i < m_sections.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            const ChannelConfig& a = m_sections[i].config;
            const ChannelConfig& b = m_sections[j].config;
            std::string other = " as [Channel" + std::to_string(b.number) + "]";
            if (FoldCase(a.instanceId) == FoldCase(b.instanceId))
                return Fail(LineOf(m_sections[i], "InstanceId"), "InstanceId", "the same" + other);
            if (FoldCase(a.devicePath) == FoldCase(b.devicePath))
                return Fail(LineOf(m_sections[i], "DevicePath"), "DevicePath", "the same" + other);
            if (!a.hasFlash || !b.hasFlash || a.flashImage.empty() || b.flashImage.empty())
                continue;
            if (a.flashImage == b.flashImage)
                return Fail(a.flashImageLine, "FlashImage", "the same file" + other);
            if (a.flashImage == RunningStateFile(b.flashImage))
                return Fail(a.flashImageLine, "FlashImage",
                            "the file that keeps the running state of [Channel" +
                                std::to_string(b.number) + "]");
            if (RunningStateFile(a.flashImage) == b.flashImage)
                return Fail(a.flashImageLine, "FlashImage",
                            "its running state would be kept in the image of [Channel" +
                                std::to_string(b.number) + "]");
        }
    return true;
}

} // namespace

bool ParseDescription(const std::string& text, const std::filesystem::path& file,
                      Description* description, std::string* error) {
    return Parser(file, error).Run(text, description);
}

} // namespace sim
