// How names (any bytes) are shown: on a terminal, and in JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace text {

// A name for a terminal: printable ASCII as it is, a backslash doubled,
// every other byte as \xHH.
inline std::string shown(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (unsigned char c : s) {
        if (c == '\\') {
            o += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            o += char(c);
        } else {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            o += b;
        }
    }
    return o;
}

inline bool utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int n;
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
            return false;
        }
        if (s.size() - i <= size_t(n))
            return false;
        for (int k = 1; k <= n; ++k) {
            const unsigned char d = s[i + size_t(k)];
            if ((d & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (d & 0x3f);
        }
        static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += size_t(n) + 1;
    }
    return true;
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

} // namespace text
