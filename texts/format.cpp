/*
 * Expands printf-like format strings into UTF-16 text, and builds progress lines that way from
 * string resources. Format walks the string once and takes its arguments in order, one for each
 * conversion but %%. FormatArg keeps text only as a view, so the strings passed in must live until
 * Format returns.
 */
#include "format.h"

#include "res/resource.h"
#include "strings.h"

namespace texts {

std::u16string Format(std::u16string_view format, std::initializer_list<FormatArg> args) {
    std::u16string out;
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char16_t c = format[i];
        if (c != u'%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        ++i;
        bool zero = false;
        size_t width = 0;
        if (format[i] == u'0') {
            zero = true;
            ++i;
        }
        while (i < format.size() && format[i] >= u'0' && format[i] <= u'9')
            width = width * 10 + static_cast<size_t>(format[i++] - u'0');
        // A conversion cut off by the end of the string, such as "%05", is dropped.
        if (i == format.size())
            break;
        char16_t conversion = format[i];
        if (conversion == u'%') {
            out += u'%';
            continue;
        }
        // An argument that does not fit is still used up, so later ones keep their places.
        const FormatArg* arg = next != args.end() ? next++ : nullptr;
        std::u16string piece;
        if (arg != nullptr && conversion == u'd' && !arg->isText) {
            // Negating as unsigned also works for the lowest int64_t, whose magnitude int64_t
            // cannot hold.
            uint64_t magnitude = arg->number < 0 ? 0 - static_cast<uint64_t>(arg->number)
                                                 : static_cast<uint64_t>(arg->number);
            do {
                piece.insert(piece.begin(), static_cast<char16_t>(u'0' + magnitude % 10));
                magnitude /= 10;
            } while (magnitude != 0);
            size_t sign = arg->number < 0 ? 1 : 0;
            // Padding leaves room for the sign: -5 gives "-005" with %04d and "  -5" with %4d.
            if (piece.size() + sign < width)
                piece.insert(0, width - piece.size() - sign, zero ? u'0' : u' ');
            if (sign)
                piece.insert(zero ? 0 : piece.find_first_not_of(u' '), 1, u'-');
        } else if (arg != nullptr && conversion == u'c' && !arg->isText) {
            piece = static_cast<char16_t>(arg->number);
        } else if (arg != nullptr && conversion == u's' && arg->isText) {
            piece = arg->text;
        }
        // Numbers are padded above; the rest gets spaces even with the 0 flag.
        if (conversion != u'd' && piece.size() < width)
            piece.insert(0, width - piece.size(), u' ');
        out += piece;
    }
    return out;
}

std::u16string ProgressText(unsigned statusTextId, bool withPercent, int percent, int retry) {
    std::u16string text = LoadResString(statusTextId);
    // Without the percent, the retry count is left out too.
    if (!withPercent)
        return text;
    if (retry != 0)
        return Format(u"(%s_%d) %s ... %d%%", {LoadResString(IDS_RETRY), retry, text, percent});
    return Format(u"%s ... %d%%", {text, percent});
}

} // namespace texts
