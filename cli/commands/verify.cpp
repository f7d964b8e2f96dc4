// qxtool verify: the structure of catalogs, or that each is exactly the
// conversion of its backup.
#include "cli/commands/command.h"
#include "cli/commands/common.h"
#include "cli/reserve.h"
#include "cli/text.h"
#include "convert/check.h"
#include "convert/job.h"
#include "convert/runlog.h"
#include "convert/sha256.h"
#include "platform/files.h"
#include "platform/text/i18n.h"

namespace commands {

namespace {

// The check of one file, into its JSON object `j` and the counts.
class tverifyone {
  public:
    // Every argument but the file's name and `saying` is written to, and all are held by
    // reference, so the object must not outlive them. verify() uses it as a temporary for a single
    // call.
    tverifyone(const std::string& file, json& object, const tsaying& saying, tspoken& spoken,
               size_t& verified, size_t& failed)
        : name(file), j(object), how(saying), said(spoken), verifiedcount(verified),
          failedcount(failed) {}

    // Sets every key first, so that the JSON object has the same shape whichever check runs or
    // fails. A log record takes precedence over `against`; with neither, the structure is read.
    // Each check that runs to its end goes through fail() or sound() once, and so raises one of
    // the two counts by one.
    void operator()(const batch::tentry& e, bool against, const convert::runlog::tfile* logged) {
        text::putbytes(j, "file", name);
        j["result"] = "verified";
        j["format"] = nullptr;
        j["nodes"] = nullptr;
        j["backup"] = nullptr;
        j["problem"] = nullptr;
        files::handle dir;
        convert::tplace at;
        std::string why;
        if (!e.open(dir, at, why))
            return fails(why);
        if (logged)
            return aslogged(at, *logged);
        if (against)
            return againstbackup(at);
        convert::tcatalog c;
        const bool ok = convert::readcatalog(at.dir, at.name, convert::strictness::verify, c);
        // Done before `ok` is looked at: a catalog that fails further on still reports the format
        // and the nodes found so far. Where formatname() gives null, both keys stay null.
        if (const char* f = formatname(c.format)) {
            j["format"] = f;
            j["nodes"] = c.nodes;
        }
        if (!ok)
            return fail(c.problem);
        sound(i18n::fmt(_("sound catalog %1, %2 nodes"), formatname(c.format),
                        i18n::grouped(c.nodes)));
    }

  private:
    const std::string& name;
    json& j;
    const tsaying& how;
    tspoken& said;
    size_t& verifiedcount;
    size_t& failedcount;

    // Failures are said even with --quiet or --json. The count is raised last: if building the
    // text or the JSON throws, nothing has been counted yet and verify() counts the file itself,
    // once.
    void fail(const catalog::terror& p) {
        said.say(stderr, "qxtool: " + name + ": " + p.text());
        j["result"] = "failed";
        j["problem"] = problemjson(p);
        ++failedcount;
    }
    void fails(const std::string& why) { fail({catalog::errkind::io, why}); }
    // --quiet and --json only drop the line; the file is counted all the same. As in fail(), the
    // count comes after whatever may throw.
    void sound(const std::string& what) {
        if (!how.quiet && !how.json)
            said.say(stdout, name + ": " + what);
        ++verifiedcount;
    }

    // The file still what the recorded run wrote, and what it read still
    // there: the backup, or for a conversion to another file, the catalog.
    void aslogged(const convert::tplace& at, const convert::runlog::tfile& f) {
        // An empty `output` means that the catalog was converted in place: for DISKS.QX the file
        // written is DISKS.QX and the file read is its backup. Otherwise `output` was written and
        // DISKS.QX itself was read, and the "backup" key then names DISKS.QX.
        const bool inplace = f.output.empty();
        const std::string wrote = inplace ? name : f.output;
        const std::string read = inplace ? convert::backupof(name) : name;
        text::putbytes(j, "backup", read);
        // Opens `path` itself when `dir` is files::cwd, else `leaf` within the open directory,
        // with `path` serving only for the message. On false the failure is already said and
        // counted, so the callers must just return.
        const auto digestof = [&](const std::string& path, int dir, const std::string& leaf,
                                  convert::tdigest& d) -> bool {
            const files::result r =
                dir == files::cwd ? files::openread(path) : files::openread(dir, leaf);
            if (!r.ok()) {
                fails(i18n::fmt(_("cannot open %1: %2"), path, files::errtext(r.err)));
                return false;
            }
            const files::handle h(int(r.value));
            const catalog::expected<convert::tdigest> got =
                convert::sha256of(h.h, &batch::stopflag());
            if (!got) {
                fail(got.error());
                return false;
            }
            d = *got;
            return true;
        };
        convert::tdigest w, o;
        // An output file may lie in another folder than the catalog, so it is opened by its path
        // and not through at.dir. The file written is checked first, and the one read only if that
        // matches: at most one problem is reported for each record.
        if (inplace ? !digestof(wrote, at.dir, at.name, w) : !digestof(wrote, files::cwd, "", w))
            return;
        // Both digests are dereferenced without a test, here and for `before` below, so a record
        // passed in must carry the two of them.
        if (w != *f.after)
            return fail({catalog::errkind::refused,
                         i18n::fmt(_("%1 is no longer what the recorded run wrote"), wrote)});
        if (inplace ? !digestof(read, at.dir, convert::bakname(at.name), o)
                    : !digestof(read, at.dir, at.name, o))
            return;
        if (o != *f.before)
            return fail({catalog::errkind::refused,
                         i18n::fmt(_("%1 is no longer what the recorded run read"), read)});
        sound(inplace ? i18n::fmt(_("as the recorded run wrote it, and %1 as it read it"), read)
                      : i18n::fmt(_("%1 as the recorded run wrote it, and the catalog as it read "
                                    "it"),
                                  wrote));
    }

