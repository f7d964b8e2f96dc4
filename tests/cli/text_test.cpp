// How qxtool counts the columns of what it shows (cli/text.h) and wraps its
// help (cli/help.h): as a terminal does, whatever the user's locale.
#include "cli/help.h"
#include "cli/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <clocale>
#include <cwchar>
#include <locale.h>
#endif

namespace {

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    for (size_t at = 0, nl; at < s.size(); at = nl + 1) {
        nl = s.find('\n', at);
        if (nl == std::string::npos)
            nl = s.size();
        out.push_back(s.substr(at, nl - at));
    }
    return out;
}

} // namespace

TEST(Text, ColumnsAsATerminalCountsThem) {
    struct row {
        const char* title;
        std::string s;
        size_t cols;
    };
    const row rows[] = {
        {"plain ASCII", "PHOTOS.QX", 9},
        {"an emoji takes two", "\xf0\x9f\x98\x80.qx", 5},      // U+1F600
        {"a later emoji takes two", "\xf0\x9f\xab\xa0", 2},    // U+1FAE0
        {"a combining mark takes none", "Cafe\xcc\x81.qx", 7}, // e + U+0301
        {"a Hebrew point takes none", "\xd7\xa9\xd6\xb8", 1},  // U+05E9 U+05B8
        {"CJK takes two each", "\xe4\xb8\xad\xe6\x96\x87", 4}, // U+4E2D U+6587
        {"Hangul takes two", "\xed\x95\x9c", 2},               // U+D55C
        {"a letter with an umlaut takes one",
         "\xc3\x9c"
         "ber",
         4}, // U+00DC
        {"an escaped byte takes four", text::safe("a\xff"), 5},
    };
    for (const row& r : rows)
        EXPECT_EQ(text::columns(r.s), r.cols) << r.title;
}

// The progress line: the end of a name behind "...", never wider than the
// room it is given.
TEST(Text, TailNeverWiderThanItsRoom) {
    const std::string smile = "\xf0\x9f\xab\xa0"; // U+1FAE0
    const std::string name = "archive/" + smile + smile + smile + "/" + smile + smile + ".qx";
    for (size_t room = 3; room <= text::columns(name) + 1; ++room) {
        const std::string t = text::tail(name, room);
        EXPECT_LE(text::columns(t), room) << room;
        // It holds as much of the name as fits: one column short of the
        // room at most (an emoji that would take the last one).
        EXPECT_GE(text::columns(t) + 1, std::min(room, text::columns(name))) << room;
    }
    EXPECT_EQ(text::tail(name, 8), "..." + smile + ".qx");
}

#ifndef _WIN32
// Every character counts as the C library's wcwidth counts it in a UTF-8
// locale, though the tests run with LC_ALL=C.
TEST(Text, ColumnsAreTheCLibrarysForEveryCharacter) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    ASSERT_NE(utf8, locale_t(0));
    const locale_t was = uselocale(utf8);
    size_t differ = 0;
    std::string first;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        if (cp >= 0xd800 && cp <= 0xdfff)
            continue;
        const int w = ::wcwidth(wchar_t(cp));
        if (w >= 0 && size_t(w) != text::columnsof(cp) && differ++ == 0)
            first = std::to_string(cp) + ": " + std::to_string(w) + " and " +
                    std::to_string(text::columnsof(cp));
    }
    uselocale(was);
    freelocale(utf8);
    EXPECT_EQ(differ, 0u) << "first at U+" << first;
}
#endif

// A German help text is wrapped at 80 columns, not at 80 bytes: each line
// fits, and none could have taken the next word.
TEST(Help, GermanWrappedAtEightyColumns) {
    const std::string de =
        "Wandelt die Kataloge \xc3\xbc"
        "ber die gr\xc3\xb6\xc3\x9f"
        "ten Ordner hinweg "
        "um, pr\xc3\xbc"
        "ft jede Verkn\xc3\xbcpfung, bevor ihr gefolgt wird, und "
        "f\xc3\xbchrt \xc3\xbc"
        "ber ge\xc3\xa4nderte Dateien Buch: \xc3\x84nderungen, "
        "die w\xc3\xa4hrend der Umwandlung gespeichert wurden, gehen nie verloren; "
        "Sicherungen tragen die Endung .BAK.";
    const std::vector<std::string> lines = split(help::wrap(de, 22, 22));
    ASSERT_GE(lines.size(), 3u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t at = i == 0 ? 22 : 0; // the first line after the caller's 22
        EXPECT_LE(at + text::columns(lines[i]), help::width) << lines[i];
        if (i + 1 < lines.size()) {
            const std::string next = split(lines[i + 1].substr(22) + " ")[0];
            const std::string word = next.substr(0, next.find(' '));
            EXPECT_GT(at + text::columns(lines[i]) + 1 + text::columns(word), help::width)
                << lines[i] << " | " << word;
        }
    }
    // Byte counting would have broken these lines short of 80 columns.
    size_t longest = 0;
    for (const std::string& l : lines)
        longest = std::max(longest, l.size());
    EXPECT_GT(longest, 80u);
}
