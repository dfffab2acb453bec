// qvflash's command line: the commands, their options and the checks that refuse a bad
// one before anything reaches a card.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qvflash {

struct Options {
    std::string command;
    bool json = false;
    bool force = false;
    bool noReload = false;
    bool noDriver = false;
    bool yes = false;
    std::optional<std::u16string> packages;
    std::optional<std::u16string> log;
    std::optional<std::u16string> result;
    std::optional<std::u16string> manifest;
    // Channels by name (board and channel as the list shows them, "01-0") or instance id.
    std::optional<std::vector<std::u16string>> channels;
    std::optional<size_t> expectChannels;
    int region = -1; // VERIFY_RUNNING_REGION, or the region --region names
};

// Fills `options` from a command line given without the program's name; false with the
// message in `error`.
bool Parse(const std::vector<std::u16string>& args, Options* options, std::string* error);

} // namespace qvflash
