// The program's string table, read by id. The Windows side loads the executable's
// resources; the headless side holds the same texts, compiled from the same list.
#pragma once

#include <string>

namespace ui {
// The text of string `id`, or empty when the table has no such entry.
std::u16string LoadResString(unsigned id);
} // namespace ui
