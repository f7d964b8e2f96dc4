// qxtool's record of a run (convert --log) against the folder it ran on,
// and the undo and the check of that run (restore --log, verify --log);
// the progress for programs (--progress=json), and restore and verify of
// many files at once (-j).
#include "convert/runlog.h"
#include "convert/sha256.h"
#include "support/catwriter.h"
#include "support/runtool.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testcat;
namespace fs = std::filesystem;
namespace runlog = convert::runlog;

namespace {

std::string str(const bytes& b) {
    return std::string(b.begin(), b.end());
}

// Every file below dir, by its path from dir, with its bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
    // The paths are relative and the map is sorted, so the trees of two folders compare equal
    // whatever order the directory is walked in. An empty directory leaves no trace here.
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            m[e.path().lexically_relative(dir).generic_string()] = str(load(e.path().string()));
    return m;
}

// args goes into the command line as it stands, so one string can carry several arguments, and the
// caller quotes what the shell would split.
tcommandresult qxtool(const std::string& dir, const std::string& args) {
    return runin(dir, QXTOOL " " + args);
}

#ifndef _WIN32 // for the tests that Windows skips
convert::tdigest digestof(const std::string& path) {
    return convert::sha256(str(load(path)));
}

// The backup's path beside a catalog's, as a conversion names it.
std::string bakof(const std::string& qx) {
    // Cuts the last three characters, so "d/a.QX" gives "d/a.BAK". The name must end in a dot and
    // two letters.
    return qx.substr(0, qx.size() - 3) + ".BAK";
}
#endif

