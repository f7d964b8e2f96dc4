// The translations of the dialogs' templates and of the framework's own
// texts (Qt's translations/qx10to12_LANG.ts) for the framework over Win32,
// made into a table at build time (translations/mktable.cpp).
#pragma once

namespace owl {

struct ttranslation {
    const char* language; // as the .ts names it: "de"
    const char* context;  // a template's name, or "owl"
    const char* source;   // the English text
    const char* translation;
};

// Every translation of every language; a row of nullptr ends it.
extern const ttranslation translations[];

// The translation of `source` in `context` into the language the
// program's texts are in (i18n::language()), or `source` itself.
const char* translated(const char* context, const char* source);

} // namespace owl