    // Opens both files through the directory already open in `at`, and has compare() set the
    // catalog against the conversion of the backup. A conversion that cannot be computed and one
    // that differs are both failures of kind refused, each with its offset.
    void againstbackup(const convert::tplace& at) {
        const std::string bak = convert::backupof(name);
        // Set before anything is opened, so that the JSON names the backup even when it is
        // missing.
        text::putbytes(j, "backup", bak);
        files::result q = files::openread(at.dir, at.name);
        if (!q.ok())
            return fails(i18n::fmt(_("cannot open: %1"), files::errtext(q.err)));
        const files::handle qh(int(q.value));
        files::result b = files::openread(at.dir, convert::bakname(at.name));
        if (!b.ok())
            return fails(i18n::fmt(_("cannot open its backup %1: %2"), bak, files::errtext(b.err)));
        const files::handle bh(int(b.value));
        const catalog::expected<convert::tdifference> made = convert::compare(qh.h, bh.h);
        if (!made)
            return fail(
                {catalog::errkind::refused,
                 i18n::fmt(_("cannot compute the conversion of %1: %2"), bak, made.error().text()),
                 made.error().offset});
        const convert::tdifference& d = *made;
        if (!d.same)
            return fail({catalog::errkind::refused,
                         i18n::fmt(_("is not the conversion of %1: the first difference is "
                                     "at offset %2 (%3)"),
                                   bak, d.offset, d.what),
                         d.offset});
        sound(i18n::fmt(_("exactly the conversion of %1"), bak));
    }
};

// Work and speech are kept apart: run.work fills the slot of its own index, and run.say prints it
// and adds it to the totals. `logged` is either empty or has one record for each entry, in the
// same order.
int verify(const std::vector<batch::tentry>& entries, bool against, const tsaying& how,
           const std::vector<convert::runlog::tfile>& logged) {
    const auto start = std::chrono::steady_clock::now();
    tjsonfiles out(how.json);
    size_t done = 0, verified = 0, failed = 0;
    // What each file came to, until it is said.
    struct tslot {
        json j;
        tspoken said;
        size_t verified = 0, failed = 0;
        bool nomemory = false; // not begun: memory stayed short
    };
    // Made at full size before the run and never resized, since the work holds references into it.
    std::vector<tslot> slots(entries.size());
    batch::tinorder run;
    run.jobs = how.jobs;
    run.shown = progressof(how);
    run.work = [&](size_t i) {
        tslot& s = slots[i];
        const batch::tentry& e = entries[i];
        const convert::runlog::tfile* line = logged.empty() ? nullptr : &logged[i];
        const std::string& name = e.path;
        // For the progress: the bytes looked at, the nodes found.
        if (files::fileid id; files::identify(name, id).ok() && id.regular)
            run.bytesdone += id.size;
        if (!guarded(name, [&] {
                tverifyone(name, s.j, how, s.said, s.verified, s.failed)(e, against, line);
            })) {
            // Counted before the JSON is touched, because building that may fail too, and its
            // outcome is ignored. Keys set before the failure, such as "format", keep their
            // values.
            ++s.failed;
            (void)guarded(name, [&] {
                text::putbytes(s.j, "file", name);
                s.j["result"] = "failed";
                s.j["problem"] = {{"reason", lastwhy().empty() ? reserve::nomemory : lastwhy()},
                                  {"offset", nullptr}};
            });
        }
    };
    run.nomemory = [&](size_t i) { slots[i].nomemory = true; };
    run.say = [&](size_t i, const std::function<void()>& clearline) {
        tslot& s = slots[i];
        const std::string& name = entries[i].path;
        // "nodes" is a number only after a structure check that knew the format; it is null for
        // the other checks, and absent from a slot never begun. Those add nothing.
        if (const auto n = s.j.find("nodes"); n != s.j.end() && n->is_number_unsigned())
            run.nodesdone += n->get<uint64_t>();
        ++done;
        // Such a file gets no JSON object, but it counts as done and as failed.
        if (s.nomemory) {
            clearline();
            batch::saynomemory(name);
            ++failed;
            return;
        }
        // The progress line is cleared only if there is something to print, so sound files under
        // --quiet leave it alone.
        if (!s.said.empty())
            clearline();
        s.said.sayall();
        // The totals have to be taken before the slot is reset below.
        verified += s.verified;
        failed += s.failed;
        (void)guarded(name, [&] { out.add(s.j); });
        s = tslot{}; // said: let it go
    };
    (void)batch::inorder(entries, run);
    const int status = batch::stoppedafter(done, entries.size(), false,
                                           failed > 0 ? batch::notwell : batch::allwell);
    out.end({{"verified", verified}, {"failed", failed}}, done, entries.size(), since(start));
    if (how.summary && !how.quiet && !how.json) {
        text::put(stderr,
                  i18n::fmt(_("qxtool: verified %1, failed %2 in %3 s"), i18n::grouped(verified),
                            i18n::grouped(failed), batch::seconds(since(start))) +
                      "\n");
    }
    return status;
}

// Relies on the order in which qxtool.cpp calls it: add() first, as misuse(), collect() and run()
// all dereference `logopt`; then collect(), which fills `logged` for run().
class tverify : public tcommand {
  public:
    CLI::App* add(CLI::App& app) override {
        auto* ver = app.add_subcommand(
            "verify", _("Check the structure of 1.0 and 1.2 catalogs; with --against-backup, that "
                        "NAME.QX is exactly the conversion of NAME.BAK."));
        // Not marked as required: --log goes without any FILE, and names after a "--" are taken
        // out before the parser sees them.
        ver->add_option("FILE", names, _("catalog to check (with -r, a folder)"));
        ver->add_flag("-r,--recursive", recursive, _("every *.QX file below each folder named"));
        ver->add_flag("--against-backup", against,
                      _("compare each FILE byte for byte with the conversion of its NAME.BAK"));
        ver->add_flag("-q,--quiet", quiet,
                      _("say only what went wrong: no line for a sound file, no summary"));
        ver->add_flag("--json", asjson, _("the results and a summary as one JSON object"));
        addjobs(*ver, jobs, _("check N files at once (1 to 1024; default 1)"));
        addprogress(*ver, progress);
        logopt = ver->add_option("--log", logfile,
                                 _("check that every catalog the run recorded in LOG (convert "
                                   "--log) converted is still what it wrote, and its backup "
                                   "still what it read"))
                     ->type_name("LOG");
        ver->footer(
            _("Examples:\n  qxtool verify DISKS.QX\n  qxtool verify --against-backup DISKS.QX\n") +
            std::string("  qxtool verify --log run.log\n"));
        return ver;
    }

