/*
 * Parses a gettext .mo catalog held in memory into a table from msgid to translated forms, and
 * works out which languages to look for. Loading must succeed before lookups find anything; a
 * lookup without a usable translation gives null, which leaves the fallback to the caller.
 */
#include "platform/text/mo.h"

#include <cstdint>
#include <cstring>

namespace i18n {

bool tmo::load(std::string_view b) {
    table.clear();
    if (b.size() < 28)
        return false;
    // Out of range gives UINT64_MAX, which no 32-bit value can equal, so callers can tell failure
    // from data.
    const auto u32 = [&](size_t at, bool swap) -> uint64_t {
        if (at > b.size() || b.size() - at < 4)
            return UINT64_MAX;
        const auto c = [&](size_t k) { return uint32_t((unsigned char)b[at + k]); };
        return swap ? c(0) << 24 | c(1) << 16 | c(2) << 8 | c(3)
                    : c(3) << 24 | c(2) << 16 | c(1) << 8 | c(0);
    };
    bool swap = false;
    // Bytes are assembled by hand, so the host's byte order does not matter; a magic number that
    // matches only in reverse marks a big-endian file.
    if (u32(0, false) != 0x950412de) {
        if (u32(0, true) != 0x950412de)
            return false;
        swap = true;
    }
    const uint64_t n = u32(8, swap), ids = u32(12, swap), strs = u32(16, swap);
    // A string of the table at `at`: its bytes, or false where it does not
    // lie within the file.
    const auto piece = [&](uint64_t at, std::string_view& out) {
        const uint64_t len = u32(size_t(at), swap), off = u32(size_t(at) + 4, swap);
        if (len == UINT64_MAX || off == UINT64_MAX || off > b.size() || b.size() - off < len)
            return false;
        out = b.substr(size_t(off), size_t(len));
        return true;
    };
    // Each entry needs 8 bytes in both tables, 16 together. The bound also keeps a false count
    // from driving a long loop.
    if (n > b.size() / 16)
        return false;
    for (uint64_t i = 0; i < n; ++i) {
        std::string_view id, str;
        if (!piece(ids + 8 * i, id) || !piece(strs + 8 * i, str)) {
            table.clear();
            return false;
        }
        // A plural's msgid is "one\0many": kept under "one".
        const std::string key(id.substr(0, id.find('\0')));
        std::vector<std::string> forms;
        // "a\0b" gives two forms; an empty string still gives one, empty.
        for (size_t at = 0;;) {
            const size_t nul = str.find('\0', at);
            forms.emplace_back(str.substr(at, nul == std::string_view::npos ? nul : nul - at));
            if (nul == std::string_view::npos)
                break;
            at = nul + 1;
        }
        table[key] = std::move(forms);
    }
    return true;
}

// The pointer belongs to the table and lasts until the next load. The empty msgid, under which a
// catalog keeps its header, counts as not found.
const char* tmo::find(const char* msgid) const {
    const auto it = table.find(msgid);
    if (it == table.end() || it->second.empty() || it->second[0].empty() || !*msgid)
        return nullptr;
    return it->second[0].c_str();
}

const char* tmo::findplural(const char* one, unsigned long n) const {
    const auto it = table.find(one);
    if (it == table.end())
        return nullptr;
    // Both rules read, nplurals=2; plural=(n != 1) and English's, are the
    // same: the first form for 1, the second for every other number.
    const size_t form = n == 1 ? 0 : 1;
    // A catalog entry with a single form has no answer for n = 5, so the caller's own text is
    // used.
    if (form >= it->second.size() || it->second[form].empty())
        return nullptr;
    return it->second[form].c_str();
}

std::vector<std::string> languages(const char* language, const char* lcall, const char* lcmessages,
                                   const char* lang, const std::string& system) {
    const auto set = [](const char* v) { return v && *v; };
    std::string locale = set(lcall) ? lcall : set(lcmessages) ? lcmessages : set(lang) ? lang : "";
    // A C locale overrides even LANGUAGE: no catalog is wanted.
    if (locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0)
        return {};
    std::vector<std::string> asked;
    if (set(language))
        for (std::string_view l = language;;) {
            const size_t colon = l.find(':');
            if (colon != 0)
                asked.emplace_back(l.substr(0, colon));
            if (colon == std::string_view::npos)
                break;
            l.remove_prefix(colon + 1);
        }
    // The locale, or the system's language when none is set, comes last, after all that LANGUAGE
    // lists.
    asked.push_back(locale.empty() ? system : locale);
    std::vector<std::string> out;
    const auto add = [&](const std::string& l) {
        if (!l.empty() && l != "C" && l != "POSIX")
            for (const std::string& o : out)
                if (o == l)
                    return;
        if (!l.empty() && l != "C" && l != "POSIX")
            out.push_back(l);
    };
    // LANGUAGE "de_AT:en" with LANG "de_DE.UTF-8" gives de_AT, de, en, de_DE; the second de is
    // dropped as a duplicate.
    for (std::string l : asked) {
        // "de_DE.UTF-8@euro", "de-DE": "de_DE", then "de".
        l = l.substr(0, l.find_first_of(".@"));
        for (char& c : l)
            if (c == '-')
                c = '_';
        add(l);
        add(l.substr(0, l.find('_')));
    }
    return out;
}

} // namespace i18n
