// mktable: the translations of Qt's .ts files as a C++ table, for the
// dialog framework over Win32, which has no Qt to read them: one row
// {language, context, source, translation} for each message translated
// (an unfinished, vanished or obsolete one, or an empty one, is left out:
// it shows in English, as Qt shows it).
//   mktable OUT.cpp IN.ts...
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The text of XML character data: its five entities and character
// references decoded, as UTF-8.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        const size_t semi = s.find(';', i);
        if (semi == std::string_view::npos) {
            out += s[i];
            continue;
        }
        const std::string_view e = s.substr(i + 1, semi - i - 1);
        unsigned long c = 0;
        if (e == "amp")
            c = '&';
        else if (e == "lt")
            c = '<';
        else if (e == "gt")
            c = '>';
        else if (e == "quot")
            c = '"';
        else if (e == "apos")
            c = '\'';
        else if (e.size() > 1 && e[0] == '#')
            c = e[1] == 'x' ? std::stoul(std::string(e.substr(2)), nullptr, 16)
                            : std::stoul(std::string(e.substr(1)), nullptr, 10);
        else {
            out += s[i];
            continue;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
        i = semi;
    }
    return out;
}

// A C++ string literal of the bytes: every byte past ASCII, and every one
// a literal cannot hold as it is, in octal.
std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\%03o", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// The value of the attribute `name` in the start tag `tag`, or "".
std::string attribute(std::string_view tag, std::string_view name) {
    const std::string key = " " + std::string(name) + "=\"";
    const size_t at = tag.find(key);
    if (at == std::string_view::npos)
        return {};
    const size_t from = at + key.size(), to = tag.find('"', from);
    return to == std::string_view::npos ? std::string() : unescape(tag.substr(from, to - from));
}

struct telement {
    std::string_view tag; // the start tag, "<name ...>"
    std::string_view body;
    size_t end = std::string_view::npos; // past the end tag; npos: none
};

// The next element `name` in s from `from`: its start tag and its content.
telement next(std::string_view s, std::string_view name, size_t from) {
    const std::string open = "<" + std::string(name), close = "</" + std::string(name) + ">";
    for (size_t at = s.find(open, from); at != std::string_view::npos; at = s.find(open, at + 1)) {
        const size_t after = at + open.size();
        if (after < s.size() && s[after] != '>' && s[after] != ' ' && s[after] != '/')
            continue; // another element whose name begins so
        const size_t gt = s.find('>', after);
        if (gt == std::string_view::npos)
            return {};
        telement e;
        e.tag = s.substr(at, gt + 1 - at);
        if (s[gt - 1] == '/') { // empty
            e.end = gt + 1;
            return e;
        }
        const size_t stop = s.find(close, gt + 1);
        if (stop == std::string_view::npos)
            return {};
        e.body = s.substr(gt + 1, stop - gt - 1);
        e.end = stop + close.size();
        return e;
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mktable OUT.cpp IN.ts...\n");
        return 2;
    }
    std::ostringstream rows;
    for (int a = 2; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "mktable: cannot read %s\n", argv[a]);
            return 1;
        }
        std::ostringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        const telement ts = next(text, "TS", 0);
        const std::string language = attribute(ts.tag, "language");
        if (ts.end == std::string_view::npos || language.empty()) {
            std::fprintf(stderr, "mktable: %s: no <TS language=...>\n", argv[a]);
            return 1;
        }
        for (telement c = next(ts.body, "context", 0); c.end != std::string_view::npos;
             c = next(ts.body, "context", c.end)) {
            const std::string context = unescape(next(c.body, "name", 0).body);
            for (telement m = next(c.body, "message", 0); m.end != std::string_view::npos;
                 m = next(c.body, "message", m.end)) {
                const telement t = next(m.body, "translation", 0);
                const std::string type = attribute(t.tag, "type");
                if (t.end == std::string_view::npos || t.body.empty() || !type.empty())
                    continue;
                rows << "    {" << literal(language) << ", " << literal(context) << ", "
                     << literal(unescape(next(m.body, "source", 0).body)) << ", "
                     << literal(unescape(t.body)) << "},\n";
            }
        }
    }
    std::ofstream out(argv[1], std::ios::binary);
    out << "// Made by translations/mktable.cpp from translations/*.ts: not to be edited.\n"
           "#include \"translations/table.h\"\n\n"
           "namespace owl {\n\n"
           "const ttranslation translations[] = {\n"
        << rows.str()
        << "    {nullptr, nullptr, nullptr, nullptr},\n"
           "};\n\n"
           "} // namespace owl\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "mktable: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
