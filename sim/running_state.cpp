#include "running_state.h"

#include "text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace sim {
namespace {

constexpr std::array<BootSource, 3> kSources = {BootSource::Configured, BootSource::Factory,
                                                BootSource::Upgrade};

// The keys in the order they are written; each is required once.
enum Key { kProduct, kVariant, kFirmware, kBoot, kKeyCount };
constexpr std::array<const char*, kKeyCount> kKeyNames = {"ProductId", "HardwareVariant",
                                                          "Firmware", "Boot"};

std::optional<uint16_t> VersionPart(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    auto n = ParseNumber(s, 0xFFFF);
    return n ? std::optional<uint16_t>(static_cast<uint16_t>(*n)) : std::nullopt;
}

std::string Hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", v);
    return b;
}

// Reads the file line by line. Nothing of it is echoed in a message: a damaged file
// may hold anything.
class Reader {
public:
    Reader(const ChannelConfig& card, const std::filesystem::path& file, std::string* error)
        : m_card(card), m_file(file), m_error(error) {}

    bool Run(std::string_view text, Firmware* out) {
        int number = 0;
        while (!text.empty()) {
            ++number;
            size_t end = text.find('\n');
            if (!Line(number, Trim(text.substr(0, end))))
                return false;
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        for (int k = 0; k < kKeyCount; ++k)
            if (m_lines[k] == 0)
                return Fail(std::max(number, 1), kKeyNames[k], "missing");
        *out = m_running;
        return true;
    }

private:
    bool Fail(int line, std::string_view key, const std::string& problem) {
        *m_error = DisplayPath(m_file) + ":" + std::to_string(line) + ": " + std::string(key) +
                   ": " + problem;
        return false;
    }

    bool Line(int number, std::string_view line) {
        if (line.empty() || line[0] == ';')
            return true;
        size_t eq = line.find('=');
        int key = kKeyCount;
        for (int k = 0; eq != std::string_view::npos && k < kKeyCount; ++k)
            if (EqualNoCase(Trim(line.substr(0, eq)), kKeyNames[k]))
                key = k;
        if (key == kKeyCount) {
            *m_error = DisplayPath(m_file) + ":" + std::to_string(number) +
                       ": not a line of a running state (ProductId, HardwareVariant, Firmware "
                       "or Boot = value)";
            return false;
        }
        const char* name = kKeyNames[key];
        if (m_lines[key] != 0)
            return Fail(number, name,
                        "given twice (first on line " + std::to_string(m_lines[key]) + ")");
        m_lines[key] = number;
        std::string_view value = Trim(line.substr(eq + 1));
        std::string problem;
        if (!Value(key, value, &problem))
            return Fail(number, name, problem);
        return true;
    }

    bool Value(int key, std::string_view v, std::string* problem) {
        std::string channel = "[Channel" + std::to_string(m_card.number) + "]";
        switch (key) {
        case kProduct: {
            auto n = ParseNumber(v, 0xFFFF);
            if (!n)
                *problem = "not a number from 0 to 0xFFFF";
            else if (*n != m_card.productId)
                *problem = Hex4(static_cast<uint16_t>(*n)) + " is another card's; " + channel +
                           " is " + Hex4(m_card.productId);
            return problem->empty();
        }
        case kVariant: {
            auto n = ParseNumber(v, 0xFF);
            if (!n)
                *problem = "not a number from 0 to 255";
            else if (*n != m_card.hardwareVariant)
                *problem = std::to_string(*n) + " is another card's; " + channel + " is " +
                           std::to_string(m_card.hardwareVariant);
            return problem->empty();
        }
        case kFirmware: {
            size_t dot = v.find('.');
            auto major = VersionPart(v.substr(0, dot));
            auto minor =
                dot == std::string_view::npos ? std::nullopt : VersionPart(v.substr(dot + 1));
            if (!major || !minor) {
                *problem = "not major.minor (up to 65535.65535)";
                return false;
            }
            m_running.major = *major;
            m_running.minor = *minor;
            return true;
        }
        case kBoot:
            for (BootSource source : kSources)
                if (EqualNoCase(v, BootName(source))) {
                    m_running.source = source;
                    return true;
                }
            *problem = "not factory, upgrade or configured";
            return false;
        }
        return false;
    }

    const ChannelConfig& m_card;
    const std::filesystem::path& m_file;
    std::string* m_error;
    std::array<int, kKeyCount> m_lines{};
    Firmware m_running;
};

} // namespace

const char* BootName(BootSource source) {
    switch (source) {
    case BootSource::Factory:
        return "factory";
    case BootSource::Upgrade:
        return "upgrade";
    case BootSource::Configured:
        break;
    }
    return "configured";
}

std::filesystem::path RunningStateFile(const std::filesystem::path& image) {
    std::filesystem::path file = image;
    file += ".running";
    return file;
}

bool LoadRunningState(const ChannelConfig& card, std::optional<Firmware>* kept,
                      std::string* error) {
    std::filesystem::path file = RunningStateFile(card.flashImage);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        kept->reset();
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    if (!std::filesystem::is_regular_file(file, ec) || !in) {
        *error = DisplayPath(file) + ": the running state cannot be read";
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Firmware running;
    if (!Reader(card, file, error).Run(text, &running))
        return false;
    *kept = running;
    return true;
}

bool SaveRunningState(const ChannelConfig& card, const Firmware& running) {
    std::string text =
        "; What the card of this flash image runs until a reload request or a\n"
        "; power cycle (qvsim power-cycle). Removed, the card boots from its flash.\n";
    text += std::string(kKeyNames[kProduct]) + "=" + Hex4(card.productId) + "\n";
    text += std::string(kKeyNames[kVariant]) + "=" + std::to_string(card.hardwareVariant) + "\n";
    text += std::string(kKeyNames[kFirmware]) + "=" + std::to_string(running.major) + "." +
            std::to_string(running.minor) + "\n";
    text += std::string(kKeyNames[kBoot]) + "=" + BootName(running.source) + "\n";
    std::ofstream out(RunningStateFile(card.flashImage), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}

void ForgetRunningState(const ChannelConfig& card) {
    std::error_code ec;
    std::filesystem::remove(RunningStateFile(card.flashImage), ec);
}

} // namespace sim
