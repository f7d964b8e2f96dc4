// How names (any bytes) are shown: on a terminal, and in JSON; and how
// text goes out to streams that may close.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace text {

// Whether a backslash is shown doubled, to tell it from the \xHH escapes:
// on POSIX, where it is a character of a name like any other; not on
// Windows, where it is the separator of every path and no name holds one.
#ifdef _WIN32
inline constexpr bool doubledbackslash = false;
#else
inline constexpr bool doubledbackslash = true;
#endif

// The length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 where
// the bytes there are not one (a stray continuation byte, an overlong form,
// a surrogate, past U+10FFFF, cut short).
inline size_t utf8at(std::string_view s, size_t i) {
    const unsigned char c = s[i];
    if (c < 0x80)
        return 1;
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
        n = 1;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        n = 2;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        n = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i <= n)
        return 0;
    for (size_t k = 1; k <= n; ++k) {
        const unsigned char d = s[i + k];
        if ((d & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (d & 0x3f);
    }
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n + 1;
}

inline bool utf8(std::string_view s) {
    for (size_t i = 0, n; i < s.size(); i += n)
        if ((n = utf8at(s, i)) == 0)
            return false;
    return true;
}

// Whether U+cp is a character that shows nothing of its own yet changes
// how the text around it is shown: the format characters (Unicode's
// category Cf: the marks and embeddings that reorder text right to left,
// the zero-width spaces and joiners, the soft hyphen, the byte order
// mark, the invisible tags), and the line and paragraph separators. A
// name with one could be shown as another name.
inline bool invisible(uint32_t cp) {
    if (cp < 0xad)
        return false;
    return cp == 0xad || (cp >= 0x600 && cp <= 0x605) || cp == 0x61c || cp == 0x6dd ||
           cp == 0x70f || cp == 0x890 || cp == 0x891 || cp == 0x8e2 || cp == 0x180e ||
           (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
           (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206f) || cp == 0xfeff ||
           (cp >= 0xfff9 && cp <= 0xfffb) || cp == 0x110bd || cp == 0x110cd ||
           (cp >= 0x13430 && cp <= 0x1343f) || (cp >= 0x1bca0 && cp <= 0x1bca3) ||
           (cp >= 0x1d173 && cp <= 0x1d17a) || cp == 0xe0001 || (cp >= 0xe0020 && cp <= 0xe007f);
}

// The code point of the valid UTF-8 sequence of n bytes at s[i].
inline uint32_t codepoint(std::string_view s, size_t i, size_t n) {
    static constexpr unsigned char lead[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    uint32_t cp = (unsigned char)s[i] & lead[n];
    for (size_t k = 1; k < n; ++k)
        cp = cp << 6 | ((unsigned char)s[i + k] & 0x3f);
    return cp;
}

// safe(), piece by piece: each piece of the line made safe goes to
// emit(std::string_view), and nothing is allocated.
template <class temit> void safeeach(std::string_view s, temit&& emit) {
    size_t plain = 0; // the start of the run of bytes shown as they are
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        const size_t n = utf8at(s, i);
        if (c >= 0x20 && c < 0x7f && (c != '\\' || !doubledbackslash)) {
            ++i;
            continue;
        }
        if (n > 1 && !(c == 0xc2 && (unsigned char)s[i + 1] < 0xa0) &&
            !invisible(codepoint(s, i, n))) {
            i += n;
            continue;
        }
        emit(s.substr(plain, i - plain));
        if (c == '\\') {
            emit("\\\\");
            ++i;
        } else {
            // A control character, an invisible one, or a byte that is not
            // UTF-8: each of its bytes as \xHH.
            for (const size_t end = i + std::max<size_t>(n, 1); i < end; ++i) {
                static constexpr char digit[] = "0123456789ABCDEF";
                const unsigned char b = s[i];
                const char e[4] = {'\\', 'x', digit[b >> 4], digit[b & 15]};
                emit(std::string_view(e, 4));
            }
        }
        plain = i;
    }
    emit(s.substr(plain));
}

// A line of text (file names, reasons that hold them, the names of a
// catalog's nodes that info and dump show) made safe for a terminal,
// readable in any language: printable UTF-8 as it is, a backslash doubled
// (see doubledbackslash), and as \xHH every byte of a control character
// (C0, DEL, and C1, U+0080 to U+009F), of an invisible one (see
// invisible()) and every byte that is not UTF-8. A name can then neither
// move the cursor, set the window's title, begin a line of its own, nor
// reorder or hide what is shown after it.
inline std::string safe(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    safeeach(s, [&](std::string_view p) { o.append(p); });
    return o;
}

// The columns a terminal gives the character U+cp, as the C library's
// wcwidth counts them in a UTF-8 locale: 0 for a combining mark, 2 for a
// wide character (East Asian scripts, most emoji), 1 for any other. The
// table is the build machine's C library's (cli/mkwidths.cpp), so that
// the count depends neither on the user's locale nor on the system.
inline size_t columnsof(uint32_t cp) {
    struct range {
        uint32_t first, last;
        unsigned char columns;
    };
    static constexpr range widths[] =
#include "cli/widths.inc"
        ;
    const range* r = std::upper_bound(std::begin(widths), std::end(widths), cp,
                                      [](uint32_t c, const range& x) { return c < x.first; });
    if (r != std::begin(widths) && cp <= (r - 1)->last)
        return (r - 1)->columns;
    return 1;
}

// The columns a line made safe() takes on a terminal.
inline size_t columns(std::string_view s) {
    size_t c = 0;
    for (size_t i = 0, n; i < s.size(); i += n) {
        n = std::max<size_t>(1, utf8at(s, i));
        c += columnsof(codepoint(s, i, n));
    }
    return c;
}

// The end of a line made safe() that fits in `cols` columns: all of it
// where it fits, or its last characters behind "...".
inline std::string tail(std::string_view s, size_t cols) {
    if (columns(s) <= cols)
        return std::string(s);
    if (cols < 3)
        return std::string(cols, '.');
    // The characters from the end, as many as fit beside the dots.
    size_t used = 0, from = s.size();
    while (from > 0) {
        size_t i = from - 1;
        while (i > 0 && ((unsigned char)s[i] & 0xc0) == 0x80)
            --i;
        const size_t w = columnsof(codepoint(s, i, std::max<size_t>(1, utf8at(s, i))));
        if (used + w > cols - 3)
            break;
        used += w;
        from = i;
    }
    return "..." + std::string(s.substr(from));
}

inline std::string hex(std::string_view s) {
    std::string o;
    o.reserve(2 * s.size());
    for (unsigned char c : s) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        o += b;
    }
    return o;
}

// Bytes into a JSON object as `key`; where they are not UTF-8, the text
// has U+FFFD in their place and `key`_hex holds them exactly.
template <class json> void putbytes(json& j, const std::string& key, std::string_view s) {
    j[key] = std::string(s);
    if (!utf8(s))
        j[key + "_hex"] = hex(s);
}

// The errno of the first write to stdout that failed, or 0: what the
// program says about its output as it ends (see closeout).
inline std::atomic<int> outerr{0};

// Keeps the errno of a failed write to f, where f is stdout.
inline void failedwrite(FILE* f) {
    int none = 0;
    if (f == stdout)
        outerr.compare_exchange_strong(none, errno != 0 ? errno : EIO);
}

// Writes s to f, unless a write to f failed before: once a stream has
// failed (a closed pipe, a terminal hung up, a full disk), nothing more is
// written to it. False when s did not all go out.
inline bool put(FILE* f, std::string_view s) {
    if (std::ferror(f))
        return false;
    if (std::fwrite(s.data(), 1, s.size(), f) == s.size() && !std::ferror(f))
        return true;
    failedwrite(f);
    return false;
}

inline bool flush(FILE* f) {
    if (std::ferror(f))
        return false;
    if (std::fflush(f) == 0)
        return true;
    failedwrite(f);
    return false;
}

// Closes stdout at the end of the program, as GNU's close_stdout does:
// what is left goes out, the stream is checked and closed. The errno of
// the first write that failed, or 0 when everything went out.
inline int closeout() {
    int none = 0;
    if (std::ferror(stdout)) // failed where put() and flush() did not see it
        outerr.compare_exchange_strong(none, EIO);
    (void)flush(stdout); // a failure is kept in outerr
    errno = 0;
    if (std::fclose(stdout) != 0)
        failedwrite(stdout);
    return outerr.load();
}

// Writes a line, made safe(), and its newline. Every line of text that
// holds a name goes out through here.
inline bool say(FILE* f, std::string_view line) {
    return put(f, safe(line) + '\n');
}

// say() of the pieces of a line, without allocating anything: for what
// must be said when memory is short.
inline void sayparts(FILE* f, std::initializer_list<std::string_view> pieces) noexcept {
    if (std::ferror(f))
        return;
    bool ok = true;
    const auto out = [&](std::string_view p) {
        ok = ok && (p.empty() || std::fwrite(p.data(), 1, p.size(), f) == p.size());
    };
    for (std::string_view p : pieces)
        safeeach(p, out);
    out("\n");
    if (!ok || std::ferror(f))
        failedwrite(f);
}

// Text for a terminal gathered a line at a time, each made safe() as it
// is added: `lines += "qxtool: " + name + ": ...\n"`. Each piece is one
// line; its final newline is kept, any other is shown as \x0A.
class tlines {
  public:
    tlines& operator+=(std::string_view line) {
        const bool nl = !line.empty() && line.back() == '\n';
        if (nl)
            line.remove_suffix(1);
        s += safe(line);
        if (nl)
            s += '\n';
        return *this;
    }
    tlines& operator=(std::string_view line) {
        s.clear();
        return *this += line;
    }
    void clear() { s.clear(); }
    bool empty() const { return s.empty(); }
    size_t size() const { return s.size(); }
    const std::string& str() const { return s; }

  private:
    std::string s;
};

// JSON text for a terminal as well as for a program: the JSON writer
// escapes C0 controls itself; DEL, the C1 controls and the invisible
// characters (see invisible()), which it leaves as they are, become \u
// escapes (a pair of them past U+FFFF). The value read back is the same.
inline std::string jsonsafe(std::string_view j) {
    std::string o;
    o.reserve(j.size());
    const auto escape = [&](uint32_t unit) { // unit < 0x10000
        static constexpr char digit[] = "0123456789abcdef";
        const char e[6] = {'\\',
                           'u',
                           digit[unit >> 12 & 15],
                           digit[unit >> 8 & 15],
                           digit[unit >> 4 & 15],
                           digit[unit & 15]};
        o.append(e, sizeof e);
    };
    for (size_t i = 0; i < j.size();) {
        const unsigned char c = j[i];
        const size_t n = utf8at(j, i);
        const uint32_t cp = n > 0 ? codepoint(j, i, n) : c;
        if (c == 0x7f || (cp >= 0x80 && cp < 0xa0 && n == 2) || (n > 1 && invisible(cp))) {
            if (cp > 0xffff) {
                escape(0xd800 + ((cp - 0x10000) >> 10));
                escape(0xdc00 + ((cp - 0x10000) & 0x3ff));
            } else {
                escape(cp);
            }
        } else {
            o.append(j.substr(i, std::max<size_t>(n, 1)));
        }
        i += std::max<size_t>(n, 1);
    }
    return o;
}

} // namespace text
