// The program's texts in the user's language: every text a user reads is
// marked with _() (translated where it stands) or N_() (only marked, for a
// table; translated where it is shown), from the message catalog of the
// domain "qx10to12", which the core, the dialog and qxtool share. English,
// the text in the code, is the source and what shows where a text has no
// translation. A text that holds numbers or names is one whole sentence
// with %1, %2 ... where they go (fmt()), so that a translation may put
// them in its own order.
//
// On Linux the catalogs are glibc's gettext ones (po/, built to .mo files);
// on Windows the same catalogs, read by platform/text/mo.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace i18n {

inline constexpr char domain[] = "qx10to12";

// Binds the domain to its catalogs, once: the first text asked for does
// it too. They are looked for in the environment's QX_LOCALEDIR where it
// is set, else in share/locale beside the program or one folder above it
// (the build folder; an install under another prefix), else in the folder
// the program was installed with. The programs' main() calls it with
// their argv[0] (after setlocale), for where /proc cannot tell the
// program's folder.
void setup(const char* argv0 = nullptr);

// The folder setup() took the catalogs from.
std::string localedir();

// The language the texts are in: that of the catalog chosen ("de", or
// "de_AT" where there is one of its own), "" for English (no catalog
// for any language asked for). The dialogs' templates speak it too.
std::string language();

// msgid's translation, or msgid itself.
const char* text(const char* msgid);

// The translation for the number n of the sentence whose English is `one`
// (n == 1) or `many` (every other n).
const char* plural(const char* one, const char* many, unsigned long n);

// A count for people: n with its digits grouped as the user's locale
// groups them ("3,000,000" in English, "3.000.000" in German, "3000000"
// in the C locale). On Linux from the environment's LC_NUMERIC (LC_ALL,
// LC_NUMERIC, LANG), read for itself: the program's own LC_NUMERIC stays
// "C" for what it writes for programs; on Windows from the user's locale.
// Offsets, and every number another program reads, stay plain digits.
std::string grouped(uint64_t n);

// From now on grouped() writes plain digits, whatever the locale: for a
// run whose output is read by programs (qxtool --json).
void plaindigits();

// `pattern` with each %N (N from 1 to 99) replaced by the Nth of `args`;
// a %N past them, and a '%' not followed by a digit, stay as they are.
std::string format(std::string_view pattern, const std::string* args, size_t n);

inline std::string piece(std::string_view s) {
    return std::string(s);
}
template <std::integral T> std::string piece(T n) {
    return std::to_string(n);
}

template <class... A> std::string fmt(std::string_view pattern, const A&... args) {
    const std::string all[] = {piece(args)..., std::string()};
    return format(pattern, all, sizeof...(A));
}

} // namespace i18n

#define _(msgid) ::i18n::text(msgid)
#define N_(msgid) msgid