// One run meets each fate side by side: catalogs that convert, files passed over and a damaged
// one. The record is then checked against the bytes kept in memory and against the disk.
TEST(QxtoolLog, NamesEveryFileOnceWithTheChecksumsOfTheFilesItLeft) {
#ifdef _WIN32
    GTEST_SKIP() << "a name that is not UTF-8 needs POSIX";
#else
    ttempdir t;
    fs::create_directories(t.path("d/sub"));
    const ttree a = randomtree(71, 300), b = randomtree(72, 50), c = randomtree(73, 20);
    const ttree broken = randomtree(74, 40);
    bytes damaged = write10(broken);
    put32(damaged, offsets10(broken)[3] + 8, 1u << 30); // a sister link far past the end
    // 0xE9 would open a three-byte sequence in UTF-8 and "." cannot continue it, so the name is
    // not valid UTF-8 and the record has to carry its raw bytes.
    const std::string latin1("d/sub/c\xe9.QX");
    // Both the input and the later reference for each file's old bytes. new.QX is a 1.2 catalog
    // already, junk.QX is no catalog, and kept.QX has a .BAK beside it with other bytes; all three
    // are to be skipped.
    const std::map<std::string, bytes> before = {
        {"d/a.QX", write10(a)},       {"d/sub/b.QX", write10(b)},     {latin1, write10(c)},
        {"d/new.QX", expect12(a, 0)}, {"d/junk.QX", bytes(300, 'j')}, {"d/broken.QX", damaged},
        {"d/kept.QX", write10(b)},    {"d/kept.BAK", write10(c)},
    };
    for (const auto& [name, content] : before)
        save(t.path(name), content);
    const tcommandresult r = qxtool(t.dir, "convert -r -j 3 --log run.log d");
    EXPECT_EQ(r.status, 1) << r.err; // the damaged one failed
    const catalog::expected<runlog::tlog> log = runlog::read(t.path("run.log"));
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(log->head.program, "qxtool");
    // The path is made canonical because the temporary directory's own name may pass through a
    // symlink.
    EXPECT_EQ(log->head.folder, fs::canonical(t.dir).string());
    EXPECT_EQ(log->head.command.back(), "d");
    EXPECT_FALSE(log->torn);

    const std::map<std::string, convert::fate> want = {
        {"d/a.QX", convert::fate::converted},  {"d/sub/b.QX", convert::fate::converted},
        {latin1, convert::fate::converted},    {"d/new.QX", convert::fate::skipped},
        {"d/junk.QX", convert::fate::skipped}, {"d/broken.QX", convert::fate::damaged},
        {"d/kept.QX", convert::fate::skipped},
    };
    std::map<std::string, convert::fate> got;
    for (const runlog::tfile& f : log->files) {
        SCOPED_TRACE(f.path);
        // emplace gives false for a path that is already there. Comparing the maps at the end
        // would not show a duplicate, as the second entry would simply be dropped.
        EXPECT_TRUE(got.emplace(f.path, f.what).second) << "named twice";
        if (f.what == convert::fate::converted) {
            // What the job held: the old bytes as they were, the new as
            // they are now under the name.
            EXPECT_EQ(f.before, convert::sha256(str(before.at(f.path))));
            EXPECT_EQ(f.after, digestof(t.path(f.path)));
            EXPECT_EQ(f.backup, bakof(f.path));
            // The same checksum must fit the backup on disk, which shows that the old bytes were
            // kept under the name the record gives.
            EXPECT_EQ(f.before, digestof(t.path(f.backup)));
            EXPECT_EQ(f.size, before.at(f.path).size());
            EXPECT_TRUE(f.why.empty()) << f.why;
        } else {
            EXPECT_FALSE(f.after);
            EXPECT_TRUE(f.backup.empty());
            EXPECT_FALSE(f.why.empty());
            EXPECT_EQ(load(t.path(f.path)), before.at(f.path)) << "left as it was";
        }
    }
    // Catches a file left out of the record, which the loop above cannot see: with no entries at
    // all it would pass.
    EXPECT_EQ(got, want);
    ASSERT_TRUE(log->end);
    EXPECT_EQ(log->end->status, r.status);
    // A vector, so the order counts too. The sum 3 + 3 + 1 is the seven .QX files; kept.BAK is not
    // counted, and a fate that did not occur has no entry.
    const std::vector<std::pair<convert::fate, size_t>> counts = {
        {convert::fate::converted, 3}, {convert::fate::skipped, 3}, {convert::fate::damaged, 1}};
    EXPECT_EQ(log->end->counts, counts);

    // A record is never written over: the second run does nothing.
    const std::string first = str(load(t.path("run.log")));
    // This catalog would convert if the run got that far. That it keeps its bytes and gains no
    // .BAK shows that the existing record stops the run before any file is touched.
    save(t.path("d/late.QX"), write10(c));
    const tcommandresult again = qxtool(t.dir, "convert --log run.log d/late.QX");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("run.log: exists"), std::string::npos) << again.err;
    EXPECT_EQ(str(load(t.path("run.log"))), first);
    EXPECT_EQ(load(t.path("d/late.QX")), write10(c));
    EXPECT_FALSE(fs::exists(t.path("d/late.BAK")));
#endif
}

