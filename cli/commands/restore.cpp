// qxtool restore: undoes conversions, NAME.BAK becoming NAME.QX again.
#include "cli/commands/command.h"
#include "cli/commands/common.h"
#include "cli/reserve.h"
#include "cli/text.h"
#include "convert/check.h"
#include "convert/job.h"
#include "convert/runlog.h"
#include "platform/files.h"
#include "platform/text/i18n.h"

namespace commands {

namespace {

// Keeps a job's failures and warnings, to be said on stderr in the order
// of the files, and for JSON.
class tcliui : public convert::tjobui {
  public:
    // Lines for stdout and stderr, held back until run.say in restore() comes to this file.
    tspoken said;
    bool replace = false;
    catalog::terror problem;           // the last failure said
    std::vector<std::string> warnings; // since clear()
    void clear() {
        problem = {};
        warnings.clear();
    }
    bool replacebackup(const std::string&) override { return replace; }
    // Keeps a copy of the error, completes its words, and says the copy, so that stderr and the
    // JSON give the same reason.
    void failed(const std::string& name, const catalog::terror& err) override {
        problem = err;
        // Has to come before the forceable case, which wraps whatever reason is there by then.
        if (err.kind == catalog::errkind::resource && err.why.empty())
            problem.why = reserve::nomemory;
        if (err.forceable)
            problem.why = i18n::fmt(_("%1; restore with --force to lose what differs from the "
                                      "backup's conversion"),
                                    problem.why);
        said.say(stderr, "qxtool: " + name + ": " + problem.text());
    }
    // A warning leaves problem alone, so it changes neither the result of the file nor the exit
    // status.
    void warning(const std::string& name, const std::string& text) override {
        warnings.push_back(text);
        said.say(stderr, i18n::fmt(_("qxtool: %1: warning: %2"), name, text));
    }
};

// How the restore of one file ended.
struct tone {
    // Starting as a failure means that a path which returns early, or a restore that fails, needs
    // no assignment. restore() counts by the first letter, so the results must go on starting with
    // r, s and f.
    const char* result = "failed";
    bool stopped = false;   // by a signal, before anything was changed
    bool unflushed = false; // in place, but not known to be on the disk (said)
};

// Restores one file, its JSON object begun in `j`.
void restoreone(const batch::tentry& e, bool force, bool verbose, const tsaying& how, tcliui& ui,
                json& j, tone& r, const convert::tlogged* logged, bool dry) {
    text::putbytes(j, "file", e.path);
    j["result"] = nullptr; // in its place, for now
    text::putbytes(j, "backup", convert::backupof(e.path));
    files::handle dir;
    convert::tplace at;
    std::string why;
    // r.result is still "failed" here, which is the right answer.
    if (!e.open(dir, at, why))
        return ui.failed(e.path, {catalog::errkind::io, why});
    // Below a folder, only what was converted is undone.
    files::fileid b;
    // e.named tells a file given on the command line from one found below a folder. A named file
    // without a backup goes on to convert::restore(); a found one is passed over.
    if (!e.named && !files::identify(at.dir, convert::bakname(at.name), b).ok()) {
        r.result = "skipped";
        // Set directly and not through failed(): the JSON gets the reason, but nothing goes to
        // stderr, since a skip is no failure.
        ui.problem = {catalog::errkind::refused,
                      i18n::fmt(_("has no backup %1"), convert::backupof(e.path))};
        if (verbose && !how.json)
            ui.said.say(stdout, i18n::fmt(_("%1: skipped: %2"), e.path, ui.problem.text()));
        return;
    }
    convert::tsettings settings;
    // With this flag a signal can end the restore, which then comes back as cancelled.
    settings.stop = &batch::stopflag();
    // Null without --log; otherwise what the record says of this file.
    settings.logged = logged;
    // A dry run is the restore itself, told to change nothing: every
    // refusal of the restore is the dry run's.
    settings.dryrun = dry;
    switch (convert::restore(at, force, ui, settings)) {
    case convert::outcome::converted: // done, or in a dry run would be
        r.result = "restored";
        // A dry run speaks unless -q or --json is given, its answer being the whole point; a real
        // restore speaks only with -v and without --json.
        if (dry ? !how.json && !how.quiet : verbose && !how.json)
            ui.said.say(stdout,
                        i18n::fmt(dry ? _("%1: would restore") : _("%1: restored"), e.path));
        break;
    case convert::outcome::unflushed: // in place, and said
        r.result = "restored";
        // The file counts as restored, yet restore() turns this flag into the exit status notwell.
        r.unflushed = true;
        break;
    case convert::outcome::cancelled: // stopped by a signal: both files as they were
        r.result = "skipped";
        // Keeps the file out of the count of files done, though it is counted as skipped.
        r.stopped = true;
        ui.problem = {catalog::errkind::refused, _("interrupted")};
        break;
    case convert::outcome::failed:
        // failed() has put the reason on stderr; a dry run gives its verdict on stdout too, next
        // to the "would restore" lines.
        if (dry && !how.json)
            ui.said.say(stdout, i18n::fmt(_("%1: would fail: %2"), e.path, ui.problem.text()));
        break;
    }
}

// With a record of a run, `logged` holds what each entry must still be.
int restore(const std::vector<batch::tentry>& entries, bool force, bool verbose, const tsaying& how,
            bool dry, const std::vector<convert::tlogged>& logged) {
    const auto start = std::chrono::steady_clock::now();
    tjsonfiles out(how.json);
    // What each file came to, until it is said.
    struct tslot {
        tcliui ui;
        json j;
        tone r;
        bool whole = true;
        std::string why;       // what ended it, when it was not whole
        bool nomemory = false; // not begun: memory stayed short
    };
    // Made at full size before the work begins, so a reference to a slot stays valid. The same
    // index serves slots, entries and, with a record, logged.
    std::vector<tslot> slots(entries.size());
    size_t done = 0, restored = 0, skipped = 0, failed = 0, stopped = 0;
    bool unflushed = false;
    batch::tinorder run;
    run.jobs = how.jobs;
    run.shown = progressof(how);
    run.work = [&](size_t i) {
        tslot& s = slots[i];
        const batch::tentry& e = entries[i];
        // logged is either empty or holds one element for each entry, in the same order.
        const convert::tlogged* expect = logged.empty() ? nullptr : &logged[i];
        // For the progress: the bytes of the catalogs taken in hand.
        if (files::fileid id; files::identify(e.path, id).ok() && id.regular)
            run.bytesdone += id.size;
        s.whole = guarded(e.path,
                          [&] { restoreone(e, force, verbose, how, s.ui, s.j, s.r, expect, dry); });
        if (!s.whole) {
            // The exception may have come after restoreone() set another result, for instance
            // while it was building the line "restored", so the result is set again.
            s.r.result = "failed";
            // The reason is kept per thread, so it has to be fetched here; run.say may be running
            // on another one.
            s.why = lastwhy(); // said on this thread
        }
    };
    run.nomemory = [&](size_t i) { slots[i].nomemory = true; };
    run.say = [&](size_t i, const std::function<void()>& clearline) {
        tslot& s = slots[i];
        const batch::tentry& e = entries[i];
        // A file that was never begun has no result to show: it counts as failed but not as done,
        // and gets no object in the JSON.
        if (s.nomemory) {
            clearline();
            batch::saynomemory(e.path);
            ++failed;
            return;
        }
        // The progress line is wiped only when there are words to print in its place.
        if (!s.ui.said.empty())
            clearline();
        s.ui.said.sayall();
        unflushed = unflushed || s.r.unflushed;
        (void)guarded(e.path, [&] {
            // s.j may be half built, so it is begun again with the same first three keys that
            // restoreone() writes, in the same order.
            if (!s.whole) {
                s.j = json{};
                text::putbytes(s.j, "file", e.path);
                s.j["result"] = nullptr;
                text::putbytes(s.j, "backup", convert::backupof(e.path));
                s.ui.problem = {catalog::errkind::resource,
                                s.why.empty() ? reserve::nomemory : s.why};
            }
            // A real run writes the result as it is. A dry run writes what would happen, chosen by
            // the first letter: "restored" becomes "restore", "skipped" becomes "skip", anything
            // else "fail".
            s.j["result"] = !dry                   ? s.r.result
                            : s.r.result[0] == 'r' ? "restore"
                            : s.r.result[0] == 's' ? "skip"
                                                   : "fail";
            s.j["problem"] = problemjson(s.ui.problem);
            s.j["warnings"] = s.ui.warnings;
            out.add(s.j);
        });
        // Each comparison adds 0 or 1. The counting stands outside the guard above, so the totals
        // hold even when the JSON object could not be made.
        restored += s.r.result[0] == 'r';
        skipped += s.r.result[0] == 's';
        failed += s.r.result[0] == 'f';
        // With five files and a signal during the third, done is 2 and stopped is 1. The third is
        // among the skipped as well, and out.end() is told that 3 were begun.
        done += !s.r.stopped;
        stopped += s.r.stopped;
        s = tslot{}; // said: let it go
    };
    (void)batch::inorder(entries, run);
    // Skipped files alone leave the status at allwell; a failure or a file not known to be on the
    // disk makes it notwell.
    const int status = batch::stoppedafter(
        done, entries.size(), true, failed > 0 || unflushed ? batch::notwell : batch::allwell);
    // The keys of the summary follow the words used for each file: "restore" in a dry run,
    // "restored" in a real one. Without --json the call is made all the same, as out was told at
    // the start whether it is wanted.
    if (dry)
        out.end({{"restore", restored}, {"skip", skipped}, {"fail", failed}}, done, entries.size(),
                since(start), done);
    else
        out.end({{"restored", restored}, {"skipped", skipped}, {"failed", failed}}, done,
                entries.size(), since(start), done + stopped);
    // Goes to stderr, so that stdout carries nothing but the lines about files.
    if (how.summary && !how.quiet && !how.json) {
        text::put(stderr, i18n::fmt(dry ? _("qxtool: would restore %1, skip %2, fail %3 in %4 s")
                                        : _("qxtool: restored %1, skipped %2, failed %3 in %4 s"),
                                    i18n::grouped(restored), i18n::grouped(skipped),
                                    i18n::grouped(failed), batch::seconds(since(start))) +
                              "\n");
    }
    return status;
}

// Takes its files either from the names on the command line or, with --log, from the record of a
// run. misuse() and collect() both branch on logopt, so add() must have set it before them.
class trestore : public tcommand {
  public:
    CLI::App* add(CLI::App& app) override {
        auto* res = app.add_subcommand(
            "restore", _("Undo a conversion: NAME.BAK becomes NAME.QX again, and the 1.2 catalog "
                         "is deleted."));
        res->add_option("FILE", names, _("converted catalog (NAME.QX; with -r, a folder)"));
        res->add_flag("-r,--recursive", recursive,
                      _("every *.QX file below each folder named that has its NAME.BAK"));
        res->add_flag("--force", force,
                      _("restore even when NAME.QX was changed after the conversion (the changes "
                        "are lost)"));
        auto* verb =
            res->add_flag("-v,--verbose", verbose, _("say on stdout which files were restored"));
        res->add_flag("-q,--quiet", quiet, _("say only what went wrong: no summary"))
            ->excludes(verb);
        res->add_flag("--json", asjson, _("the results and a summary as one JSON object"));
        addjobs(*res, jobs, _("restore N files at once (1 to 1024; default 1)"));
        addprogress(*res, progress);
        res->add_flag("-n,--dry-run", dry,
                      _("say for each file whether it would be restored, and change nothing"));
        logopt = res->add_option("--log", logfile,
                                 _("undo the conversions of the run recorded in LOG (convert "
                                   "--log), each only while both files are what the run left"))
                     ->type_name("LOG");
        // The command alone has no words to translate.
        res->footer(_("Example:\n  qxtool restore DISKS.QX  DISKS.BAK is DISKS.QX again\n") +
                    std::string("  qxtool restore --log run.log\n"));
        return res;
    }

