// The program's string table, read by id, below both front ends. The Windows side loads
// the executable's resources; the host side holds the same texts, compiled from the same
// list.
#pragma once

#include <string>

namespace texts {
// The text of string `id`, or empty when the table has no such entry.
std::u16string LoadResString(unsigned id);
// String `id` reads as missing while hidden, as from a damaged table. Defined by the
// host side only, for tests.
void HideString(unsigned id, bool hidden);
} // namespace texts