// Repeats the same run in a fresh folder, killed at operation 1, then 2 and so on, until one gets
// to its end. After each kill the record is compared with the disk and then used to undo the run.
TEST(QxtoolLog, ARunKilledAtAnyFileOperationLeavesARecordTrueUpToItsLastLine) {
#ifdef _WIN32
    GTEST_SKIP() << "the kill of the tests' qxtool is SIGKILL";
#else
    const std::vector<std::string> names = {"a.QX", "b.QX", "c.QX"};
    std::vector<bytes> old;
    // Made once, outside the loop, so that each round starts from the same bytes and only the
    // moment of the kill differs.
    for (uint32_t i = 0; i < names.size(); ++i)
        old.push_back(write10(randomtree(80 + i, 60)));
    size_t withlines = 0, killed = 0;
    for (int n = 1;; ++n) {
        ASSERT_LT(n, 5000) << "never ran to its end";
        SCOPED_TRACE("killed at operation " + std::to_string(n));
        ttempdir t;
        fs::create_directories(t.path("d"));
        for (size_t i = 0; i < names.size(); ++i)
            save(t.path("d/" + names[i]), old[i]);
        // The variable stands before the command, so the shell sets it for this one process; the
        // restore further down runs without it.
        const tcommandresult r = runin(t.dir, "QX_TEST_KILLAT=" + std::to_string(n) +
                                                  " " QXTOOL_HOOKS " convert -r --log run.log d");
        // SIGKILL, as the shell says it: 128 + 9.
        if (r.status != 137) {
            EXPECT_EQ(r.status, 0) << r.err;
            break; // ran to its end before the nth operation
        }
        ++killed;
        const std::string all = fs::exists(t.path("run.log")) ? str(load(t.path("run.log"))) : "";
        if (all.find('\n') == std::string::npos)
            continue; // killed before its first line was whole
        const catalog::expected<runlog::tlog> log = runlog::read(t.path("run.log"));
        ASSERT_TRUE(log) << log.error().text() << "\n" << all;
        // Killed once the last line was out (at its flush): the whole run.
        if (log->end) {
            EXPECT_EQ(log->files.size(), names.size());
        }
        // Counts the runs whose record names files but has no closing line. A record written in
        // one go at the end would leave this at 0.
        withlines += !log->files.empty() && !log->end;
        for (const runlog::tfile& f : log->files) {
            ASSERT_EQ(f.what, convert::fate::converted) << f.path;
            // substr(2) drops "d/", so "d/b.QX" is looked up as "b.QX" and gives 1. An unknown
            // name gives 3, which the next line stops before it is used as an index into old.
            const size_t i =
                size_t(std::find(names.begin(), names.end(), f.path.substr(2)) - names.begin());
            ASSERT_LT(i, names.size()) << f.path;
            EXPECT_EQ(f.before, convert::sha256(str(old[i]))) << f.path;
            // A line may be in the record only when the new catalog and its backup are both in
            // place, at whatever point the kill came.
            EXPECT_EQ(f.after, digestof(t.path(f.path))) << f.path;
            EXPECT_EQ(f.before, digestof(t.path(f.backup))) << f.path;
        }
        // The record undoes exactly what it names: those files are the
        // old ones again.
        const tcommandresult u = qxtool(t.dir, "restore --log run.log");
        // Holds for a record that names no file yet as well: there is nothing to undo, and that is
        // a success.
        EXPECT_EQ(u.status, 0) << u.err;
        for (const runlog::tfile& f : log->files) {
            EXPECT_EQ(digestof(t.path(f.path)), *f.before) << f.path;
            EXPECT_FALSE(fs::exists(t.path(f.backup))) << f.path;
        }
    }
    // Guards the loop itself: if the kill never took effect, the first round would end with status
    // 0 and nothing above would have been checked.
    EXPECT_GT(killed, 10u);
    // Written as the run went: a run killed late names what it had done.
    EXPECT_GT(withlines, 0u);
#endif
}

