#include "platform/text.h"

#include <gtest/gtest.h>

TEST(Text, RoundTripsEveryPlane) {
    const std::u16string samples[] = {u"", u"plain", u"caf\u00e9", u"\u20ac 5", u"\U0001F4F7 cam"};
    for (const std::u16string& s : samples)
        EXPECT_EQ(text::FromUtf8(text::ToUtf8(s)), s);
    EXPECT_EQ(text::ToUtf8(u"\u00e9"), "\xC3\xA9");
    EXPECT_EQ(text::ToUtf8(u"\U0001F4F7"), "\xF0\x9F\x93\xB7");
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"\x80", u"\uFFFD"},           // a stray continuation byte
        {"a\xC3", u"a\uFFFD"},         // cut short at the end
        {"\xE2\x82x", u"\uFFFDx"},     // cut short before another character
        {"\xFF\xFE", u"\uFFFD\uFFFD"}, // never a lead byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::FromUtf8(c.utf8), c.utf16);
    EXPECT_EQ(text::ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD"); // lone surrogate
}
