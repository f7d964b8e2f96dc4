// A reader of gettext's compiled catalogs (.mo files), for where there is
// no gettext (Windows): the same catalogs as on Linux, found by the same
// choice of language.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace i18n {

class tmo {
  public:
    // Reads the catalog's bytes; false (and nothing kept) where they are
    // not a .mo file of either byte order.
    bool load(std::string_view bytes);

    // msgid's translation, or nullptr.
    const char* find(const char* msgid) const;

    // The translation for the number n of the sentence whose English is
    // `one`, or nullptr. The plural forms of the header are read where
    // they are "nplurals=2; plural=(n != 1)" (German, English and most
    // others of Europe); any other rule is taken as English's.
    const char* findplural(const char* one, unsigned long n) const;

  private:
    std::unordered_map<std::string, std::vector<std::string>> table;
};

// The languages asked for, best first, as gettext takes them from the
// environment: none where the locale is C or POSIX; else each of LANGUAGE
// (a list split by ':'), then the first of LC_ALL, LC_MESSAGES, LANG that
// is set, else `system` (the user's language of the system, as
// "de-DE"). Each as "de_DE" and then "de".
std::vector<std::string> languages(const char* language, const char* lcall, const char* lcmessages,
                                   const char* lang, const std::string& system);

} // namespace i18n
