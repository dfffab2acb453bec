#include "strings.h"

#include <windows.h>

namespace texts {

std::u16string LoadResString(unsigned id) {
    // With a length of 0, LoadStringW hands out a pointer into the resource itself,
    // so a text of any length is read whole.
    const wchar_t* text = nullptr;
    int length = ::LoadStringW(::GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || text == nullptr)
        return {};
    return std::u16string(reinterpret_cast<const char16_t*>(text), static_cast<size_t>(length));
}

} // namespace texts
