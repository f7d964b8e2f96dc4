/*
 * Checks the files layer against a real file system: searches by pattern and attribute mask,
 * names, renames and links, reads and writes at an offset, injected errors and, on Windows, mapped
 * reads. Tests that need files build them in a ttempdir and compare the err and value of the
 * returned files::result with errno codes, handles or byte counts. Searches here use bare
 * patterns, so a tcwd must first make the temporary folder the current one. The lack, failat and
 * failall settings live outside the calls they affect, so what a test switches on it must use up
 * or switch off before it ends.
 */
#include "platform/files.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#endif

using namespace testcat;

namespace {

// The mask goes to the search itself and decides which special kinds are let in beside ordinary
// files; need is applied afterwards to what came back. So fa_direc in both leaves folders alone,
// while fa_direc as mask only would return plain files too. Any failed result ends the loop, so an
// empty set can mean no match or a search that failed. The set makes the order of the directory
// irrelevant.
std::set<std::string> search(const std::string& pattern, uint8_t mask, uint8_t need = 0) {
    std::set<std::string> names;
    files::ffblk ff;
    for (files::result r = files::findfirst(pattern, ff, mask); r.ok(); r = files::findnext(ff))
        if ((ff.ff_attrib & need) == need)
            names.insert(ff.ff_name);
    return names;
}

// The file gets one byte, so it is not empty.
void touch(const std::string& p) {
    save(p, bytes{'x'});
}

// The number of names a file has, as the system counts them.
uint64_t linksof(const std::string& p) {
#ifdef _WIN32
    // Zero stands for a failed lookup; a file that has a name counts at least 1, so the two cannot
    // be confused.
    files::fileid id;
    return files::identify(p, id).ok() ? id.nlink : 0;
#else
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_nlink) : 0;
#endif
}

} // namespace

TEST(Files, PatternMatchesExtensionInAnyCase) {
    // What follows the last dot must equal the extension as a whole: x.tar.qx passes, a.qxx and
    // a.q are too long and too short, and aqx has no dot at all.
    struct row {
        const char* name;
        bool match;
    } rows[] = {{"a.qx", true},   {"B.Qx", true}, {"C.QX", true}, {"x.tar.qx", true},
                {"a.qxx", false}, {"aqx", false}, {"a.q", false}, {"a.bak", false},
                {"a.", false},    {"a.qX", true}};
    for (const row& r : rows)
        EXPECT_EQ(files::patternmatch("*.QX", r.name), r.match) << r.name;
    // Unlike a shell glob, *.* also takes a name without a dot.
    EXPECT_TRUE(files::patternmatch("*.*", "noext"));
}

