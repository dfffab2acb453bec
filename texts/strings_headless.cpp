/*
 * Finds a text by scanning a table built at compile time; ids in a process-wide hidden set are
 * refused first, so they read like unknown ones.
 */
#include "strings.h"

#include "res/resource.h"

#include <set>

namespace texts {
namespace {
// Built on first call, so callers need not care about initialization order.
std::set<unsigned>& Hidden() {
    static std::set<unsigned> hidden;
    return hidden;
}
} // namespace

void HideString(unsigned id, bool hidden) {
    if (hidden)
        Hidden().insert(id);
    else
        Hidden().erase(id);
}

std::u16string LoadResString(unsigned id) {
    if (Hidden().count(id) != 0)
        return {};
    struct Entry {
        unsigned id;
        const char16_t* text;
    };
    // u"" joined with a plain literal makes the whole text UTF-16.
#define QV_STRING(id, text) {id, u"" text},
    static const Entry kTable[] = {
#include "res/strings.inc"
    };
#undef QV_STRING
    for (const Entry& e : kTable)
        if (e.id == id)
            return e.text;
    return {};
}

} // namespace texts
