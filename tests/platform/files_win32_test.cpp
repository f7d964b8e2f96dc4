// The Win32 file layer where Windows differs from POSIX: files that another
// program holds open without delete sharing, whose names cannot be taken
// away while it does, and read-only files, which Windows refuses to delete
// or replace where POSIX lets the folder decide. Run under Wine by make
// test-windows.
#include "convert/job.h"
#include "platform/files.h"
#include "support/recorder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <windows.h>

using namespace testcat;
using convert::outcome;

namespace {

std::wstring wide(const std::string& p) {
    return std::filesystem::path(p).wstring();
}

bool readonly(const std::string& p) {
    const DWORD a = ::GetFileAttributesW(wide(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

void setreadonly(const std::string& p) {
    ASSERT_TRUE(::SetFileAttributesW(wide(p).c_str(), FILE_ATTRIBUTE_READONLY));
}

// Every file in dir made writable again, so that it can be removed (the
// C++ library on Windows removes no read-only file).
void unprotect(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        ::SetFileAttributesW(e.path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
}

uint64_t linksof(const std::string& p) {
    files::fileid id;
    return files::identify(p, id).ok() ? id.nlink : 0;
}

std::string namesin(const std::string& dir) {
    std::string s;
    for (const auto& [name, data] : snapshot(dir))
        s += " " + name;
    return s;
}

// Another program's hold of a file, without FILE_SHARE_DELETE: the C
// library's fopen, to read or to update, and CreateFileW to read.
struct tholder {
    const char* title;
    std::function<void(const std::string&)> open;
    std::function<void()> close;
};

std::vector<tholder> holders() {
    static std::FILE* f = nullptr;
    static HANDLE h = INVALID_HANDLE_VALUE;
    auto fopened = [](const wchar_t* mode) {
        return [mode](const std::string& p) {
            f = ::_wfopen(wide(p).c_str(), mode);
            ASSERT_NE(f, nullptr);
        };
    };
    auto fclosed = [] {
        std::fclose(f);
        f = nullptr;
    };
    return {
        {"_wfopen to read", fopened(L"rb"), fclosed},
        {"_wfopen to update", fopened(L"r+b"), fclosed},
        {"CreateFileW to read, sharing reading and writing",
         [](const std::string& p) {
             h = ::CreateFileW(wide(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(h, INVALID_HANDLE_VALUE);
         },
         [] {
             ::CloseHandle(h);
             h = INVALID_HANDLE_VALUE;
         }},
    };
}

struct winjob : ::testing::Test {
    ttempdir t;
    ~winjob() override { unprotect(t.dir); }
    void fresh() {
        unprotect(t.dir);
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directory(t.dir);
    }
    trecorder ui;
    ttree tree = randomtree(31, 3000);
    bytes old = write10(tree, {});
    bytes want = expect12(tree, 0);

    outcome run(const std::string& name) {
        ui = trecorder{};
        return convert::convertinplace(t.path(name), ui);
    }
};

} // namespace

// A catalog held open by another program without delete sharing keeps all
// its names while it is: a backup name made then could never be taken away
// again. The conversion is refused before anything is made, says why, and
// goes through once the other program has let go.
TEST_F(winjob, ACatalogHeldWithoutDeleteSharingIsRefusedAndTheFolderLeftAsItWas) {
    for (const tholder& by : holders()) {
        fresh();
        save(t.path("A.QX"), old);
        save(t.path("notes.txt"), bytes{'n'});
        const auto before = snapshot(t.dir);
        by.open(t.path("A.QX"));
        const outcome o = run("A.QX");
        const auto after = snapshot(t.dir);
        const uint64_t links = linksof(t.path("A.QX"));
        by.close();
        EXPECT_EQ(o, outcome::failed) << by.title;
        EXPECT_NE(ui.last().find("being used by another program"), std::string::npos)
            << by.title << ": " << ui.last();
        EXPECT_TRUE(after == before) << by.title << ":" << namesin(t.dir);
        EXPECT_EQ(links, 1u) << by.title << ": a second name of the catalog somewhere";
        ASSERT_EQ(run("A.QX"), outcome::converted) << by.title << ": " << ui.last();
        EXPECT_EQ(load(t.path("A.QX")), want) << by.title;
        EXPECT_EQ(load(t.path("A.BAK")), old) << by.title;
        EXPECT_EQ(snapshot(t.dir).size(), 3u) << by.title << ":" << namesin(t.dir);
    }
}

// The same at the layer: no operation on the names of a file held so makes
// a name it could not take away again, or leaves one half done.
TEST(WinFiles, NamesOfAFileHeldWithoutDeleteSharingStayAsTheyWere) {
    struct row {
        const char* title;
        std::function<files::result(const std::string& dir)> call;
    } rows[] = {
        {"link", [](const std::string& d) { return files::link(d + "/a", d + "/b"); }},
        {"rename", [](const std::string& d) { return files::rename(d + "/a", d + "/b"); }},
        {"rename without rename flags (link, then unlink)",
         [](const std::string& d) {
             files::lack(files::feature::renameflags, true);
             const files::result r = files::rename(d + "/a", d + "/b");
             files::lack(files::feature::renameflags, false);
             return r;
         }},
        {"replace of it", [](const std::string& d) { return files::replace(d + "/a", d + "/o"); }},
        {"replace over it",
         [](const std::string& d) { return files::replace(d + "/o", d + "/a"); }},
        {"remove", [](const std::string& d) { return files::remove(d + "/a"); }},
    };
    for (const tholder& by : holders())
        for (const row& r : rows) {
            ttempdir t;
            save(t.path("a"), bytes{'a'});
            save(t.path("o"), bytes{'o'});
            const auto before = snapshot(t.dir);
            by.open(t.path("a"));
            const files::result got = r.call(t.dir);
            const uint64_t links = linksof(t.path("a"));
            const auto after = snapshot(t.dir);
            by.close();
            EXPECT_EQ(got.err, EBUSY)
                << by.title << ", " << r.title << ": " << files::errtext(got.err);
            EXPECT_TRUE(after == before) << by.title << ", " << r.title << ":" << namesin(t.dir);
            EXPECT_EQ(links, 1u) << by.title << ", " << r.title;
        }
}

// What POSIX allows on a read-only file, the layer does on Windows too,
// and the file that keeps the attribute keeps it: a write through a handle
// opened for writing before the file was made read-only, a rename of a
// read-only file that another program has open (the old catalog, which the
// job holds), a replace of such a file and its removal, each while the file
// has a second name (its backup) that keeps the attribute.
TEST(WinFiles, ReadOnlyFilesAreWrittenRenamedReplacedAndRemovedAsOnPosix) {
    const std::pair<bool, bool> kinds[] = {{false, false}, {true, false}, {true, true}};
    for (const auto& [noflags, nolinks] : kinds) {
        const std::string title = std::string(noflags ? "no rename flags" : "rename flags") +
                                  (nolinks ? ", no hard links" : "");
        ttempdir t;
        save(t.path("cat.qx"), bytes{'o', 'l', 'd'});
        setreadonly(t.path("cat.qx"));
        ASSERT_TRUE(files::link(t.path("cat.qx"), t.path("cat.bak")).ok()) << title;
        files::result r = files::openread(t.path("cat.qx"));
        ASSERT_TRUE(r.ok()) << title;
        files::handle held(int(r.value));
        ASSERT_TRUE(files::lock(held.h).ok()) << title;

        r = files::createnew(t.path(".new"));
        ASSERT_TRUE(r.ok()) << title;
        files::handle out(int(r.value));
        EXPECT_TRUE(files::writeat(out.h, "ne", 2, 0).ok()) << title;
        ASSERT_TRUE(files::chmod(out.h, 0444).ok()) << title;
        r = files::writeat(out.h, "w", 1, 2);
        EXPECT_TRUE(r.ok()) << title << ": a write after the mode: " << files::errtext(r.err);
        r = files::sync(out.h);
        EXPECT_TRUE(r.ok()) << title << ": " << files::errtext(r.err);
        EXPECT_TRUE(out.reset().ok()) << title;
        EXPECT_TRUE(readonly(t.path(".new"))) << title;

        // Aside, in, and the old file's hidden name removed: the protocol
        // where names cannot be exchanged.
        files::lack(files::feature::renameflags, noflags);
        files::lack(files::feature::hardlinks, nolinks);
        r = files::rename(t.path("cat.qx"), t.path(".old"));
        EXPECT_TRUE(r.ok()) << title << ": aside: " << files::errtext(r.err);
        r = files::rename(t.path(".new"), t.path("cat.qx"));
        EXPECT_TRUE(r.ok()) << title << ": in: " << files::errtext(r.err);
        files::lack(files::feature::renameflags, false);
        files::lack(files::feature::hardlinks, false);
        r = files::remove(t.path(".old"));
        EXPECT_TRUE(r.ok()) << title << ": the hidden name: " << files::errtext(r.err);
        EXPECT_EQ(load(t.path("cat.qx")), (bytes{'n', 'e', 'w'})) << title;
        EXPECT_TRUE(readonly(t.path("cat.qx"))) << title;
        EXPECT_EQ(load(t.path("cat.bak")), (bytes{'o', 'l', 'd'})) << title;
        EXPECT_TRUE(readonly(t.path("cat.bak"))) << title;
        EXPECT_TRUE(held.reset().ok());
        EXPECT_EQ(linksof(t.path("cat.bak")), 1u) << title;
        EXPECT_EQ(namesin(t.dir), " cat.bak cat.qx") << title;

        // A replace of a read-only name held open, whose file has a second
        // name, by a file that is read-only or not.
        for (const bool rdonly : {true, false}) {
            ASSERT_TRUE(files::link(t.path("cat.qx"), t.path("keep")).ok()) << title;
            save(t.path(".next"), bytes{rdonly ? uint8_t('r') : uint8_t('w')});
            if (rdonly)
                setreadonly(t.path(".next"));
            r = files::openread(t.path("cat.qx"));
            ASSERT_TRUE(r.ok()) << title;
            held.h = int(r.value);
            ASSERT_TRUE(files::lock(held.h).ok()) << title;
            const bytes was = load(t.path("cat.qx"));
            r = files::replace(t.path(".next"), t.path("cat.qx"));
            EXPECT_TRUE(r.ok()) << title << ", " << rdonly << ": " << files::errtext(r.err);
            EXPECT_TRUE(held.reset().ok());
            EXPECT_EQ(load(t.path("cat.qx")), bytes{rdonly ? uint8_t('r') : uint8_t('w')}) << title;
            EXPECT_EQ(readonly(t.path("cat.qx")), rdonly) << title;
            EXPECT_EQ(load(t.path("keep")), was) << title;
            EXPECT_TRUE(readonly(t.path("keep"))) << title << ": the replaced file's other name";
            EXPECT_EQ(linksof(t.path("keep")), 1u) << title;
            r = files::remove(t.path("keep"));
            EXPECT_TRUE(r.ok()) << title << ": " << files::errtext(r.err);
            EXPECT_EQ(namesin(t.dir), " cat.bak cat.qx") << title;
            if (!rdonly)
                setreadonly(t.path("cat.qx"));
        }
        unprotect(t.dir);
    }
}

// The promise of the README: a read-only catalog is converted and stays
// read-only, its backup holds the old bytes and is read-only too, nothing
// else is left, with hard links or without (the backup a copy); and the
// restore puts the old bytes back, read-only still.
TEST_F(winjob, AReadOnlyCatalogConvertsAndStaysReadOnly) {
    for (const bool links : {true, false}) {
        fresh();
        save(t.path("RO.QX"), old);
        setreadonly(t.path("RO.QX"));
        files::failall(files::op::link, links ? 0 : EPERM);
        const outcome o = run("RO.QX");
        files::failall(files::op::other, 0);
        ASSERT_EQ(o, outcome::converted) << links << ": " << ui.last();
        EXPECT_TRUE(ui.warnings.empty()) << ui.warnings.front();
        EXPECT_EQ(load(t.path("RO.QX")), want) << links;
        EXPECT_TRUE(readonly(t.path("RO.QX"))) << links;
        EXPECT_EQ(load(t.path("RO.BAK")), old) << links;
        EXPECT_TRUE(readonly(t.path("RO.BAK"))) << links;
        EXPECT_EQ(namesin(t.dir), " RO.BAK RO.QX") << links;

        ui = trecorder{};
        ASSERT_EQ(convert::restore(t.path("RO.QX"), false, ui), outcome::converted)
            << links << ": " << ui.last();
        EXPECT_EQ(load(t.path("RO.QX")), old) << links;
        EXPECT_TRUE(readonly(t.path("RO.QX"))) << links;
        EXPECT_EQ(namesin(t.dir), " RO.QX") << links;
    }
}

// Every operation of the layer is counted, so that the sweeps that fail or
// kill each operation in turn reach it: those that look (identify, by
// handle and by name), lock, read extended attributes, or ask whether a
// folder may be written.
TEST(WinFiles, EveryOperationIsCounted) {
    ttempdir t;
    save(t.path("f"), bytes{'f'});
    files::result d = files::opendir(t.dir);
    ASSERT_TRUE(d.ok());
    files::handle dir(int(d.value));
    files::result o = files::openread(t.path("f"));
    ASSERT_TRUE(o.ok());
    files::handle f(int(o.value));
    struct row {
        const char* title;
        files::op kind;
        std::function<files::result()> call;
    } rows[] = {
        {"identify by handle", files::op::identify,
         [&] {
             files::fileid id;
             return files::identify(f.h, id);
         }},
        {"identify by name", files::op::identify,
         [&] {
             files::fileid id;
             return files::identify(dir.h, "f", id);
         }},
        {"lock", files::op::lock, [&] { return files::lock(f.h); }},
        {"xattrnames", files::op::xattrnames,
         [&] {
             std::vector<std::string> names;
             return files::xattrnames(f.h, names);
         }},
        {"getxattr", files::op::getxattr,
         [&] {
             std::string v;
             return files::getxattr(f.h, "user.x", v);
         }},
        {"maywrite", files::op::maywrite, [&] { return files::maywrite(dir.h); }},
    };
    for (const row& r : rows) {
        const int64_t before = files::opcount();
        files::failnext(r.kind, ENOSPC);
        EXPECT_EQ(r.call().err, ENOSPC) << r.title;
        EXPECT_EQ(files::opcount() - before, 1) << r.title;
        EXPECT_NE(r.call().err, ENOSPC) << r.title << ": the next one is not failed";
    }
}