TEST(QxtoolLog, RestoreUndoesOnlyTheRunsConversionsAndRefusesWhatWasChangedSince) {
    ttempdir t;
    fs::create_directories(t.path("d"));
    std::map<std::string, ttree> trees;
    // The letter's code goes into the seed, 187 for "a" and 210 for "x" in ASCII, so each name
    // gets a seed of its own.
    for (const std::string n : {"a", "b", "c", "e", "f", "x"})
        trees[n] = randomtree(uint32_t(90 + n[0]), 80);
    for (const auto& [n, tr] : trees)
        save(t.path("d/" + n + ".QX"), write10(tr));
    // x was converted by another run, without a record.
    ASSERT_EQ(qxtool(t.dir, "convert " + quoted("d/x.QX")).status, 0);
    // The files are named one by one, so x.QX stays out of the record although it lies in the same
    // folder with a backup of its own.
    const tcommandresult r =
        qxtool(t.dir, "convert --log run.log d/a.QX d/b.QX d/c.QX d/e.QX d/f.QX");
    ASSERT_EQ(r.status, 0) << r.err;
    // Saved into since: b's catalog (by the application, a 1.2 catalog
    // still), c's backup; f is another catalog and its conversion, each
    // the other's as a plain restore wants them, but not the run's.
    const ttree other = randomtree(99, 30);
    // Each edit breaks a different part of the record: b no longer fits the checksum after the
    // run, c's backup no longer fits the one before it, and f fits neither.
    save(t.path("d/b.QX"), expect12(other, 0));
    save(t.path("d/c.BAK"), write10(other));
    save(t.path("d/f.QX"), expect12(other, 0));
    save(t.path("d/f.BAK"), write10(other));
    // Taken after the edits and before any command that reads the record. It covers run.log too,
    // so the dry run must leave that alone as well.
    const auto edited = tree(t.dir);

    const tcommandresult v = qxtool(t.dir, "verify --log run.log");
    EXPECT_EQ(v.status, 1) << v.err;
    EXPECT_NE(v.err.find("d/b.QX"), std::string::npos) << v.err;
    // The backup as the platform spells it (a backslash on Windows).
    EXPECT_NE(v.err.find("c.BAK is no longer"), std::string::npos) << v.err;
    EXPECT_NE(v.err.find("d/f.QX"), std::string::npos) << v.err;
    EXPECT_EQ(v.err.find("d/a.QX"), std::string::npos) << v.err;

    const tcommandresult dry = qxtool(t.dir, "restore -n --log run.log");
    EXPECT_EQ(dry.status, 1) << dry.err;
    EXPECT_EQ(tree(t.dir), edited) << "a dry run changes nothing";
    for (const std::string n : {"a", "e"})
        EXPECT_NE(dry.out.find("d/" + n + ".QX: would restore"), std::string::npos) << dry.out;
    for (const std::string n : {"b", "c", "f"})
        EXPECT_NE(dry.out.find("d/" + n + ".QX: would fail"), std::string::npos) << dry.out;

    // The real run must decide as the dry run did: a and e are restored, b, c and f refused, and
    // one refusal does not keep the others from being restored.
    const tcommandresult u = qxtool(t.dir, "restore --json --log run.log");
    EXPECT_EQ(u.status, 1) << u.err;
    std::map<std::string, std::string> results;
    const auto all = nlohmann::json::parse(u.out);
    for (const auto& f : all["files"])
        results[f["file"].get<std::string>()] = f["result"].get<std::string>();
    // x.QX has no entry, since restoring goes by the record and not by the backups found in the
    // folder.
    const std::map<std::string, std::string> want = {{"d/a.QX", "restored"},
                                                     {"d/b.QX", "failed"},
                                                     {"d/c.QX", "failed"},
                                                     {"d/e.QX", "restored"},
                                                     {"d/f.QX", "failed"}};
    EXPECT_EQ(results, want) << u.out;
    auto now = tree(t.dir);
    // A restored file has its old bytes back and its backup is gone.
    for (const std::string n : {"a", "e"}) {
        EXPECT_EQ(now.at("d/" + n + ".QX"), str(write10(trees[n]))) << n << " byte for byte";
        EXPECT_EQ(now.count("d/" + n + ".BAK"), 0u) << n;
    }
    // The refused and the one the run did not convert: as they were.
    for (const std::string name :
         {"d/b.QX", "d/b.BAK", "d/c.QX", "d/c.BAK", "d/f.QX", "d/f.BAK", "d/x.QX", "d/x.BAK"})
        EXPECT_EQ(now.at(name), edited.at(name)) << name;
}

