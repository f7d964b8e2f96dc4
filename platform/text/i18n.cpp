#include "platform/text/i18n.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/text/mo.h"

#ifndef _WIN32
#include <langinfo.h>
#include <libintl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <filesystem>
#include <fstream>
#include <sstream>
#include <windows.h>
#endif

#ifndef QX_LOCALEDIR
#define QX_LOCALEDIR "/usr/share/locale"
#endif

namespace i18n {

namespace {

std::string dir;
std::string chosen; // language()

#ifndef _WIN32
std::once_flag once;

bool isdir(const std::string& p) {
    struct stat st;
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder the running program is in: from /proc, or from argv[0] when
// it names a path.
std::string programdir(const char* argv0) {
    std::string p;
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink() cuts a long path without an error, so a result that fills the whole buffer may be
    // incomplete and is not used.
    if (n > 0 && size_t(n) < sizeof buf)
        p.assign(buf, size_t(n));
    else if (argv0 && std::string_view(argv0).find('/') != std::string_view::npos)
        p = argv0;
    const size_t slash = p.rfind('/');
    // A program right under the root keeps its slash: "/qx" gives "/", since an empty string means
    // the folder is unknown.
    return slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
}

void bind(const char* argv0) {
    const char* env = std::getenv("QX_LOCALEDIR");
    if (env && *env) {
        dir = env;
    } else {
        dir = QX_LOCALEDIR;
        const std::string here = programdir(argv0);
        if (!here.empty() && isdir(here + "/share/locale"))
            dir = here + "/share/locale";
        else if (!here.empty() && isdir(here + "/../share/locale"))
            dir = here + "/../share/locale";
    }
    ::bindtextdomain(domain, dir.c_str());
    // Both front ends want UTF-8, whatever the locale's character set.
    ::bind_textdomain_codeset(domain, "UTF-8");
    // The first language asked for that has a catalog, as gettext takes it.
    for (const std::string& l : languages(std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
                                          std::getenv("LC_MESSAGES"), std::getenv("LANG"), "")) {
        struct stat st;
        if (::stat((dir + "/" + l + "/LC_MESSAGES/" + domain + ".mo").c_str(), &st) == 0) {
            chosen = l;
            break;
        }
    }
}
#else
// No gettext on Windows: the same .mo catalogs, read by tmo, from
// share/locale beside the program or one folder above it (the build
// folder), or QX_LOCALEDIR; the language chosen as gettext does, from the
// environment, else the user's language of Windows.
std::once_flag once;
tmo catalog;

std::string narrow(const std::wstring& w) {
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string systemlanguage() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    const LCID id = MAKELCID(::GetUserDefaultUILanguage(), SORT_DEFAULT);
    if (::LCIDToLocaleName(id, name, LOCALE_NAME_MAX_LENGTH, 0) <= 0)
        return "";
    return narrow(name);
}

void bind(const char*) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base;
    if (const wchar_t* env = ::_wgetenv(L"QX_LOCALEDIR"); env && *env) {
        base = env;
    } else {
        std::wstring exe(32768, L'\0');
        exe.resize(::GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size())));
        const fs::path here = fs::path(exe).parent_path();
        base = fs::is_directory(here / "share" / "locale", ec)
                   ? here / "share" / "locale"
                   : here.parent_path() / "share" / "locale";
    }
    if (!fs::is_directory(base, ec))
        return;
    dir = narrow(base.wstring());
    for (const std::string& l :
         languages(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                   std::getenv("LANG"), systemlanguage())) {
        std::ifstream in(base / l / "LC_MESSAGES" / (std::string(domain) + ".mo"),
                         std::ios::binary);
        if (!in)
            continue;
        std::ostringstream all;
        all << in.rdbuf();
        if (catalog.load(all.str())) {
            chosen = l;
            return;
        }
    }
}
#endif

// How the user's locale groups a number's digits: the separator (UTF-8)
// and the sizes of the groups from the right, the last one repeating;
// a size of 0 or CHAR_MAX ends the grouping. No separator: none.
struct tgrouping {
    std::string separator;
    std::vector<int> sizes;
};

std::atomic<bool> plain{false};

