// What a card runs, and the small text file beside its flash image that keeps it across
// program runs. A real card runs the firmware it booted until a reload request or a
// power cycle; a program that starts again meets the card as the last one left it.
#pragma once

#include "description.h"
#include "sim.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sim {

struct Firmware {
    uint16_t major = 0;
    uint16_t minor = 0;
    BootSource source = BootSource::Configured;
};

// "ch0.bin.running" beside "ch0.bin": one per image, so it moves and goes with it.
std::filesystem::path RunningStateFile(const std::filesystem::path& image);

// Reads the running state kept for `card` (whose image is given). `kept` stays empty
// when there is none. A damaged file, or one written for a card of another product or
// variant, is refused: false with "file:line: key: problem" in `error`.
bool LoadRunningState(const ChannelConfig& card, std::optional<Firmware>* kept, std::string* error);
bool SaveRunningState(const ChannelConfig& card, const Firmware& running);
// A card without power runs nothing: the next load boots it from its flash.
void ForgetRunningState(const ChannelConfig& card);

} // namespace sim
