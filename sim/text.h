// Small text helpers for reading the description: trimming, ASCII case folding,
// numbers in decimal or 0x hex, and the UTF-16 forms the driver and SetupAPI use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

std::string_view Trim(std::string_view s);
bool EqualNoCase(std::string_view a, std::string_view b);
std::u16string FoldCase(std::u16string_view s); // ASCII letters to lower case

// An unsigned number in decimal or 0x hex, no sign, no spaces, at most `max`.
std::optional<uint64_t> ParseNumber(std::string_view s, uint64_t max);
// A fraction 0..1 in decimal notation ("0.25", "1", ".5").
std::optional<double> ParseFraction(std::string_view s);

// ASCII only: the description's identifiers and paths are ASCII.
std::u16string Widen(std::string_view ascii);
std::string Narrow(std::u16string_view s); // non-ASCII becomes '?'

// A path as the description or the program writes it (either separator) as a path of
// the machine the simulator runs on. Windows accepts '/', the host needs it.
std::filesystem::path MachinePath(std::string_view utf8);
std::filesystem::path MachinePath(std::u16string_view utf16);
// A path for a message, as UTF-8.
std::string DisplayPath(const std::filesystem::path& p);

} // namespace sim
