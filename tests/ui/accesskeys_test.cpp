// The access keys of every dialog, in every language the program ships: no
// two controls of one dialog answer to the same Alt+letter. The texts are
// those both backends show: the templates' (resources/resources.cpp),
// translated by translations/qx10to12_LANG.ts (Qt's .qm, and the Win32
// backend's table, are made from it), and what the main dialog puts on its
// buttons at run time, translated by gettext's catalog of the language.
#include "platform/text/mo.h"
#include "resources/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using owl::dlgtemplate;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The access key of a control's text: the character after its '&', as
// lowercase UTF-8 ("&&" is an '&' shown, no key); none without one.
std::optional<std::string> accesskey(const std::string& text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i + 1]);
        if (c < 0x80)
            return std::string(1, char(std::tolower(c)));
        // Two bytes of UTF-8 from Latin-1's letters: À..Þ lowered as à..þ.
        if (c == 0xC3 && i + 2 < text.size()) {
            unsigned char d = static_cast<unsigned char>(text[i + 2]);
            if (d >= 0x80 && d <= 0x9E && d != 0x97)
                d = static_cast<unsigned char>(d + 0x20);
            return std::string{char(c), char(d)};
        }
        size_t n = 1;
        while (i + 1 + n < text.size() &&
               (static_cast<unsigned char>(text[i + 1 + n]) & 0xC0) == 0x80)
            ++n;
        return text.substr(i + 1, n);
    }
    return std::nullopt;
}

// The translations of a .ts file that Qt shows, by context and source: an
// unfinished, vanished or obsolete one, or an empty one, shows the English.
using ttexts = std::map<std::pair<std::string, std::string>, std::string>;

std::string unescape(std::string s) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [e, c] : entities)
        for (size_t at = s.find(e); at != std::string::npos; at = s.find(e, at + 1))
            s.replace(at, std::strlen(e), c);
    return s;
}

std::string between(const std::string& s, const std::string& open, const std::string& close,
                    size_t from, size_t to) {
    const size_t a = s.find(open, from);
    if (a == std::string::npos || a >= to)
        return "";
    const size_t b = s.find(close, a + open.size());
    return b == std::string::npos || b > to ? "" : s.substr(a + open.size(), b - a - open.size());
}

ttexts readts(const std::string& xml) {
    ttexts out;
    for (size_t c = xml.find("<context>"); c != std::string::npos;
         c = xml.find("<context>", c + 1)) {
        const size_t cend = xml.find("</context>", c);
        const std::string context = between(xml, "<name>", "</name>", c, cend);
        for (size_t m = xml.find("<message", c); m != std::string::npos && m < cend;
             m = xml.find("<message", m + 1)) {
            const size_t mend = xml.find("</message>", m);
            const std::string source = unescape(between(xml, "<source>", "</source>", m, mend));
            const size_t t = xml.find("<translation", m);
            if (t == std::string::npos || t > mend)
                continue;
            const size_t gt = xml.find('>', t);
            const std::string attributes = xml.substr(t, gt - t);
            if (attributes.find("type=") != std::string::npos)
                continue;
            const std::string text = unescape(between(xml, ">", "</translation>", t, mend));
            if (!text.empty())
                out[{context, source}] = text;
        }
    }
    return out;
}

// What the main dialog's code sets on its controls, in each state it
// shows (tmaindialog::setlist): the catalog list of 1.0 catalogs, and the
// converted ones.
struct tset {
    int id;
    const char* idname; // as the code names it
    const char* text;
};
struct tstate {
    const char* name;
    std::vector<tset> texts;
};
#define ID(id) id, #id
const tstate mainstates[] = {
    {"the 1.0 catalogs",
     {{ID(idconvert), "&Convert"},
      {ID(idconverted), "Con&verted"},
      {ID(idfilestitle), "Select &file"}}},
    {"the converted catalogs",
     {{ID(idconvert), "&Restore"},
      {ID(idconverted), "&1.0 catalogs"},
      {ID(idfilestitle), "Con&verted catalogs"}}},
};
#undef ID

struct tlanguage {
    std::string name; // "" for English
    ttexts templates;
    i18n::tmo gettext;
    bool hasgettext = false;

