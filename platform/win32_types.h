// Checks that the seam's Win32-shaped records are laid out exactly as Windows'
// own, so the real side can hand them over by pointer.
#pragma once

#include "os.h"

#include <cstddef>
#include <windows.h>

#define QV_SAME_LAYOUT(ours, theirs)                                                               \
    static_assert(sizeof(os::ours) == sizeof(::theirs) && alignof(os::ours) == alignof(::theirs),  \
                  #ours " differs from Windows' " #theirs)
#define QV_SAME_OFFSET(ours, theirs, field)                                                        \
    static_assert(offsetof(os::ours, field) == offsetof(::theirs, field),                          \
                  #ours "." #field " differs from Windows")

namespace os::win32 {
template <typename Theirs, typename Ours> Theirs* As(Ours* p) {
    static_assert(sizeof(Theirs) == sizeof(Ours));
    return reinterpret_cast<Theirs*>(p);
}
inline const wchar_t* W(const WCHAR* s) {
    return reinterpret_cast<const wchar_t*>(s);
}
inline wchar_t* W(WCHAR* s) {
    return reinterpret_cast<wchar_t*>(s);
}
} // namespace os::win32