    // With --log the base class's check is passed over, and the rule is turned round: names and -r
    // are refused, because the record alone decides which files are meant.
    std::string misuse() const override {
        if (logopt->count() == 0)
            return tcommand::misuse();
        if (logfile.empty())
            return _("--log needs the name of a file");
        if (!names.empty() || recursive)
            return _("--log takes the files from the record: give no FILE and no -r");
        return {};
    }

    // With --log the entries and the lines of the record are filled together, and logged is built
    // from the lines in their order. That is what lets restore() use one index for both.
    bool collect(std::vector<batch::tentry>& entries, const tproblem& problem) override {
        if (logopt->count() == 0)
            return tcommand::collect(entries, problem);
        std::vector<convert::runlog::tfile> lines;
        if (!fromlog(logfile, false, entries, lines, problem))
            return false;
        // Both states are read without a test, so this relies on fromlog() giving only lines that
        // have them. The state after the conversion goes first, the one before it second; the
        // order matters, as the fields are filled by position.
        for (const convert::runlog::tfile& f : lines)
            logged.push_back({*f.after, *f.before});
        return true;
    }

    int run(const std::vector<batch::tentry>& entries) override {
        // Filled by position, in the order of the fields of tsaying. The summary is wanted with
        // -r, for several files, and with --log even when the record names a single one.
        tsaying how{quiet, recursive || entries.size() > 1 || logopt->count() > 0, asjson, jobs,
                    progress};
        return restore(entries, force, verbose, how, dry, logged);
    }

  private:
    bool force = false;
    bool verbose = false;
    bool quiet = false;
    bool asjson = false;
    bool dry = false;
    unsigned jobs = 1;
    std::string progress;
    std::string logfile;
    // Belongs to the CLI::App; null until add() has run.
    CLI::Option* logopt = nullptr;
    std::vector<convert::tlogged> logged; // for each entry, with --log
};

} // namespace

std::unique_ptr<tcommand> restorecommand() {
    return std::make_unique<trestore>();
}

} // namespace commands
