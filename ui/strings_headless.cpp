#include "strings.h"

#include "app/res/resource.h"

namespace ui {

std::u16string LoadResString(unsigned id) {
    struct Entry {
        unsigned id;
        const char16_t* text;
    };
    // u"" joined with a plain literal makes the whole text UTF-16.
#define QV_STRING(id, text) {id, u"" text},
    static const Entry kTable[] = {
#include "app/res/strings.inc"
    };
#undef QV_STRING
    for (const Entry& e : kTable)
        if (e.id == id)
            return e.text;
    return {};
}

} // namespace ui