    std::string templatetext(const dlgtemplate& t, const char* source) const {
        const auto it = templates.find({t.name, source});
        return it == templates.end() ? source : it->second;
    }
    std::string runtimetext(const char* msgid) const {
        const char* s = hasgettext ? gettext.find(msgid) : nullptr;
        return s ? s : msgid;
    }
};

std::vector<tlanguage> shipped() {
    std::vector<tlanguage> all(1);
    for (const auto& e : std::filesystem::directory_iterator(QX_SOURCE_DIR "/translations")) {
        const std::string file = e.path().filename().string();
        const std::string prefix = "qx10to12_";
        if (file.rfind(prefix, 0) != 0 || e.path().extension() != ".ts")
            continue;
        tlanguage l;
        l.name = file.substr(prefix.size(), file.size() - prefix.size() - 3);
        l.templates = readts(slurp(e.path()));
        l.hasgettext = l.gettext.load(
            slurp(std::string(QX_LOCALE_DIR "/") + l.name + "/LC_MESSAGES/qx10to12.mo"));
        all.push_back(std::move(l));
    }
    std::sort(all.begin(), all.end(),
              [](const tlanguage& a, const tlanguage& b) { return a.name < b.name; });
    return all;
}

// The controls' texts of one dialog, as shown: the template's, with what
// the program sets over them.
std::vector<std::string> shown(const tlanguage& l, const dlgtemplate& t,
                               const std::vector<tset>& over) {
    std::vector<std::string> texts;
    for (int i = 0; i < t.ncontrols; ++i) {
        const owl::dlgcontrol& c = t.controls[i];
        std::string text = *c.text ? l.templatetext(t, c.text) : "";
        for (const tset& o : over)
            if (o.id == c.id)
                text = l.runtimetext(o.text);
        texts.push_back(text);
    }
    return texts;
}

// The clashes among texts: each key that two or more of them share, with
// those texts.
std::string clashes(const std::vector<std::string>& texts) {
    std::map<std::string, std::vector<std::string>> bykey;
    for (const std::string& text : texts)
        if (const auto k = accesskey(text))
            bykey[*k].push_back(text);
    std::string said;
    for (const auto& [key, all] : bykey) {
        if (all.size() < 2)
            continue;
        said += " Alt+" + key + ":";
        for (const std::string& text : all)
            said += " \"" + text + "\"";
    }
    return said;
}

TEST(accesskey, IsTheLetterAfterTheAmpersand) {
    struct row {
        const char* text;
        std::optional<std::string> key;
    } rows[] = {
        {"&Delete", "d"},
        {"Delete &all", "a"},
        {"Ca&ncel", "n"},
        {"Ü&ber", "b"},
        {"&Über", "\xC3\xBC"},
        {"&1.0-Kataloge", "1"},
        {"Save && close", {}},
        {"A&&B &Go", "g"},
        {"No key", {}},
        {"trailing &", {}},
        {"", {}},
    };
    for (const row& r : rows)
        EXPECT_EQ(accesskey(r.text), r.key) << r.text;
    EXPECT_EQ(clashes({"&Löschen", "A&lle löschen", "&Abbrechen"}),
              " Alt+l: \"&Löschen\" \"A&lle löschen\"");
    EXPECT_EQ(clashes({"&Über", "&über", "Save && close", "&Save"}),
              " Alt+\xC3\xBC: \"&Über\" \"&über\"");
}

// Every dialog as it is shown in a language: the main dialog in each of
// its states.
struct tshown {
    std::string dialog; // the template's name
    std::string name;   // with the state
    std::vector<std::string> texts;
};
std::vector<tshown> dialogs(const tlanguage& l) {
    std::vector<tshown> all;
    const owl::dlgresources& res = programresources();
    for (int n = 0; n < res.ntemplates; ++n) {
        const dlgtemplate& t = res.templates[n];
        if (std::string(t.name) == "MAINDIALOG")
            for (const tstate& s : mainstates)
                all.push_back(
                    {t.name, std::string(t.name) + " showing " + s.name, shown(l, t, s.texts)});
        else
            all.push_back({t.name, t.name, shown(l, t, {})});
    }
    return all;
}

std::string plain(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] != '&' || (i + 1 < text.size() && text[i + 1] == '&' && ++i))
            out += text[i];
    return out;
}