// A mask of 0 still finds ordinary files, read-only ones among them; each bit adds one kind. Every
// entry made here is thus either in an expected set or proved absent from it.
TEST(Files, SearchTakesOnlyWhatTheMaskAllows) {
    ttempdir t;
    touch(t.path("a.qx"));
    touch(t.path("B.Qx"));
    touch(t.path(".hidden.qx"));
    touch(t.path("plain.txt"));
    std::filesystem::create_directory(t.path("dir.qx"));
    std::filesystem::create_directory(t.path("sub"));
    std::filesystem::create_directory(t.path(".hid"));
    const std::string ro = t.path("ro.qx");
    touch(ro);
#ifdef _WIN32
    // No FIFO, socket or symbolic link to be made here without rights:
    // what Windows has in their place is a file hidden and a system file.
    touch(t.path("attrhidden.qx"));
    touch(t.path("sys.qx"));
    std::wstring wdir(t.dir.begin(), t.dir.end());
    ASSERT_TRUE(::SetFileAttributesW((wdir + L"\\attrhidden.qx").c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(::SetFileAttributesW((wdir + L"\\sys.qx").c_str(), FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(::SetFileAttributesW((wdir + L"\\ro.qx").c_str(), FILE_ATTRIBUTE_READONLY));

    // Declared after t, so it is destroyed before t is.
    tcwd in(t.dir);
    EXPECT_EQ(search("*.QX", 0), (std::set<std::string>{"a.qx", "B.Qx", "ro.qx"}));
    // The folder .hid stays out because its leading dot makes it hidden and the mask lacks
    // fa_hidden; the dots of "." and ".." do not count as hiding them.
    EXPECT_EQ(search("*.*", files::fa_direc, files::fa_direc),
              (std::set<std::string>{".", "..", "dir.qx", "sub"}));
    EXPECT_EQ(search("*.QX", files::fa_system),
              (std::set<std::string>{"a.qx", "B.Qx", "ro.qx", "sys.qx"}));
    // A leading dot and the hidden attribute both count as hidden, so .hidden.qx and attrhidden.qx
    // arrive together, without sys.qx.
    EXPECT_EQ(search("*.QX", files::fa_hidden),
              (std::set<std::string>{"a.qx", "B.Qx", "ro.qx", ".hidden.qx", "attrhidden.qx"}));
    files::ffblk ff;
    ASSERT_TRUE(files::findfirst("ro.qx", ff, 0).ok());
    // A read-only file needs no mask bit to be found, yet its attribute is still reported.
    EXPECT_TRUE(ff.ff_attrib & files::fa_rdonly);
    ::SetFileAttributesW((wdir + L"\\ro.qx").c_str(), FILE_ATTRIBUTE_NORMAL);
#else
    ASSERT_EQ(::mkfifo(t.path("fifo.qx").c_str(), 0644), 0);
    // The target is relative and is resolved from the folder of the link, not from the current
    // one.
    std::filesystem::create_symlink("a.qx", t.path("link.qx"));
    // A link to itself cannot be followed, so a search that relied on following it would lose the
    // entry or stop there.
    std::filesystem::create_symlink("loop.qx", t.path("loop.qx"));
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string sp = t.path("sock.qx");
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sp.c_str());
    // Binding is what creates the socket's name in the folder; no listen is needed for that.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::chmod(ro.c_str(), 0444);

    tcwd in(t.dir);
    EXPECT_EQ(search("*.QX", 0), (std::set<std::string>{"a.qx", "B.Qx", "ro.qx"}));
    EXPECT_EQ(search("*.*", files::fa_direc, files::fa_direc),
              (std::set<std::string>{".", "..", "dir.qx", "sub"}));
    // FIFO, socket, link to a file and link to itself all count as system files. The hidden file
    // and dir.qx still stay out, since their bits are not in the mask.
    EXPECT_EQ(search("*.QX", files::fa_system),
              (std::set<std::string>{"a.qx", "B.Qx", "ro.qx", "fifo.qx", "link.qx", "loop.qx",
                                     "sock.qx"}));
    files::ffblk ff;
    ASSERT_TRUE(files::findfirst("ro.qx", ff, 0).ok());
    EXPECT_TRUE(ff.ff_attrib & files::fa_rdonly);
    ::close(s);
#endif
}

TEST(Files, NamesAreBytesReturnedUnchanged) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows names are UTF-16: bytes that are not UTF-8 name nothing there";
#endif
    ttempdir t;
    // Neither \xe9 before a space nor \xff can occur in valid UTF-8, so any conversion on the way
    // would change or reject the name.
    const std::string odd = std::string("caf\xe9 \xff-x.QX");
    touch(t.path(odd));
    tcwd in(t.dir);
    EXPECT_EQ(search("*.QX", 0), (std::set<std::string>{odd}));
    // Opening with the same bytes shows that the name works as input as well as output.
    files::result r = files::openread(odd);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(files::close(int(r.value)).ok());
}

// On every kind of file system: one that renames without replacing, one
// that cannot (rename links, then unlinks) and one that can do neither
// (rename looks, then renames).
TEST(Files, RenameAndLinkNeverReplace) {
    // The pair is noflags, nolinks: {true, false} forces the way by link and unlink, {true, true}
    // the way by look and rename.
    const std::pair<bool, bool> kinds[] = {{false, false}, {true, false}, {true, true}};
    for (const auto& [noflags, nolinks] : kinds) {
        ttempdir t;
        // These switches outlast the call, so they are put back at the end of each round. The
        // checks in between are EXPECT, which carries on after a failure; an ASSERT would leave
        // the test with the features still switched off for whatever runs next.
        files::lack(files::feature::renameflags, noflags);
        files::lack(files::feature::hardlinks, nolinks);
        const std::string title = std::string(noflags ? "no rename flags" : "rename flags") +
                                  (nolinks ? ", no hard links" : "");
        save(t.path("a"), bytes{'a'});
        save(t.path("b"), bytes{'b'});
        EXPECT_EQ(files::rename(t.path("a"), t.path("b")).err, EEXIST) << title;
        EXPECT_EQ(load(t.path("a")), bytes{'a'}) << title;
        EXPECT_EQ(load(t.path("b")), bytes{'b'}) << title;
        EXPECT_TRUE(files::rename(t.path("a"), t.path("c")).ok()) << title;
        EXPECT_EQ(load(t.path("c")), bytes{'a'}) << title;
        EXPECT_FALSE(std::filesystem::exists(t.path("a"))) << title;
        // The way by link and unlink gives the file two names for a moment; a count of 2 here
        // would mean that the old one was not removed.
        EXPECT_EQ(linksof(t.path("c")), 1u) << title << ": moved, not left with two names";
        // In contrast to rename, replace must overwrite: b held 'b' and now holds the 'a' that
        // travelled through c.
        EXPECT_TRUE(files::replace(t.path("c"), t.path("b")).ok()) << title;
        EXPECT_EQ(load(t.path("b")), bytes{'a'}) << title;
        files::lack(files::feature::renameflags, false);
        files::lack(files::feature::hardlinks, false);
    }
    ttempdir t;
    save(t.path("a"), bytes{'a'});
    save(t.path("b"), bytes{'b'});
    // Runs after the loop, with both features given back, so this is link with nothing switched
    // off.
    EXPECT_EQ(files::link(t.path("a"), t.path("b")).err, EEXIST);
    EXPECT_EQ(load(t.path("b")), bytes{'b'});
}

TEST(Files, ReadPastTheEndMovesNothing) {
    ttempdir t;
    save(t.path("f"), bytes{1, 2, 3});
    files::result o = files::openread(t.path("f"));
    ASSERT_TRUE(o.ok());
    uint8_t buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Asks for 8 bytes at offset 2 of a 3-byte file: one byte is left, the 3. The rest of buf must
    // keep its 9s, which shows that nothing is written beyond the count returned.
    files::result r = files::readat(int(o.value), buf, 8, 2);
    EXPECT_EQ(r.value, 1);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[1], 9);
    // Starting beyond the end gives a count of 0.
    EXPECT_EQ(files::readat(int(o.value), buf, 8, 10).value, 0);
    EXPECT_TRUE(files::close(int(o.value)).ok());
    EXPECT_EQ(files::openread(t.path("missing")).err, ENOENT);
}

TEST(Files, CurrentDirectoryWithoutLeadingSlash) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows paths begin with a drive (Files.CurrentDirectoryWithItsDrive)";
#endif
    ttempdir t;
    std::filesystem::create_directory(t.path("sub"));
    tcwd in(t.dir);
    ASSERT_TRUE(files::chdir("sub").ok());
    std::string cd;
    ASSERT_TRUE(files::getcurdir(cd).ok());
    // getcurdir leaves out the leading slash, so it is put back for the comparison. The expected
    // path goes through canonical because the temporary folder may itself lie behind a symbolic
    // link.
    EXPECT_EQ("/" + cd, std::filesystem::canonical(t.path("sub")).string());
    ASSERT_TRUE(files::chdir("..").ok());
    EXPECT_FALSE(files::chdir("nonexistent").ok());
    // For the root nothing remains once the slash is dropped, hence the empty string below. This
    // second tcwd is destroyed before the first, so the changes are undone in reverse order.
    tcwd root("/");
    ASSERT_TRUE(files::getcurdir(cd).ok());
    EXPECT_EQ(cd, "");
}

