// qxtool restore: undoes conversions, NAME.BAK becoming NAME.QX again.
#include "cli/commands/command.h"
#include "cli/commands/common.h"
#include "cli/reserve.h"
#include "cli/text.h"
#include "convert/job.h"
#include "platform/files.h"
#include "platform/text/i18n.h"

namespace commands {

namespace {

using text::say;

// Says a job's failures and warnings on stderr, and keeps them for JSON.
class tcliui : public convert::tjobui {
  public:
    bool replace = false;
    catalog::terror problem;           // the last failure said
    std::vector<std::string> warnings; // since clear()
    void clear() {
        problem = {};
        warnings.clear();
    }
    bool replacebackup(const std::string&) override { return replace; }
    void failed(const std::string& name, const catalog::terror& err) override {
        problem = err;
        if (err.kind == catalog::errkind::resource && err.why.empty())
            problem.why = reserve::nomemory;
        if (err.forceable)
            problem.why = i18n::fmt(_("%1; restore with --force to lose what differs from the "
                                      "backup's conversion"),
                                    problem.why);
        say(stderr, "qxtool: " + name + ": " + problem.text());
    }
    void warning(const std::string& name, const std::string& text) override {
        warnings.push_back(text);
        say(stderr, i18n::fmt(_("qxtool: %1: warning: %2"), name, text));
    }
};

// How the restore of one file ended.
struct tone {
    const char* result = "failed";
    bool stopped = false;   // by a signal, before anything was changed
    bool unflushed = false; // in place, but not known to be on the disk (said)
};

// Restores one file, its JSON object begun in `j`.
void restoreone(const batch::tentry& e, bool force, bool verbose, const tsaying& how, tcliui& ui,
                json& j, tone& r) {
    text::putbytes(j, "file", e.path);
    j["result"] = nullptr; // in its place, for now
    text::putbytes(j, "backup", convert::backupof(e.path));
    files::handle dir;
    convert::tplace at;
    std::string why;
    if (!e.open(dir, at, why))
        return ui.failed(e.path, {catalog::errkind::io, why});
    // Below a folder, only what was converted is undone.
    files::fileid b;
    if (!e.named && !files::identify(at.dir, convert::bakname(at.name), b).ok()) {
        r.result = "skipped";
        ui.problem = {catalog::errkind::refused,
                      i18n::fmt(_("has no backup %1"), convert::backupof(e.path))};
        if (verbose && !how.json)
            say(stdout, i18n::fmt(_("%1: skipped: %2"), e.path, ui.problem.text()));
        return;
    }
    convert::tsettings settings;
    settings.stop = &batch::stopflag();
    switch (convert::restore(at, force, ui, settings)) {
    case convert::outcome::converted:
        r.result = "restored";
        if (verbose && !how.json)
            say(stdout, i18n::fmt(_("%1: restored"), e.path));
        break;
    case convert::outcome::unflushed: // in place, and said
        r.result = "restored";
        r.unflushed = true;
        break;
    case convert::outcome::cancelled: // stopped by a signal: both files as they were
        r.result = "skipped";
        r.stopped = true;
        ui.problem = {catalog::errkind::refused, _("interrupted")};
        break;
    case convert::outcome::failed:
        break;
    }
}

int restore(const std::vector<batch::tentry>& entries, bool force, bool verbose,
            const tsaying& how) {
    const auto start = std::chrono::steady_clock::now();
    tjsonfiles out(how.json);
    tcliui ui;
    size_t done = 0, restored = 0, skipped = 0, failed = 0;
    bool unflushed = false, inhand = false; // inhand: one stopped by a signal as it was
    for (const batch::tentry& e : entries) {
        if (batch::interrupted())
            break;
        ui.clear();
        json j;
        tone r;
        const bool whole = guarded(e.path, [&] { restoreone(e, force, verbose, how, ui, j, r); });
        if (!whole)
            r.result = "failed";
        unflushed = unflushed || r.unflushed;
        (void)guarded(e.path, [&] {
            if (!whole) {
                j = json{};
                text::putbytes(j, "file", e.path);
                j["result"] = nullptr;
                text::putbytes(j, "backup", convert::backupof(e.path));
                ui.problem = {catalog::errkind::resource,
                              lastwhy().empty() ? reserve::nomemory : lastwhy()};
            }
            j["result"] = r.result;
            j["problem"] = problemjson(ui.problem);
            j["warnings"] = ui.warnings;
            out.add(j);
        });
        restored += r.result[0] == 'r';
        skipped += r.result[0] == 's';
        failed += r.result[0] == 'f';
        done += !r.stopped;
        inhand = r.stopped;
        if (r.stopped)
            break;
        if (const size_t k = memorygone(entries, done)) {
            failed += k;
            break;
        }
    }
    const int status = batch::stoppedafter(
        done, entries.size(), true, failed > 0 || unflushed ? batch::notwell : batch::allwell);
    out.end({{"restored", restored}, {"skipped", skipped}, {"failed", failed}}, done,
            entries.size(), since(start), done + (inhand ? 1 : 0));
    if (how.summary && !how.quiet && !how.json) {
        text::put(stderr, i18n::fmt(_("qxtool: restored %1, skipped %2, failed %3 in %4 s"),
                                    i18n::grouped(restored), i18n::grouped(skipped),
                                    i18n::grouped(failed), batch::seconds(since(start))) +
                              "\n");
    }
    return status;
}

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
        res->footer(_("Example:\n  qxtool restore DISKS.QX  DISKS.BAK is DISKS.QX again\n"));
        return res;
    }

    int run(const std::vector<batch::tentry>& entries) override {
        return restore(entries, force, verbose, {quiet, recursive || entries.size() > 1, asjson});
    }

  private:
    bool force = false;
    bool verbose = false;
    bool quiet = false;
    bool asjson = false;
};

} // namespace

std::unique_ptr<tcommand> restorecommand() {
    return std::make_unique<trestore>();
}

} // namespace commands
