#include "platform/text/i18n.h"
#include "platform/text/mo.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include "support/locale.h"
#else
#include <windows.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The reader of .mo files (Windows' gettext) on the German catalog msgfmt
// made of po/de.po: texts, both plural forms, a text it has not; a file
// cut short or of other bytes is refused whole.
TEST(i18n, TheMoReaderFindsWhatGettextWould) {
    std::ifstream in(QX_DE_MO, std::ios::binary);
    ASSERT_TRUE(in) << QX_DE_MO;
    std::ostringstream all;
    all << in.rdbuf();
    const std::string mo = all.str();
    i18n::tmo de;
    ASSERT_TRUE(de.load(mo));
    EXPECT_STREQ(de.find("is not a 1.0 catalog"), "ist kein 1.0-Katalog");
    EXPECT_EQ(de.find("no such text in the catalog"), nullptr);
    EXPECT_EQ(de.find(""), nullptr); // the header is no translation
    struct {
        unsigned long n;
        const char* want;
    } plurals[] = {{0, "%1 Kataloge"}, {1, "%1 Katalog"}, {2, "%1 Kataloge"}, {21, "%1 Kataloge"}};
    for (const auto& p : plurals)
        EXPECT_STREQ(de.findplural("%1 catalog", p.n), p.want) << p.n;
    EXPECT_EQ(de.findplural("no such text in the catalog", 2), nullptr);
    i18n::tmo bad;
    EXPECT_FALSE(bad.load(mo.substr(0, mo.size() / 2)));
    EXPECT_EQ(bad.find("is not a 1.0 catalog"), nullptr);
    EXPECT_FALSE(bad.load(std::string(64, 'x')));
}

// The languages looked for, as gettext chooses them from the environment.
TEST(i18n, TheLanguageIsChosenAsGettextDoes) {
    using v = std::vector<std::string>;
    struct {
        const char *language, *lcall, *lcmessages, *lang;
        std::string system;
        v want;
    } rows[] = {
        {"de", "C", nullptr, nullptr, "de-DE", {}}, // the C locale: English whatever is asked
        {"de", nullptr, nullptr, "POSIX", "de-DE", {}},
        {nullptr, nullptr, nullptr, "C.UTF-8", "de-DE", {}},
        {"de", "de_DE.UTF-8", nullptr, nullptr, "", {"de", "de_DE"}},
        {"fr:de", nullptr, nullptr, "de_AT.UTF-8@euro", "", {"fr", "de", "de_AT"}},
        {nullptr, "", "de_CH.UTF-8", "en_US.UTF-8", "", {"de_CH", "de"}},
        {nullptr, nullptr, nullptr, nullptr, "de-DE", {"de_DE", "de"}}, // Windows' own choice
        {"", nullptr, nullptr, nullptr, "", {}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(i18n::languages(r.language, r.lcall, r.lcmessages, r.lang, r.system), r.want)
            << (r.language ? r.language : "-") << " " << (r.lcall ? r.lcall : "-") << " "
            << (r.lang ? r.lang : "-") << " " << r.system;
}

// Counts are grouped as the locale of the one who runs the program groups
// them, whatever locale the program set for itself (the C library's stays
// "C" here, as Qt and qxtool leave it): each row a process of its own, run
// with a locale, which says the separator it wants (QX_GROUPED_SEP). Once
// told to, grouped() writes plain digits, for what programs read.
TEST(i18n, CountsAreGroupedAsTheUsersLocaleGroupsThem) {
    if (const char* sep = std::getenv("QX_GROUPED_SEP")) {
        const std::string s = sep;
        struct {
            uint64_t n;
            std::string want;
        } rows[] = {{0, "0"},
                    {999, "999"},
                    {1000, "1" + s + "000"},
                    {3000000, "3" + s + "000" + s + "000"},
                    {1234567, "1" + s + "234" + s + "567"},
                    {UINT64_MAX,
                     "18" + s + "446" + s + "744" + s + "073" + s + "709" + s + "551" + s + "615"}};
        for (const auto& r : rows)
            EXPECT_EQ(i18n::grouped(r.n), r.want) << r.n;
        i18n::plaindigits();
        EXPECT_EQ(i18n::grouped(3000000), "3000000");
        return;
    }
    const std::string self = testing::UnitTest::GetInstance()->current_test_suite()->name() +
                             std::string(".") +
                             testing::UnitTest::GetInstance()->current_test_info()->name();
#ifndef _WIN32
    const std::string locales = testcat::madelocales("de_DE"),
                      english = testcat::madelocales("en_US");
    ASSERT_FALSE(locales.empty() || english.empty())
        << "localedef cannot make de_DE.UTF-8 and en_US.UTF-8 (package locales)";
    struct {
        const char* environment; // for env(1)
        const char* sep;
    } rows[] = {
        {"-u LC_NUMERIC LC_ALL=de_DE.UTF-8", "."},
        {"-u LC_NUMERIC LC_ALL=en_US.UTF-8", ","},
        {"-u LC_NUMERIC LC_ALL=C", ""},
        {"-u LC_ALL -u LC_NUMERIC LANG=de_DE.UTF-8", "."},
        // What decides is the locale for numbers, not that of the texts.
        {"-u LC_ALL LC_NUMERIC=de_DE.UTF-8 LANG=en_US.UTF-8 LANGUAGE=en", "."},
        {"-u LC_ALL LC_NUMERIC=en_US.UTF-8 LANG=de_DE.UTF-8 LANGUAGE=de", ","},
        {"-u LC_ALL LC_NUMERIC=C.UTF-8 LANG=de_DE.UTF-8", ""},
    };
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const auto& r : rows) {
        const testcat::tcommandresult c = testcat::runin(
            "/", std::string("env -u GTEST_OUTPUT ") + r.environment + " LOCPATH='" + locales +
                     "' QX_GROUPED_SEP='" + r.sep + "' '" + exe + "' --gtest_filter=" + self);
        EXPECT_EQ(c.status, 0) << r.environment << "\n" << c.out << c.err;
        EXPECT_NE(c.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.environment;
    }
#else
    // Under Wine the user's locale is that of the environment Wine starts
    // in (a set in cmd.exe does not change it): the rows above are tests of
    // their own there (tests/CMakeLists.txt). Run as it is, the user's
    // separator every three digits, as its locale says ("3;0"; Wine 8's own
    // GetNumberFormatEx puts only the first one there).
    (void)self;
    wchar_t sep[16] = {}, sizes[16] = {};
    ASSERT_GT(::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STHOUSAND, sep, 16), 0);
    ASSERT_GT(::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SGROUPING, sizes, 16), 0);
    if (std::wstring(sizes) != L"3;0")
        GTEST_SKIP() << "the user's locale groups digits otherwise";
    std::string s(64, '\0');
    s.resize(size_t(
        ::WideCharToMultiByte(CP_UTF8, 0, sep, -1, s.data(), int(s.size()), nullptr, nullptr) - 1));
    EXPECT_EQ(i18n::grouped(999), "999");
    EXPECT_EQ(i18n::grouped(1234567), "1" + s + "234" + s + "567");
#endif
}

} // namespace
