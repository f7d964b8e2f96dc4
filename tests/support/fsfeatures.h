// What the file system under the tests' scratch folders can hold. The tests
// run on it as it is (tests/exfat runs some of them on an exFAT volume,
// which has no owners, mode bits, second names, symbolic links, FIFOs,
// unnamed files, exchange of names nor holes): a test of what it lacks
// skips there and says why, and a row of a table that needs it is left out
// and said. Each is tried once a process, in a scratch folder of its own.
// On Windows the tests say for themselves what the system has not; there
// every one is taken as there.
#pragma once

#include "support/tempdir.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace testcat {

struct tfsfeature {
    bool has = true;
    const char* what = ""; // as in "the file system ... has no WHAT"
};

struct tfsfeatures {
    tfsfeature modes{true, "mode bits of its own for each file"};
    tfsfeature owners{true, "owner of its own for each file"}; // tried as root only
    tfsfeature hardlinks{true, "hard links"};
    tfsfeature symlinks{true, "symbolic links"};
    tfsfeature fifos{true, "FIFOs"};
    tfsfeature unnamed{true, "unnamed files (O_TMPFILE)"};
    tfsfeature exchange{true, "exchange of names (RENAME_EXCHANGE)"};
    tfsfeature sparse{true, "holes (a file of 1 TiB without its bytes)"};
};

#ifndef _WIN32
inline tfsfeatures probefs() {
    tfsfeatures f;
    ttempdir t;
    const std::string a = t.path("a"), b = t.path("b");
    save(a, bytes{'a'});
    save(b, bytes{'b'});
    struct stat st {};
    f.modes.has = ::chmod(a.c_str(), 0640) == 0 && ::stat(a.c_str(), &st) == 0 &&
                  (st.st_mode & 07777) == 0640;
    // Another user's file can be made by root alone; an ordinary user's
    // tests of owners skip before they ask.
    if (::geteuid() == 0)
        f.owners.has = ::chown(a.c_str(), 4321, 4321) == 0 && ::stat(a.c_str(), &st) == 0 &&
                       st.st_uid == 4321 && st.st_gid == 4321;
    f.hardlinks.has = ::link(a.c_str(), t.path("link").c_str()) == 0;
    f.symlinks.has = ::symlink("a", t.path("sym").c_str()) == 0;
    f.fifos.has = ::mkfifo(t.path("fifo").c_str(), 0600) == 0;
    const int h = ::open(t.dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    f.unnamed.has = h >= 0;
    if (h >= 0)
        ::close(h);
    f.exchange.has = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 &&
                     load(a) == bytes{'b'};
    save(t.path("sparse"), bytes{});
    f.sparse.has = ::truncate(t.path("sparse").c_str(), off_t(1) << 40) == 0;
    return f;
}
#endif

// Of the folder the scratch folders are made in (TMPDIR).
inline const tfsfeatures& fsfeatures() {
#ifdef _WIN32
    static const tfsfeatures f;
#else
    static const tfsfeatures f = probefs();
#endif
    return f;
}

inline std::string fslacks(const tfsfeature& f) {
    std::error_code ec;
    return "the file system of " + std::filesystem::temp_directory_path(ec).string() + " has no " +
           f.what;
}

// A row of a table that needs what the file system lacks: said, and left out.
inline void leftout(const std::string& row, const tfsfeature& f) {
    std::printf("[ LEFT OUT ] %s: %s\n", row.c_str(), fslacks(f).c_str());
}

} // namespace testcat

// Skips the test where the scratch folders' file system lacks FEATURE (a
// member of tfsfeatures), saying what it lacks.
#define QX_NEEDS_FS(feature)                                                                       \
    do {                                                                                           \
        if (!::testcat::fsfeatures().feature.has)                                                  \
            GTEST_SKIP() << ::testcat::fslacks(::testcat::fsfeatures().feature);                   \
    } while (0)