TEST(Files, InjectedFaultHitsTheNthOperation) {
    ttempdir t;
    // Counting starts here: createnew is the first operation, the first writeat is the second and
    // fails, and the same write then succeeds because the fault strikes once. Another files call
    // put in between would shift the count.
    files::failat(2, ENOSPC);
    files::result c = files::createnew(t.path("f"));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(files::writeat(int(c.value), "ab", 2, 0).err, ENOSPC);
    EXPECT_TRUE(files::writeat(int(c.value), "ab", 2, 0).ok());
    EXPECT_TRUE(files::close(int(c.value)).ok());
}

TEST(Files, ExchangeSwapsTwoNames) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows cannot exchange two names (Files.WindowsSaysItCannotExchange)";
#endif
    ttempdir t;
    save(t.path("a"), bytes{'a'});
    save(t.path("b"), bytes{'b'});
    ASSERT_TRUE(files::exchange(t.path("a"), t.path("b")).ok());
    EXPECT_EQ(load(t.path("a")), bytes{'b'});
    EXPECT_EQ(load(t.path("b")), bytes{'a'});
    // A failed exchange must leave the existing name alone: a still holds the 'b' it got from the
    // swap above.
    files::result r = files::exchange(t.path("a"), t.path("missing"));
    EXPECT_EQ(r.err, ENOENT);
    EXPECT_EQ(load(t.path("a")), bytes{'b'});
}