TEST(QxtoolLog, InfoGivesEachFilesChecksumUnlessToldNotTo) {
    ttempdir t;
    // The second file is 100 times the letter z and no catalog; its checksum is expected all the
    // same.
    const bytes one = write10(randomtree(5, 70)), other = bytes(100, 'z');
    save(t.path("a.QX"), one);
    save(t.path("b.QX"), other);
    const tcommandresult r = qxtool(t.dir, "info --json a.QX b.QX");
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 2u) << r.out;
    EXPECT_EQ(j[0]["sha256"], convert::hexof(convert::sha256(str(one))));
    EXPECT_EQ(j[1]["sha256"], convert::hexof(convert::sha256(str(other))));
    const auto without = nlohmann::json::parse(qxtool(t.dir, "info --json --no-checksum a.QX").out);
    EXPECT_FALSE(without[0].contains("sha256")) << without;
}

// The run is stopped on a FIFO at a known file and goes on only when the test has read the
// matching progress line. Lines held back in a buffer until the end would therefore never let it
// finish.
TEST(QxtoolProgress, JsonLinesSayTheRunAsItGoesTenASecondAtMostAndOnceAtTheEnd) {
#ifdef _WIN32
    GTEST_SKIP() << "the run is held on a FIFO";
#else
    ttempdir t, hold;
    fs::create_directories(t.path("d"));
    constexpr size_t n = 30, held = 10;
    uint64_t nodes = 0, size = 0;
    // Numbering from 100 keeps all names at three digits, c100 to c129, so order by name is order
    // by number and the file at index 10 is c110.QX.
    for (size_t i = 0; i < n; ++i) {
        const ttree tr = randomtree(uint32_t(200 + i), 50 + i);
        const bytes b = write10(tr);
        save(t.path("d/c" + std::to_string(100 + i) + ".QX"), b);
        nodes += countnodes(tr);
        size += b.size();
    }
    const std::string fifo = hold.path("hold");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int go = ::open(fifo.c_str(), O_RDWR); // never waits, either end
    ASSERT_GE(go, 0);
    // Held before the file numbered `held` until its line is read here.
    const std::string cmd = "cd '" + t.dir + "' && QX_TEST_HOLD='" + fifo + ":" +
                            std::to_string(held) +
                            "' " QXTOOL_HOOKS " convert -r --progress=json d 2>&1 >/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<nlohmann::json> lines;
    bool sawheld = false;
    char buf[4096];
    // A progress line has to fit in 4095 characters, or fgets would hand the parser only a part of
    // it.
    while (std::fgets(buf, sizeof buf, p)) {
        if (buf[0] != '{')
            continue; // the summary
        lines.push_back(nlohmann::json::parse(buf));
        const auto& j = lines.back();
        // With 10 files done, the one at hand is c110.QX. The flag sees to it that only one byte
        // is written, for the one hold.
        if (!sawheld && j["files_done"] == held &&
            j["file"] == "d/c" + std::to_string(100 + held) + ".QX") {
            sawheld = true;
            ASSERT_EQ(::write(go, "g", 1), 1);
        }
    }
    EXPECT_EQ(::pclose(p), 0);
    ::close(go);
    ASSERT_TRUE(sawheld) << "no line while the run was held";
    ASSERT_GE(lines.size(), 2u);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].dump());
        EXPECT_EQ(lines[i]["files_total"], n);
        if (i == 0)
            continue;
        EXPECT_GE(lines[i]["files_done"], lines[i - 1]["files_done"]);
        EXPECT_GE(lines[i]["nodes_done"], lines[i - 1]["nodes_done"]);
        EXPECT_GE(lines[i]["bytes_done"], lines[i - 1]["bytes_done"]);
        // Ten a second at most means 0.1 s between neighbours. The last line is exempt, because it
        // comes when the run ends, however soon after the one before.
        if (i + 1 < lines.size()) {
            EXPECT_GE(lines[i]["seconds"].get<double>() - lines[i - 1]["seconds"].get<double>(),
                      0.1);
        }
    }
    const auto& last = lines.back();
    // The closing line names no file, and its totals must equal the sums taken while the catalogs
    // were made.
    EXPECT_TRUE(last["file"].is_null());
    EXPECT_EQ(last["files_done"], n);
    EXPECT_EQ(last["nodes_done"], nodes);
    EXPECT_EQ(last["bytes_done"], size);
