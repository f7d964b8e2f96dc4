/*
 * Derives backup and hidden names from a file's name, or from an inode number for the legacy form.
 * Functions given a path split off the folder, so a hidden name's key comes from the last part
 * alone.
 */
#include "convert/names.h"

#include <cstdio>

namespace convert {

std::string bakname(const std::string& name) {
    const size_t n = name.size();
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto up = [&](char c) { return lower(c) ? char(c - 'a' + 'A') : c; };
    if (n < 3 || name[n - 3] != '.' || up(name[n - 2]) != 'Q' || up(name[n - 1]) != 'X')
        return name + ".BAK";
    // The dot stays, and each replaced letter sets the case of its own part: data.Qx gives
    // data.Bak.
    std::string b = name.substr(0, n - 2);
    b += lower(name[n - 2]) ? 'b' : 'B';
    b += lower(name[n - 1]) ? "ak" : "AK";
    return b;
}

namespace {

// A name in the folder files::dirof() gave, with the platform's separator:
// on Windows a backslash, and nothing between a drive or a root and the name.
std::string joinpath(const std::string& dir, const std::string& name) {
    if (dir == ".")
        return name;
#ifdef _WIN32
    // After a bare C: a backslash would turn a path relative to that drive's current folder into
    // one from its root.
    const bool ends = !dir.empty() && (dir.back() == '/' || dir.back() == '\\' ||
                                       (dir.size() == 2 && dir[1] == ':'));
    return ends ? dir + name : dir + "\\" + name;
#else
    return dir == "/" ? "/" + name : dir + "/" + name;
#endif
}

} // namespace

namespace {
// Indexed by the value of hidden, so the order must follow that enum.
const char* const prefixes[] = {"qx12", "qx10", "qxr", "qx12o", "qxa"};
std::string keyed(const char* prefix, unsigned long long key) {
    // The longest name takes 28 bytes: 11 fixed or prefix characters, 16 hex digits and the
    // terminator.
    char buf[48];
    std::snprintf(buf, sizeof buf, ".%s-%llx.tmp", prefix, key);
    return buf;
}
} // namespace

std::string hiddenname(hidden kind, const std::string& leaf) {
    return keyed(prefixes[int(kind)], namekey(leaf));
}

std::string hiddenpath(hidden kind, const std::string& path) {
    return joinpath(files::dirof(path), hiddenname(kind, files::baseof(path)));
}

std::string legacynewname(unsigned long long ino) {
    return keyed("qx12", ino);
}

unsigned long long namekey(const std::string& name) {
    unsigned long long h = 14695981039346656037ull;
    // Unsigned, because a negative char would sign-extend and change the key's high bits.
    for (unsigned char c : name)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string backupof(const std::string& name) {
    return joinpath(files::dirof(name), bakname(files::baseof(name)));
}

std::string notownbackup(const std::string& bakname) {
    return i18n::fmt(_("%1 exists and is not this catalog's backup"), files::baseof(bakname));
}

std::string tplace::pathof(const std::string& other) const {
    return joinpath(files::dirof(path), other);
}
} // namespace convert
