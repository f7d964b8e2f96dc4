// The record of a run: what is written reads back exactly, a record is
// never written over, and a record cut short by a kill still reads up to
// its last whole line.
#include "convert/runlog.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#ifndef _WIN32
#include <unistd.h>
#endif

using namespace testcat;
namespace runlog = convert::runlog;

namespace {

// Writes run records into a temporary folder, through the writer or by hand as raw bytes, and
// checks what the reader makes of them. The two builders below make the first line and the file
// entries from fixed inputs, so a test can build an entry again and compare it with the one read
// back. A record is made in one order: create, an add for a file, then end. The reader accepts a
// record that lacks the end line, but refuses one that goes on after it.
std::string text(const bytes& b) {
    return std::string(b.begin(), b.end());
}

// The last argument is two bytes that are not valid UTF-8, so a command line must survive the
// record even when it is not proper text.
runlog::thead head() {
    runlog::thead h =
        runlog::headnow("qxtool", "9.8.7", {"qxtool", "convert", std::string("\xff\xfe", 2)});
    return h;
}

// Everything but the size and node count follows from the path and the fate. Converted "a.QX" gets
// the digests of "old a.QX" and "new a.QX", the backup "a.QX.BAK" and no reason; another fate gets
// the reason "because", no backup, and leaves the second digest as it was constructed.
runlog::tfile onefile(const std::string& path, convert::fate f) {
    runlog::tfile e;
    e.path = path;
    e.what = f;
    e.why = f == convert::fate::converted ? "" : "because";
    e.size = 4096;
    e.nodes = 12;
    e.before = convert::sha256("old " + path);
    if (f == convert::fate::converted)
        e.after = convert::sha256("new " + path);
    e.backup = f == convert::fate::converted ? path + ".BAK" : "";
    return e;
}

TEST(runlog, ReadsBackWhatWasWrittenByteForByte) {
    ttempdir t;
    const std::string path = t.path("run.log");
    const std::string odd("dir/\xe9t\xe9.QX", 10); // Latin-1, not UTF-8
    {
        auto w = runlog::twriter::create(path, head());
        ASSERT_TRUE(w) << w.error().text();
        ASSERT_TRUE((*w)->add(onefile("a/ÄNDERN.QX", convert::fate::converted)));
        ASSERT_TRUE((*w)->add(onefile(odd, convert::fate::converted)));
        ASSERT_TRUE((*w)->add(onefile("c.QX", convert::fate::damaged)));
        ASSERT_TRUE((*w)->end(1, 0.5, false));
    }
    // The writer has gone out of scope by now, so this reads a finished record.
    const catalog::expected<runlog::tlog> r = runlog::read(path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->head.version, runlog::formatversion);
    EXPECT_EQ(r->head.program, "qxtool");
    EXPECT_EQ(r->head.programversion, "9.8.7");
    EXPECT_EQ(r->head.command, head().command);
    // The folder and the start time are not among the arguments head() passes, so they are checked
    // by shape and not by value.
    EXPECT_FALSE(r->head.folder.empty());
    EXPECT_EQ(r->head.started.size(), 20u) << r->head.started;
    ASSERT_EQ(r->files.size(), 3u);
    const std::vector<std::string> paths = {"a/ÄNDERN.QX", odd, "c.QX"};
    for (size_t i = 0; i < 3; ++i) {
        const runlog::tfile want =
            onefile(paths[i], i < 2 ? convert::fate::converted : convert::fate::damaged);
        const runlog::tfile& got = r->files[i];
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.what, want.what);
        EXPECT_EQ(got.why, want.why);
        EXPECT_EQ(got.size, want.size);
        EXPECT_EQ(got.nodes, want.nodes);
        EXPECT_EQ(got.before, want.before);
        EXPECT_EQ(got.after, want.after);
        EXPECT_EQ(got.backup, want.backup);
    }
    ASSERT_TRUE(r->end);
    EXPECT_EQ(r->end->status, 1);
    // No counts were passed to end(): the writer tallies the fates from the add calls, here two
    // converted and one damaged.
    const std::vector<std::pair<convert::fate, size_t>> counts = {{convert::fate::converted, 2},
                                                                  {convert::fate::damaged, 1}};
    EXPECT_EQ(r->end->counts, counts);
    EXPECT_FALSE(r->torn);
    // Every line is one JSON object of its own, ended by a newline.
    const std::string all = text(load(path));
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5);
    // The path that is not UTF-8 is kept as hex under a key of its own: "dir/" is 6469722f, the
    // three bytes after it e974e9, and ".QX" 2e5158.
    EXPECT_NE(all.find("\"file_hex\":\"6469722fe974e92e5158\""), std::string::npos) << all;
}

TEST(runlog, NeverWritesOverAFileThatIsThere) {
    ttempdir t;
    const std::string path = t.path("run.log");
    // These four bytes are no record, so it is enough for a refusal that a file is there.
    save(path, bytes{'k', 'e', 'e', 'p'});
    const auto w = runlog::twriter::create(path, head());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, catalog::errkind::refused);
    EXPECT_EQ(text(load(path)), "keep");
}

