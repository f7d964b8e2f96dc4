// mkwidths: the columns a terminal gives each character, as the C library
// of the machine that builds the programs counts them (wcwidth in a UTF-8
// locale), written as a C++ table for cli/text.h. It runs at configure
// time on the build machine, so that the Windows programs, whose C library
// has no wcwidth, count as the Linux ones do.
//   mkwidths OUT
// The table holds the ranges of characters of 0 and of 2 columns; every
// other character takes 1 (where wcwidth gives -1, an unassigned or a
// control character, a terminal still shows one cell for it, and the
// names shown never hold a control character).
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cwchar>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkwidths OUT\n");
        return 2;
    }
    const char* utf8[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"};
    bool set = false;
    for (const char* l : utf8)
        if (!set && std::setlocale(LC_CTYPE, l) != nullptr)
            set = true;
    if (!set) {
        std::fprintf(stderr, "mkwidths: the C library has no UTF-8 locale\n");
        return 1;
    }
    FILE* f = std::fopen(argv[1], "w");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(f, "// Made by cli/mkwidths.cpp from the C library's wcwidth: the first\n"
                    "// and last character of each range and its columns.\n"
                    "{\n");
    uint32_t from = 0;
    int was = 1;
    for (uint32_t cp = 0; cp <= 0x110000; ++cp) {
        int w = 1;
        if (cp < 0x110000 && (cp < 0xd800 || cp > 0xdfff)) {
            w = ::wcwidth(wchar_t(cp));
            if (w < 0)
                w = 1;
        }
        if (w != was) {
            if (was != 1)
                std::fprintf(f, "    {0x%x, 0x%x, %d},\n", from, cp - 1, was);
            from = cp;
            was = w;
        }
    }
    std::fprintf(f, "}\n");
    if (std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
