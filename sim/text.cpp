/*
 * Parses and converts the short strings of descriptions and device paths without depending on the
 * locale. The parsers accept a string only as a whole and return nullopt otherwise, so callers
 * trim first. Case folding touches ASCII letters alone.
 */
#include "text.h"

#include <algorithm>
#include <charconv>

namespace sim {

// The result is a view into the caller's buffer and must not outlive it. For " a b\r" the bounds
// are 1 and 3, giving "a b"; a newline is not trimmed.
std::string_view Trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

namespace {
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

std::u16string FoldCase(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

std::optional<uint64_t> ParseNumber(std::string_view s, uint64_t max) {
    int base = 10;
    // A bare "0x" is too short for the prefix, stays decimal and fails at the x. A leading zero
    // does not mean octal: "010" is ten.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    // from_chars alone would accept a leading '-' and stop early at a bad character.
    if (s.empty() || s.front() == '-' || s.front() == '+')
        return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // Three refusals: a value too big for 64 bits, trailing characters as in "12k", and a value
    // above max. One equal to max passes.
    if (ec != std::errc() || end != s.data() + s.size() || value > max)
        return std::nullopt;
    return value;
}

std::optional<double> ParseFraction(std::string_view s) {
    // Digits and one point only: no exponent, sign, infinity or NaN.
    if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos ||
        std::count(s.begin(), s.end(), '.') > 1 || s == ".")
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The character check lets "1.5" through, so the range is tested here.
    if (ec != std::errc() || end != s.data() + s.size() || value < 0.0 || value > 1.0)
        return std::nullopt;
    return value;
}

std::u16string Widen(std::string_view ascii) {
    // Characters are converted one by one, so UTF-8 sequences would not be decoded.
    return std::u16string(ascii.begin(), ascii.end());
}

std::string Narrow(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    // Works per UTF-16 unit, so a surrogate pair becomes two question marks.
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::filesystem::path MachinePath(std::string_view utf8) {
    // The char8_t string makes the path constructor read the bytes as UTF-8 instead of the host's
    // narrow encoding.
    std::u8string s(utf8.begin(), utf8.end());
    std::replace(s.begin(), s.end(), u8'\\', u8'/');
    return std::filesystem::path(s);
}

std::filesystem::path MachinePath(std::u16string_view utf16) {
    std::u16string s(utf16);
    std::replace(s.begin(), s.end(), u'\\', u'/');
    return std::filesystem::path(s);
}

std::string DisplayPath(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

} // namespace sim