#ifndef _WIN32
tgrouping usergrouping() {
    tgrouping g;
    // The environment's locale for numbers, made for this alone: what
    // setlocale() gave the program does not matter. By its one name, as
    // setlocale() chooses it: glibc leaks the name it composes when asked
    // for some categories from the environment and the rest from "C".
    const char* name = "C";
    for (const char* v : {"LC_ALL", "LC_NUMERIC", "LANG"})
        if (const char* e = std::getenv(v); e && *e) {
            name = e;
            break;
        }
    const locale_t l = ::newlocale(LC_ALL_MASK, name, locale_t(0));
    if (l == locale_t(0))
        return g;
    const char* sep = ::nl_langinfo_l(THOUSANDS_SEP, l);
    const char* sizes = ::nl_langinfo_l(GROUPING, l);
    const char* codeset = ::nl_langinfo_l(CODESET, l);
    g.separator = sep ? sep : "";
    for (const char* p = sizes; p && *p; ++p)
        g.sizes.push_back(static_cast<unsigned char>(*p));
    // The texts are UTF-8 whatever the locale's character set: a separator
    // of another set (a no-break space of Latin-1) is shown as a space.
    const bool utf8 =
        codeset && (std::string(codeset) == "UTF-8" || std::string(codeset) == "utf8");
    if (!utf8)
        for (char& c : g.separator)
            if (static_cast<unsigned char>(c) >= 0x80)
                c = ' ';
    ::freelocale(l);
    return g;
}
#else
tgrouping usergrouping() {
    tgrouping g;
    wchar_t sep[16] = {}, sizes[16] = {};
    if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STHOUSAND, sep, 16) <= 0 ||
        ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SGROUPING, sizes, 16) <= 0)
        return g;
    g.separator = narrow(sep);
    // "3;0": threes; "3;2;0": a three, then twos; "3": one three only.
    bool repeats = false;
    for (const wchar_t* p = sizes; *p; ++p) {
        if (*p < L'0' || *p > L'9')
            continue;
        if (*p == L'0' && p[1] == L'\0') {
            repeats = true;
            break;
        }
        g.sizes.push_back(*p - L'0');
    }
    if (!repeats && !g.sizes.empty())
        g.sizes.push_back(CHAR_MAX);
    return g;
}
#endif

} // namespace

std::string grouped(uint64_t n) {
    static const tgrouping g = usergrouping();
    std::string digits = std::to_string(n);
    if (plain.load(std::memory_order_relaxed) || g.separator.empty() || g.sizes.empty())
        return digits;
    // The groups from the right, each joined to the one before it.
    std::string out;
    size_t end = digits.size(), k = 0;
    int size = g.sizes[0];
    while (end > 0) {
        if (size <= 0 || size == CHAR_MAX || size_t(size) >= end) {
            out.insert(0, digits, 0, end);
            break;
        }
        out.insert(0, g.separator + digits.substr(end - size_t(size), size_t(size)));
        end -= size_t(size);
        if (k + 1 < g.sizes.size())
            size = g.sizes[++k];
    }
    return out;
}

void plaindigits() {
    plain.store(true, std::memory_order_relaxed);
}

void setup(const char* argv0) {
    std::call_once(once, bind, argv0);
}

std::string localedir() {
    setup();
    return dir;
}

std::string language() {
    setup();
    return chosen;
}

const char* text(const char* msgid) {
    setup();
#ifndef _WIN32
    return ::dgettext(domain, msgid);
#else
    const char* t = catalog.find(msgid);
    return t ? t : msgid;
#endif
}

const char* plural(const char* one, const char* many, unsigned long n) {
    setup();
#ifndef _WIN32
    return ::dngettext(domain, one, many, n);
#else
    const char* t = catalog.findplural(one, n);
    return t ? t : n == 1 ? one : many;
#endif
}

std::string format(std::string_view pattern, const std::string* args, size_t n) {
    std::string out;
    out.reserve(pattern.size() + 32);
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        const auto digit = [&](size_t k) {
            return k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9';
        };
        if (c != '%' || !digit(i + 1) || pattern[i + 1] == '0') {
            out += c;
            continue;
        }
        size_t k = size_t(pattern[i + 1] - '0'), len = 1;
        if (digit(i + 2))
            k = k * 10 + size_t(pattern[i + 2] - '0'), len = 2;
        // k is at least 1 here, so k <= n keeps the index in range. With two args "%12" is read as
        // 12, not as %1 and a 2, and stays as text.
        if (k > n)
            out.append(pattern.substr(i, len + 1));
        else
            out += args[k - 1];
        i += len;
    }
    return out;
}

} // namespace i18n
