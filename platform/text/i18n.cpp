/*
 * Finds the program's texts in gettext catalogs and fills in numbered placeholders. text(),
 * plural() and localedir() go through setup(), whose once_flag lets bind() run a single time: it
 * picks the catalog folder, keeps it in dir and hands it to gettext. So the argv[0] of the first
 * call is the one that counts, and a setup(argv0) after any lookup changes nothing. On Windows no
 * catalog is read, and the English comes straight back.
 */
#include "platform/text/i18n.h"

#include <cstdlib>
#include <mutex>

#ifndef _WIN32
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef QX_LOCALEDIR
#define QX_LOCALEDIR "/usr/share/locale"
#endif

namespace i18n {

namespace {

std::string dir;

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
}
#endif

} // namespace

void setup(const char* argv0) {
#ifndef _WIN32
    std::call_once(once, bind, argv0);
#else
    (void)argv0;
#endif
}

std::string localedir() {
    setup();
    return dir;
}

const char* text(const char* msgid) {
#ifndef _WIN32
    setup();
    return ::dgettext(domain, msgid);
#else
    return msgid;
#endif
}

const char* plural(const char* one, const char* many, unsigned long n) {
#ifndef _WIN32
    setup();
    return ::dngettext(domain, one, many, n);
#else
    return n == 1 ? one : many;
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