    // Asks for the option's count and not for its text, so that --log with an empty name is
    // refused instead of passing for no --log. `verify --log run.log A.QX` is refused as well.
    std::string misuse() const override {
        if (logopt->count() == 0)
            return tcommand::misuse();
        if (logfile.empty())
            return _("--log needs the name of a file");
        if (!names.empty() || recursive || against)
            return _("--log takes the files from the record: give no FILE, no -r and no "
                     "--against-backup");
        return {};
    }

    // Without --log `logged` stays empty, which tells verify() to go by `against`. A false result
    // makes the exit status at least notwell, even if every file collected is sound.
    bool collect(std::vector<batch::tentry>& entries, const tproblem& problem) override {
        if (logopt->count() == 0)
            return tcommand::collect(entries, problem);
        return fromlog(logfile, true, entries, logged, problem);
    }

    int run(const std::vector<batch::tentry>& entries) override {
        // The second value asks for the summary: one FILE alone gets none, but -r or --log gets
        // one even if it comes to a single file.
        tsaying how{quiet, recursive || entries.size() > 1 || logopt->count() > 0, asjson, jobs,
                    progress};
        return verify(entries, against, how, logged);
    }

  private:
    bool against = false;
    bool quiet = false;
    bool asjson = false;
    unsigned jobs = 1;
    std::string progress;
    std::string logfile;
    CLI::Option* logopt = nullptr;
    std::vector<convert::runlog::tfile> logged; // for each entry, with --log
};

} // namespace

std::unique_ptr<tcommand> verifycommand() {
    return std::make_unique<tverify>();
}

} // namespace commands