TEST(Files, AnUnnamedFileGetsItsNameOnlyWhereNoneIs) {
    ttempdir t;
    save(t.path("taken"), bytes{'t'});
    // Takes the folder, not a name. EOPNOTSUPP alone skips the test; any other error fails it at
    // the ASSERT below.
    files::result r = files::createunnamed(t.dir, 0640);
    if (!r.ok() && r.err == EOPNOTSUPP)
        GTEST_SKIP() << "no unnamed files here";
    ASSERT_TRUE(r.ok()) << files::errtext(r.err);
    const int h = int(r.value);
    ASSERT_TRUE(files::writeat(h, "new", 3, 0).ok());
    EXPECT_EQ(snapshot(t.dir).size(), 1u); // nothing to see while it is written
    // A refused name must not spoil the handle: the same h is linked under a free name just after.
    EXPECT_EQ(files::linkunnamed(h, t.path("taken")).err, EEXIST);
    EXPECT_EQ(load(t.path("taken")), bytes{'t'});
    ASSERT_TRUE(files::linkunnamed(h, t.path("new")).ok());
    EXPECT_TRUE(files::close(h).ok());
    EXPECT_EQ(load(t.path("new")), (bytes{'n', 'e', 'w'}));
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(::stat(t.path("new").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mode asked for is still cut by the umask: 0640 stays 0640 under 022 but becomes 0600
    // under 077.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
#endif
}

TEST(Files, CopyDataCopiesTheWholeFile) {
    ttempdir t;
    // 3 MiB, or 3145728 bytes, large enough that a copy working in blocks has to go round more
    // than once.
    bytes big(3 << 20);
    // i * 7 alone repeats every 256 bytes, so i / 4096 shifts the pattern by one for each 4 KiB:
    // byte 0 is 0, byte 4096 is 1. A neighbouring block lost, doubled or swapped therefore shows
    // up. The whole pattern recurs after 1 MiB.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7 + i / 4096);
    save(t.path("from"), big);
    files::result f = files::openread(t.path("from"));
    files::result o = files::createnew(t.path("to"));
    ASSERT_TRUE(f.ok() && o.ok());
    files::result r = files::copydata(int(f.value), int(o.value));
    ASSERT_TRUE(r.ok()) << files::errtext(r.err);
    EXPECT_EQ(r.value, int64_t(big.size()));
    EXPECT_TRUE(files::close(int(f.value)).ok());
    EXPECT_TRUE(files::close(int(o.value)).ok());
    EXPECT_EQ(load(t.path("to")), big);
}

TEST(Files, EveryOperationOfAKindCanBeMadeToFail) {
    ttempdir t;
    save(t.path("a"), bytes{'a'});
    // Unlike failat, this fault stays on: both links below fail, and it lasts until it is cleared.
    files::failall(files::op::link, EPERM);
    EXPECT_EQ(files::link(t.path("a"), t.path("b")).err, EPERM);
    EXPECT_EQ(files::link(t.path("a"), t.path("c")).err, EPERM);
    // An error of 0 clears the fault, though the kind given is not link; without this, later tests
    // would inherit it.
    files::failall(files::op::other, 0);
    EXPECT_TRUE(files::link(t.path("a"), t.path("d")).ok());
    // Two names, a and d: the refused links left no b or c behind.
    EXPECT_EQ(snapshot(t.dir).size(), 2u);
}

#ifdef _WIN32

TEST(Files, CurrentDirectoryWithItsDrive) {
    ttempdir t;
    std::filesystem::create_directory(t.path("sub"));
    tcwd in(t.dir);
    ASSERT_TRUE(files::chdir("sub").ok());
    std::string cd;
    ASSERT_TRUE(files::getcurdir(cd).ok());
    EXPECT_EQ(cd, std::filesystem::canonical(t.path("sub")).string());
    ASSERT_TRUE(files::chdir("..").ok());
    EXPECT_EQ(files::chdir("nonexistent").err, ENOENT);
}

TEST(Files, WindowsSaysItCannotExchange) {
    ttempdir t;
    save(t.path("a"), bytes{'a'});
    save(t.path("b"), bytes{'b'});
    const files::result r = files::exchange(t.path("a"), t.path("b"));
    // noexchange tells an inability to exchange from other failures. Both files must be untouched,
    // so a caller can still choose another way.
    EXPECT_TRUE(files::noexchange(r.err)) << files::errtext(r.err);
    EXPECT_EQ(load(t.path("a")), bytes{'a'});
    EXPECT_EQ(load(t.path("b")), bytes{'b'});
}

// PHOTOS.QX and photos.qx are one file there: a name in any case finds
// it, and no second file can be made beside it in another case.
TEST(Files, NamesAreOneFileInAnyCase) {
    ttempdir t;
    save(t.path("PHOTOS.QX"), bytes{'q'});
    files::fileid a, b;
    ASSERT_TRUE(files::identify(t.path("PHOTOS.QX"), a).ok());
    ASSERT_TRUE(files::identify(t.path("photos.qx"), b).ok());
    // Equal ids mean the same file, whatever spelling was used to reach it.
    EXPECT_TRUE(a == b);
    EXPECT_EQ(files::createnew(t.path("Photos.Qx")).err, EEXIST);
    EXPECT_EQ(files::link(t.path("PHOTOS.QX"), t.path("photos.QX")).err, EEXIST);
    // The target name already exists here, but as the source itself, so the rule that rename does
    // not replace must not turn this into EEXIST.
    EXPECT_EQ(files::rename(t.path("PHOTOS.QX"), t.path("Photos.qx")).err, 0)
        << "a change of case alone is a rename of the file to itself";
    EXPECT_EQ(snapshot(t.dir).size(), 1u);
}

// Names are UTF-8 at the interface, UTF-16 on the disk: both ways whole.
TEST(Files, NamesInUtf8ComeBackWhole) {
    ttempdir t;
    // Holds UTF-8 sequences of two, three and four bytes; the last lies outside the 16-bit range
    // and needs a surrogate pair in UTF-16.
    const std::string name = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7.QX";
    files::result c = files::createnew(t.path(name));
    ASSERT_TRUE(c.ok()) << files::errtext(c.err);
    ASSERT_TRUE(files::close(int(c.value)).ok());
    files::result d = files::opendir(t.dir);
    ASSERT_TRUE(d.ok());
    files::handle dir(int(d.value));
    std::vector<std::string> names;
    ASSERT_TRUE(files::listdir(dir.h, names).ok());
    // The list holds exactly the one file, so "." and ".." are not part of what listdir returns.
    EXPECT_EQ(names, std::vector<std::string>{name});
    tcwd in(t.dir);
    EXPECT_EQ(search("*.QX", 0), (std::set<std::string>{name}));
    // \xe9 opens a three-byte sequence, but a dot follows, so the name cannot be converted and is
    // refused as such, not reported as ENOENT.
    EXPECT_EQ(files::openread(std::string("caf\xe9.QX")).err, EILSEQ) << "not UTF-8";
}

// A name in a folder held open is that folder's, wherever the current
// folder goes, and a folder held open cannot be renamed away meanwhile.
TEST(Files, NamesInAFolderHeldOpen) {
    ttempdir t;
    std::filesystem::create_directory(t.path("a"));
    save(t.path("a/x.qx"), bytes{'x'});
    files::result d = files::opendir(t.path("a"));
    ASSERT_TRUE(d.ok()) << files::errtext(d.err);
    files::handle dir(int(d.value));
    // The current folder is now the parent, which has no x.qx; the open below can succeed only by
    // starting from dir.h.
    tcwd in(t.dir);
    files::result r = files::openread(dir.h, "x.qx");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(files::close(int(r.value)).ok());
    std::error_code ec;
    // With ec the refusal comes back as a value; the other overload would throw.
    std::filesystem::rename(t.path("a"), t.path("b"), ec);
    EXPECT_TRUE(ec) << "renamed while held open";
    // ".." is taken from the held folder too, and a is then found from that parent by its bare
    // name.
    files::result up = files::opendir(dir.h, "..");
    ASSERT_TRUE(up.ok());
    files::handle parent(int(up.value));
    files::fileid id;
    EXPECT_TRUE(files::identify(parent.h, "a", id).ok() && id.directory);
}

// A read through a mapping that the system cannot serve comes back as a
// failure of the copy, never a crash: here a part of the address space that
// holds nothing.
TEST(Files, AFaultInAMappedCopyIsAFailure) {
    ttempdir t;
    save(t.path("m"), bytes{1, 2, 3, 4});
    files::result o = files::openread(t.path("m"));
    ASSERT_TRUE(o.ok());
    files::handle f(int(o.value));
    const uint8_t* base = nullptr;
    ASSERT_TRUE(files::mapread(f.h, 4, base).ok());
    uint8_t buf[16];
    EXPECT_TRUE(files::mapcopy(buf, base, 4));
    EXPECT_EQ(buf[3], 4);
    files::unmap(base, 4);
    // Address space reserved but not committed has no memory behind it, so any read from it
    // faults.
    void* p = ::VirtualAlloc(nullptr, 1 << 16, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(files::mapcopy(buf, static_cast<const uint8_t*>(p) + 100, sizeof buf));
    // A second fault must be caught like the first, so handling one may not use up the protection.
    EXPECT_FALSE(files::mapcopy(buf, static_cast<const uint8_t*>(p), sizeof buf)) << "again";
    ::VirtualFree(p, 0, MEM_RELEASE);
}

#endif

// A symbolic link to a folder is listed as a folder, wherever it points and
// through a link to it, and the search goes through it; a link to a file,
// to nothing or to itself is not, and a link to a catalog is no catalog.
TEST(FolderLinks, ALinkToAFolderIsListedAsOneAndNoOtherLinkIs) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need rights on Windows";
#else
    namespace fs = std::filesystem;
    ttempdir t;
    fs::create_directory(t.path("real"));
    touch(t.path("real/x.QX"));
    touch(t.path("a.qx"));
    fs::create_directory_symlink("real", t.path("near"));
    // An absolute target, where near has a relative one; chain below reaches the folder through
    // near, two links deep.
    fs::create_directory_symlink(t.path("real"), t.path("far"));
    fs::create_symlink("near", t.path("chain"));
    // Leads to a folder, but its own leading dot makes it hidden, so it appears only once
    // fa_hidden is in the mask.
    fs::create_symlink(".", t.path(".self"));
    fs::create_symlink("a.qx", t.path("tofile"));
    fs::create_symlink("real/x.QX", t.path("tocat.QX"));
    fs::create_symlink("nowhere", t.path("broken"));
    fs::create_symlink("loop", t.path("loop"));

    tcwd in(t.dir);
    EXPECT_EQ(search("*.*", files::fa_direc, files::fa_direc),
              (std::set<std::string>{".", "..", "real", "near", "far", "chain"}));
    EXPECT_EQ(search("*.*", files::fa_direc | files::fa_hidden, files::fa_direc),
              (std::set<std::string>{".", "..", "real", "near", "far", "chain", ".self"}));
    // tocat.QX matches the pattern and leads to a plain file, yet stays out: a link to a file
    // needs fa_system to be found.
    EXPECT_EQ(search("*.QX", 0), (std::set<std::string>{"a.qx"}));
    // What the link leads to is what it is given as: a folder.
    files::ffblk ff;
    ASSERT_TRUE(files::findfirst("near", ff, files::fa_direc).ok());
    // Equality, not a bit test: no system or other bit may remain to betray the link.
    EXPECT_EQ(ff.ff_attrib, files::fa_direc);
    ASSERT_TRUE(files::chdir("chain").ok());
    // The bare pattern now finds x.QX, which lies in real, so chdir has followed both links.
    EXPECT_EQ(search("*.QX", 0), (std::set<std::string>{"x.QX"}));
#endif
}