#endif
}

// Two equal folders get the same commands, one with a single job and the other with eight while
// its first file is held back. Status, output and the files left behind must agree.
TEST(QxtoolJobs, RestoreAndVerifyAtOnceSayWhatOneAtATimeSaysInTheSameOrder) {
#ifdef _WIN32
    GTEST_SKIP() << "the run is held on a FIFO";
#else
    ttempdir t, hold;
    fs::create_directories(t.path("one/d"));
    constexpr int n = 24;
    for (int i = 0; i < n; ++i)
        save(t.path("one/d/c" + std::to_string(100 + i) + ".QX"),
             write10(randomtree(uint32_t(300 + i), 40 + 20 * (i % 5))));
    ASSERT_EQ(qxtool(t.path("one"), "convert -r d").status, 0);
    // Some that fail: a catalog saved into since, one without its backup.
    save(t.path("one/d/c105.QX"), expect12(randomtree(999, 10), 0));
    fs::remove(t.path("one/d/c111.BAK"));
    // Copied after the conversion and the two spoiled files, so both folders start out the same.
    fs::copy(t.path("one"), t.path("many"), fs::copy_options::recursive);
    const std::string fifo = hold.path("hold");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int go = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(go, 0);
    for (const std::string command :
         {"verify -r", "verify -r --json", "restore -r -v", "restore -r --json"}) {
        SCOPED_TRACE(command);
        // rfind with position 0 can match only at the start, so this asks whether the command
        // begins with "restore".
        const bool restoring = command.rfind("restore", 0) == 0;
        const tcommandresult one = qxtool(t.path("one"), command + " -j 1 d");
        // Restoring, the first file is held until every other that will
        // be restored is (c105 is refused, c111 skipped): its results still
        // come first.
        std::thread release([&] {
            // A restored file shows by its .BAK being gone. c105 keeps its backup, so waiting for
            // it would never end. For verify the loop does not run and the byte is written at
            // once.
            for (int i = 1; restoring && i < n; ++i)
                while (i != 5 && i != 11 &&
                       fs::exists(t.path("many/d/c" + std::to_string(100 + i) + ".BAK")))
                    std::this_thread::yield();
            // The byte may come before the tool opens the FIFO. It waits there, because go stays
            // open.
            EXPECT_EQ(::write(go, "g", 1), 1);
        });
        const tcommandresult many =
            runin(t.path("many"),
                  "QX_TEST_HOLD='" + fifo + ":0' " QXTOOL_HOOKS " " + command + " -j 8 d");
        release.join();
        EXPECT_EQ(many.status, one.status);
        // What follows the last "qxtool: " is left out of the comparison. If the text has none,
        // rfind gives npos and substr keeps all of it.
        EXPECT_EQ(many.err.substr(0, many.err.rfind("qxtool: ")),
                  one.err.substr(0, one.err.rfind("qxtool: ")));
        if (command.find("--json") == std::string::npos) {
            EXPECT_EQ(many.out, one.out);
        } else {
            auto a = nlohmann::json::parse(many.out), b = nlohmann::json::parse(one.out);
            // The time taken differs from run to run, so it goes before the two are compared.
            a["summary"].erase("seconds");
            b["summary"].erase("seconds");
            EXPECT_EQ(a, b);
        }
        EXPECT_EQ(tree(t.path("many")), tree(t.path("one")));
        // Restoring took the backups away. Without new ones the next restore would have nothing to
        // do, and the wait for them to vanish would be over at once.
        if (restoring) { // converted again, for the next
            (void)qxtool(t.path("one"), "convert -r d");
            (void)qxtool(t.path("many"), "convert -r d");
        }
    }
    ::close(go);
#endif
}

} // namespace