TEST(runlog, ReadsARecordCutShortUpToItsLastWholeLine) {
    ttempdir t;
    const std::string path = t.path("run.log");
    std::string whole;
    {
        // The bytes are loaded while this writer is still alive, so each add must have reached the
        // file by the time it returns, as a kill would require.
        auto w = runlog::twriter::create(path, head());
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->add(onefile("a.QX", convert::fate::converted)));
        ASSERT_TRUE((*w)->add(onefile("b.QX", convert::fate::converted)));
        // killed here: no last line
        whole = text(load(path));
    }
    struct trow {
        const char* title;
        size_t keep; // bytes of the record left
        size_t files;
        bool torn;
    };
    // The search starts before the final newline, so it finds the one that ends the line of a.QX;
    // one further is where the line of b.QX begins. Keeping 20 bytes more cuts into that line.
    const size_t second = whole.rfind('\n', whole.size() - 2) + 1;
    for (const trow& row : std::initializer_list<trow>{
             {"killed after a line", whole.size(), 2, false},
             {"killed in the middle of a line", second + 20, 1, true},
             {"killed just before a line's end", whole.size() - 1, 1, true},
         }) {
        SCOPED_TRACE(row.title);
        save(path, bytes(whole.begin(), whole.begin() + long(row.keep)));
        const auto r = runlog::read(path);
        ASSERT_TRUE(r) << r.error().text();
        // A last line without its newline is dropped even if its JSON is complete, which is why
        // losing one byte leaves one file.
        EXPECT_EQ(r->files.size(), row.files);
        EXPECT_EQ(r->torn, row.torn);
        // A cut on a line boundary is not torn, so only the absent end tells that such a run did
        // not finish.
        EXPECT_FALSE(r->end);
    }
}

TEST(runlog, RefusesWhatIsNotARecordItCanRead) {
    ttempdir t;
    const std::string path = t.path("run.log");
    const std::string good = runlog::headline(head()) + "\n";
    const std::string file = runlog::fileline(onefile("a.QX", convert::fate::converted)) + "\n";
    struct trow {
        const char* title;
        std::string content;
    };
    std::string newer = good;
    // The nine characters replaced are the key, the colon and the digit. Were the key not found,
    // replace would throw, so the row cannot pass with an unchanged head.
    newer.replace(newer.find("\"qxlog\":1"), 9, "\"qxlog\":2");
    std::string baddigest = file;
    // The key with its quotes and colon is 13 characters long, so this overwrites the first two
    // digits of the digest with letters that are not hex.
    baddigest.replace(baddigest.find("\"sha256_10\":\"") + 13, 2, "zz");
    // Apart from the empty file, each content ends in a newline, so none can be excused as a torn
    // last line.
    for (const trow& row : std::initializer_list<trow>{
             {"an empty file", ""},
             {"another JSON file", "{\"files\":[]}\n"},
             {"a record of a newer format", newer + file},
             {"a line in the middle that is no JSON", good + "{oops\n" + file},
             {"a file's line without its fate", good + "{\"file\":\"a.QX\"}\n"},
             {"a digest that is none", good + baddigest},
             {"a line after the last", good + "{\"end\":true}\n" + file},
         }) {
        SCOPED_TRACE(row.title);
        save(path, bytes(row.content.begin(), row.content.end()));
        const auto r = runlog::read(path);
        EXPECT_FALSE(r);
    }
}

TEST(runlog, LinesAddedFromManyThreadsAtOnceAreEachWhole) {
    ttempdir t;
    const std::string path = t.path("run.log");
    auto w = runlog::twriter::create(path, head());
    ASSERT_TRUE(w);
    constexpr int threads = 8, each = 200;
    std::vector<std::thread> th;
    // The thread number is captured by value because the loop changes it; the rest may go by
    // reference, as the threads are joined before it goes out of scope.
    for (int k = 0; k < threads; ++k)
        th.emplace_back([&, k] {
            for (int i = 0; i < each; ++i)
                EXPECT_TRUE((*w)->add(onefile(std::to_string(k) + "/" + std::to_string(i) + ".QX",
                                              convert::fate::converted)));
        });
    for (std::thread& x : th)
        x.join();
    // Only after the joins: a file's line behind the end line would make the reader refuse the
    // record.
    ASSERT_TRUE((*w)->end(0, 1, false));
    const auto r = runlog::read(path);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->files.size(), size_t(threads * each));
    std::set<std::string> names;
    for (const runlog::tfile& f : r->files) {
        names.insert(f.path);
        // The digest is worked out again from the path in the same entry, so a line mixed from two
        // threads' entries would show.
        EXPECT_EQ(f.after, convert::sha256("new " + f.path));
    }
    // The paths run from "0/0.QX" to "7/199.QX", all different, so 1600 names in the set mean that
    // none was lost or written twice.
    EXPECT_EQ(names.size(), size_t(threads * each));
    ASSERT_TRUE(r->end);
    EXPECT_EQ(r->end->counts.at(0).second, size_t(threads * each));
}

} // namespace

// What the reader holds is the lines it read, never the size a file
// claims: a sparse file of a terabyte, all hole, is refused at its first
// line, after at most the longest line a record may have.
TEST(runlog, ASparseFileOfATerabyteIsRefusedAtItsFirstLine) {
#ifdef _WIN32
    GTEST_SKIP() << "sparse files are made with ftruncate here";
#else
    ttempdir t;
    const std::string path = t.path("huge.jsonl");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The cast comes before the shift because a plain int is commonly too narrow to shift by 40.
    // The hole reads as zeros and holds no newline, so a reader looking for the end of the first
    // line needs a limit.
    ASSERT_EQ(::ftruncate(::fileno(f), off_t(1) << 40), 0);
    std::fclose(f);
    const auto log = convert::runlog::read(path);
    ASSERT_FALSE(log);
    EXPECT_NE(log.error().text().find("line 1"), std::string::npos) << log.error().text();
#endif
}
