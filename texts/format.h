// printf-style formatting of the program's UTF-16 texts, for the format strings of
// its string table and list: %d (with an optional 0 flag and width), %c, %s and %%.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace texts {

struct FormatArg {
    FormatArg(int64_t v) : number(v) {}
    FormatArg(int v) : number(v) {}
    FormatArg(unsigned v) : number(v) {}
    FormatArg(std::u16string_view s) : text(s), isText(true) {}
    FormatArg(const std::u16string& s) : text(s), isText(true) {}
    FormatArg(const char16_t* s) : text(s), isText(true) {}
    int64_t number = 0;
    std::u16string_view text;
    bool isText = false;
};

// Formats `format` with `args`. A conversion without a fitting argument (a missing
// one, or a number for %s) formats as nothing, never reads past the arguments.
std::u16string Format(std::u16string_view format, std::initializer_list<FormatArg> args);

// A worker's progress in words: the text of string `statusTextId`, with the percent when
// `withPercent`, and the attempt when it is not the first ("(Retry_1) Writing ... 45%").
std::u16string ProgressText(unsigned statusTextId, bool withPercent, int percent, int retry);

} // namespace texts