class accesskeys : public testing::Test {
  protected:
    static void SetUpTestSuite() { languages = new std::vector<tlanguage>(shipped()); }
    static void TearDownTestSuite() { delete languages; }
    void SetUp() override {
        ASSERT_GE(languages->size(), 2u) << "English and the translations of " QX_SOURCE_DIR;
        for (const tlanguage& l : *languages) {
            if (l.name.empty())
                continue;
            ASSERT_FALSE(l.templates.empty()) << l.name << ": no translation read";
            ASSERT_TRUE(l.hasgettext) << l.name << ": no catalog in " QX_LOCALE_DIR;
        }
    }
    static std::string called(const tlanguage& l) { return l.name.empty() ? "English" : l.name; }
    static std::vector<tlanguage>* languages;
};
std::vector<tlanguage>* accesskeys::languages = nullptr;

// Every dialog of every language, the main dialog in each of its states:
// no key answers to two controls.
TEST_F(accesskeys, NoTwoControlsOfADialogShareOneInAnyLanguage) {
    for (const tlanguage& l : *languages)
        for (const tshown& d : dialogs(l))
            EXPECT_EQ(clashes(d.texts), "") << called(l) << ": " << d.name;
}

// A text shown in several dialogs (Cancel) answers to the same key in each,
// unless another control of a dialog holds that key there (in any of the
// dialog's states): the hand learns one key for one word.
TEST_F(accesskeys, AWordKeepsItsKeyFromDialogToDialog) {
    for (const tlanguage& l : *languages) {
        const auto all = dialogs(l);
        // Where each word stands, with its key, and the keys of each dialog.
        std::map<std::string, std::vector<std::pair<size_t, std::string>>> words;
        std::map<std::string, std::set<std::string>> taken;
        for (size_t d = 0; d < all.size(); ++d)
            for (const std::string& text : all[d].texts)
                if (const auto k = accesskey(text)) {
                    words[plain(text)].push_back({d, *k});
                    taken[all[d].dialog].insert(*k);
                }
        const auto keys = [&](size_t d) -> const std::set<std::string>& {
            return taken[all[d].dialog];
        };
        for (const auto& [word, seen] : words) {
            // Each dialog that does not give the word its usual key must
            // have that key on another control: the usual key is the one
            // that leaves the fewest dialogs without that excuse.
            std::string best;
            size_t fewest = seen.size() + 1;
            for (const auto& [unused, usual] : seen) {
                size_t odd = 0;
                for (const auto& [d, k] : seen)
                    odd += k != usual && !keys(d).contains(usual);
                if (odd < fewest)
                    fewest = odd, best = usual;
            }
            for (const auto& [d, k] : seen)
                EXPECT_TRUE(k == best || keys(d).contains(best))
                    << called(l) << ": \"" << word << "\" is Alt+" << k << " in " << all[d].name
                    << " but Alt+" << best << " elsewhere, which is free there";
        }
    }
}

// The table of what the main dialog sets at run time holds every text its
// code puts on a control with SetControlText, on that control, and no
// other: a new one, or one changed or moved, must come into the table to
// be checked above.
TEST_F(accesskeys, TheTableHoldsWhatTheMainDialogSetsOnItsControls) {
    const std::string code = slurp(QX_SOURCE_DIR "/ui/tmaindialog.cpp");
    ASSERT_FALSE(code.empty());
    using tpairs = std::set<std::pair<std::string, std::string>>;
    tpairs set;
    const std::regex call(R"(SetControlText\s*\(\s*(\w+)\s*,([^;]*)\);)");
    const std::regex marked(R"(_\(\s*\"((?:[^"\\]|\\.)*)\"\s*\))");
    for (auto c = std::sregex_iterator(code.begin(), code.end(), call); c != std::sregex_iterator();
         ++c) {
        const std::string id = (*c)[1], args = (*c)[2];
        for (auto m = std::sregex_iterator(args.begin(), args.end(), marked);
             m != std::sregex_iterator(); ++m)
            set.insert({id, (*m)[1]});
    }
    tpairs table;
    for (const tstate& s : mainstates)
        for (const tset& o : s.texts)
            table.insert({o.idname, o.text});
    EXPECT_FALSE(set.empty());
    EXPECT_EQ(set, table);
}

} // namespace
