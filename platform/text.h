// UTF-8 and UTF-16 conversion for the places where the program's UTF-16 text meets
// 8-bit text: host paths, tool arguments and output.
#pragma once

#include <string>
#include <string_view>

namespace text {
// Lone surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view s);
// Malformed sequences become U+FFFD.
std::u16string FromUtf8(std::string_view s);
// Where the first UTF-16 code unit that is no text (a lone surrogate) lies, or npos
// when the whole is text. Such text has no UTF-8 form: ToUtf8 can only replace it.
size_t FirstLoneSurrogate(std::u16string_view s);
} // namespace text
