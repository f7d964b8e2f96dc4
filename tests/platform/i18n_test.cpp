#include "platform/text/i18n.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A translation may put the placeholders in any order and any number of
// times; a name that holds "%1" stays as it is; a '%' that is no
// placeholder, and a placeholder past the arguments, are left alone.
TEST(i18n, FormatPutsEachArgumentWhereItsNumberStands) {
    struct row {
        const char* pattern;
        std::string want;
    } rows[] = {
        {"%1 of %2 done", "3 of 12 done"},
        {"%2 Stück von %1 fertig", "12 Stück von 3 fertig"},
        {"%1, %1 and %2", "3, 3 and 12"},
        {"100% of %1", "100% of 3"},
        {"%0 and %3 and %", "%0 and %3 and %"},
        {"%%1", "%3"},
        {"", ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(i18n::fmt(r.pattern, 3, "12"), r.want) << r.pattern;
    EXPECT_EQ(i18n::fmt("cannot open %1: %2", "%2%1.QX", "why"), "cannot open %2%1.QX: why");
    // Two digits are one number, as Qt and msgfmt read them.
    EXPECT_EQ(i18n::fmt("%10|%1", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"), "j|a");
    EXPECT_EQ(i18n::fmt("offset %1", uint64_t(4294967295u)), "offset 4294967295");
}

// In the C locale (the tests' own) every text is its English, and the
// English plural follows the number.
TEST(i18n, EnglishInTheCLocale) {
    EXPECT_STREQ(_("is not a 1.0 catalog"), "is not a 1.0 catalog");
    EXPECT_STREQ(i18n::plural("%1 catalog", "%1 catalogs", 1), "%1 catalog");
    EXPECT_STREQ(i18n::plural("%1 catalog", "%1 catalogs", 0), "%1 catalogs");
    EXPECT_STREQ(i18n::plural("%1 catalog", "%1 catalogs", 2), "%1 catalogs");
}

} // namespace
