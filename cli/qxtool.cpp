// qxtool: converts Quorvantelix 1.0 catalogs to 1.2 from the command line,
// looks inside catalogs of both formats, checks them, and undoes a
// conversion.
#include "cli/batch.h"
#include "cli/help.h"
#include "cli/reserve.h"
#include "cli/text.h"
#include "convert/check.h"
#include "convert/job.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/text/i18n.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#ifndef QX_VERSION
#define QX_VERSION "0"
#endif

namespace {

using json = nlohmann::ordered_json;
using batch::allwell;
using batch::badusage;
using batch::notwell;
using batch::withlosses;
using std::to_string;
using text::put;
using text::putbytes;
using text::say;
using text::shown;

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

int usage(const std::string& what) {
    say(stderr, "qxtool: " + what);
    put(stderr, std::string(_("Try 'qxtool --help' for more information.")) + "\n");
    return badusage;
}

// Arguments the parser did not take: an unknown option, or one too many
// (the parser keeps the "--" that ends the options among them).
int extras(const std::vector<std::string>& rest) {
    for (const std::string& a : rest)
        if (a.size() > 1 && a[0] == '-' && a != "--")
            return usage(i18n::fmt(
                _("unknown option '%1' (put -- before names of files that begin with -)"), a));
    for (const std::string& a : rest)
        if (a != "--")
            return usage(i18n::fmt(_("unexpected argument '%1'"), a));
    return 0;
}

std::string dumpjson(const json& j) {
    return text::jsonsafe(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

const char* formatname(catalog::kind k) {
    return k == catalog::kind::catalog10 ? "1.0" : k == catalog::kind::catalog12 ? "1.2" : nullptr;
}

json problemjson(const catalog::terror& p) {
    if (!p.failed())
        return nullptr;
    json j;
    j["reason"] = p.text();
    j["offset"] = p.offset == convert::nooffset ? json(nullptr) : json(p.offset);
    return j;
}

// Says the exception in flight, in a catch block, as the failure of the
// file `name` (or of the command, where empty); without memory for its
// words, as "not enough memory".
// The reason said last by saythrown(), or empty.
std::string lastwhy;

void saythrown(const std::string& name) noexcept {
    const catalog::terror e = convert::thrown("");
    try {
        lastwhy = reserve::reason(e);
    } catch (...) {
        lastwhy.clear();
    }
    try {
        if (!e.why.empty()) {
            say(stderr,
                (name.empty() ? std::string("qxtool: ") : "qxtool: " + name + ": ") + e.text());
            return;
        }
    } catch (...) {
    }
    if (name.empty())
        text::sayparts(stderr, {"qxtool: ", reserve::nomemory});
    else
        batch::saynomemory(name);
}

// The work on one file of a command: an exception (no memory, a bug) ends
// that file, said, and never the command. False then.
template <class twork> bool guarded(const std::string& name, twork&& work) noexcept {
    try {
        work();
        return true;
    } catch (...) {
        saythrown(name);
        return false;
    }
}

// After the first `done` files: where the reserve cannot be had again,
// memory stays short, and the command stops, each file after them said
// as not done for want of it. How many were said.
size_t memorygone(const std::vector<batch::tentry>& entries, size_t done) noexcept {
    if (reserve::take())
        return 0;
    for (size_t i = done; i < entries.size(); ++i)
        batch::saynomemory(entries[i].path);
    return entries.size() - std::min(done, entries.size());
}

// ---- info

int info(const std::vector<batch::tentry>& entries, bool asjson) {
    int status = allwell;
    size_t done = 0;
    // The array goes out an object at a time, as each file is done.
    if (asjson)
        put(stdout, "[");
    for (const batch::tentry& e : entries) {
        if (batch::interrupted())
            break;
        ++done;
        const std::string& name = e.path;
        if (!guarded(name, [&] {
                convert::tcatalog c;
                bool ok = false;
                bool sized = false; // the file's length is known: it was opened, and is a file
                files::handle dir;
                convert::tplace at;
                std::string why;
                if (!e.open(dir, at, why)) {
                    c.problem = {catalog::errkind::io, why};
                } else if (const files::result r = files::openread(at.dir, at.name); !r.ok()) {
                    c.problem = r.err == ELOOP ? catalog::terror(catalog::errkind::refused,
                                                                 _("is a symbolic link"))
                                               : catalog::terror(catalog::errkind::io,
                                                                 i18n::fmt(_("cannot open: %1"),
                                                                           files::errtext(r.err)));
                } else {
                    const files::handle f(int(r.value));
                    files::fileid id;
                    sized = files::identify(f.h, id).ok() && id.regular;
                    ok = convert::readcatalog(f.h, convert::strictness::convert, c);
                }
                const bool catalog =
                    c.format == catalog::kind::catalog10 || c.format == catalog::kind::catalog12;
                const bool is10 = c.format == catalog::kind::catalog10;
                // A file that could not be read is a failure said on stderr alone;
                // what info found out about any other goes to stdout, and where
                // that is a failure too (no catalog, damaged, would not convert),
                // stderr names it as well.
                const bool unread = !catalog && c.problem.kind == catalog::errkind::io;
                if (!ok) {
                    status = notwell;
                    say(stderr, "qxtool: " + name + ": " + c.problem.text());
                }
                if (asjson) {
                    json j;
                    putbytes(j, "file", name);
                    const char* f = formatname(c.format);
                    j["format"] = f ? json(f) : json(nullptr);
                    j["size"] = sized ? json(c.filesize) : json(nullptr);
                    if (catalog)
                        j["header"] = {
                            {"firstfree", c.firstfree}, {"first", c.first}, {"nolines", c.nolines}};
                    else
                        j["header"] = nullptr;
                    j["nodes"] = catalog ? json(c.nodes) : json(nullptr);
                    j["depth"] = catalog ? json(c.depth) : json(nullptr);
                    if (catalog)
                        putbytes(j, "longest_name", c.longest);
                    else
                        j["longest_name"] = nullptr;
                    j["longest_name_length"] = catalog ? json(c.longest.size()) : json(nullptr);
                    j["convertible"] = is10 ? json(ok) : json(nullptr);
                    j["converted_size"] = is10 && ok ? json(c.size12) : json(nullptr);
                    j["problem"] = problemjson(c.problem);
                    put(stdout, (done > 1 ? "," : "") + dumpjson(j));
                    return;
                }
                if (unread)
                    return;
                if (!catalog) {
                    say(stdout, name + ": " + c.problem.text());
                    return;
                }
                say(stdout, i18n::fmt(_("%1: catalog %2, %3 bytes"), name, formatname(c.format),
                                      i18n::grouped(c.filesize)));
                say(stdout, i18n::fmt(_("  header: firstfree %1, first %2, nolines %3"),
                                      c.firstfree, c.first, c.nolines));
                say(stdout, i18n::fmt(_("  nodes: %1"), i18n::grouped(c.nodes)));
                say(stdout, i18n::fmt(_("  depth: %1"), i18n::grouped(c.depth)));
                // A node's name, shown as dump shows it.
                put(stdout, i18n::fmt(_("  longest name: %1 bytes: \"%2\""),
                                      i18n::grouped(c.longest.size()), shown(c.longest)) +
                                "\n");
                if (is10 && ok)
                    say(stdout, i18n::fmt(_("  conversion: would succeed, giving %1 bytes"),
                                          i18n::grouped(c.size12)));
                else if (is10)
                    say(stdout, i18n::fmt(_("  conversion: would fail: %1"), c.problem.text()));
                else
                    say(stdout, i18n::fmt(_("  check: %1"),
                                          ok ? std::string(_("sound")) : c.problem.text()));
            })) {
            status = notwell;
            if (asjson)
                (void)guarded(name, [&] {
                    json j;
                    putbytes(j, "file", name);
                    j["problem"] = {{"reason", lastwhy.empty() ? reserve::nomemory : lastwhy},
                                    {"offset", nullptr}};
                    put(stdout, (done > 1 ? "," : "") + dumpjson(j));
                });
        }
        if (memorygone(entries, done) > 0) {
            status = notwell;
            break;
        }
    }
    if (asjson)
        put(stdout, "]\n");
    return batch::stoppedafter(done, entries.size(), false, status);
}

// ---- dump

// The text form indents a node by two spaces a level down to this depth;
// deeper nodes say their depth instead, so that the text grows with the
// number of nodes and not with the square of the depth.
constexpr uint32_t deepest = 32;

int dump(const std::string& name, bool asjson) {
    convert::tcatalog c;
    std::string line;
    const bool ok = convert::readcatalog(name, convert::strictness::convert, c, [&](const auto& v) {
        line.clear();
        if (asjson) {
            json j;
            j["depth"] = v.depth;
            j["offset"] = v.offset;
            j["level"] = v.level;
            j["size"] = v.size;
            j["attrib"] = v.attrib;
            j["open"] = v.open;
            putbytes(j, "name", v.name);
            j["parent"] = v.parent;
            j["sister"] = v.sister;
            j["brother"] = v.brother;
            j["child"] = v.child;
            if (c.format == catalog::kind::catalog12) {
                j["labelptr"] = v.labelptr;
                j["nameptr"] = v.nameptr;
            }
            line = dumpjson(j);
        } else {
            line.assign(2 * size_t(std::min(v.depth, deepest)), ' ');
            if (v.depth > deepest)
                line += "[depth " + to_string(v.depth) + "] ";
            line += shown(v.name);
            char b[96];
            std::snprintf(b, sizeof b, "  (level %u, size %u, attrib %d, open %d)", v.level, v.size,
                          v.attrib, v.open);
            line += b;
        }
        line += '\n';
        return !batch::interrupted() && put(stdout, line);
    });
    if (!ok) {
        // Stopped by a signal (the tree not all out), or a failed write:
        // said, where at all, by finished().
        if (const int sig = batch::interrupted())
            return batch::bysignal + sig;
        if (!std::ferror(stdout))
            say(stderr, "qxtool: " + name + ": " + c.problem.text());
        return notwell;
    }
    return allwell;
}

// ---- verify

// What a command over many files says of them, and how.
struct tsaying {
    bool quiet = false;   // no words of success, no summary
    bool summary = false; // the totals at the end, on stderr
    bool json = false;    // the results as one JSON object on stdout, and no other text there
};

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// {"files":[...],"summary":{...}} on stdout, written a file at a time, as
// convert --json has it.
class tjsonfiles {
  public:
    explicit tjsonfiles(bool wanted) : on(wanted) {
        if (on)
            put(stdout, "{\"files\":[");
    }
    void add(const json& file) {
        if (on)
            put(stdout, (files++ > 0 ? "," : "") + dumpjson(file));
    }
    // The summary, with whether the work was interrupted and how many of
    // the `total` files it did not come to.
    // `done`: the files done; `begun`: those and the one a signal stopped
    // in hand, if any.
    void end(json summary, size_t done, size_t total, double seconds, size_t begun = 0) {
        if (!on)
            return;
        summary["seconds"] = seconds;
        // Stopped by a signal, with files left as they were.
        summary["interrupted"] = batch::interrupted() != 0 && done < total;
        summary["not_started"] = total - std::max(done, begun);
        put(stdout, "],\"summary\":" + dumpjson(summary) + "}\n");
    }

  private:
    bool on;
    size_t files = 0;
};

int verify(const std::vector<batch::tentry>& entries, bool against, const tsaying& how) {
    const auto start = std::chrono::steady_clock::now();
    tjsonfiles out(how.json);
    size_t done = 0, verified = 0, failed = 0;
    for (const batch::tentry& e : entries) {
        if (batch::interrupted())
            break;
        ++done;
        const std::string& name = e.path;
        json j;
        auto fail = [&](const catalog::terror& p) {
            say(stderr, "qxtool: " + name + ": " + p.text());
            j["result"] = "failed";
            j["problem"] = problemjson(p);
            ++failed;
        };
        auto fails = [&](const std::string& why) { fail({catalog::errkind::io, why}); };
        auto sound = [&](const std::string& what) {
            if (!how.quiet && !how.json)
                say(stdout, name + ": " + what);
            ++verified;
        };
        const auto body = [&] {
            putbytes(j, "file", name);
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
            if (!against) {
                convert::tcatalog c;
                const bool ok =
                    convert::readcatalog(at.dir, at.name, convert::strictness::verify, c);
                if (const char* f = formatname(c.format)) {
                    j["format"] = f;
                    j["nodes"] = c.nodes;
                }
                if (!ok)
                    return fail(c.problem);
                return sound(i18n::fmt(_("sound catalog %1, %2 nodes"), formatname(c.format),
                                       i18n::grouped(c.nodes)));
            }
            const std::string bak = convert::backupof(name);
            putbytes(j, "backup", bak);
            files::result q = files::openread(at.dir, at.name);
            if (!q.ok())
                return fails(i18n::fmt(_("cannot open: %1"), files::errtext(q.err)));
            const files::handle qh(int(q.value));
            files::result b = files::openread(at.dir, convert::bakname(at.name));
            if (!b.ok())
                return fails(
                    i18n::fmt(_("cannot open its backup %1: %2"), bak, files::errtext(b.err)));
            const files::handle bh(int(b.value));
            convert::tdifference d;
            catalog::terror p;
            if (!convert::compare(qh.h, bh.h, d, p))
                return fail({catalog::errkind::refused,
                             i18n::fmt(_("cannot compute the conversion of %1: %2"), bak, p.text()),
                             p.offset});
            if (!d.same)
                return fail({catalog::errkind::refused,
                             i18n::fmt(_("is not the conversion of %1: the first difference is "
                                         "at offset %2 (%3)"),
                                       bak, d.offset, d.what),
                             d.offset});
            sound(i18n::fmt(_("exactly the conversion of %1"), bak));
        };
        if (!guarded(name, body)) {
            ++failed;
            (void)guarded(name, [&] {
                putbytes(j, "file", name);
                j["result"] = "failed";
                j["problem"] = {{"reason", lastwhy.empty() ? reserve::nomemory : lastwhy},
                                {"offset", nullptr}};
            });
        }
        (void)guarded(name, [&] { out.add(j); });
        if (const size_t k = memorygone(entries, done)) {
            failed += k;
            break;
        }
    }
    const int status =
        batch::stoppedafter(done, entries.size(), false, failed > 0 ? notwell : allwell);
    out.end({{"verified", verified}, {"failed", failed}}, done, entries.size(), since(start));
    if (how.summary && !how.quiet && !how.json) {
        put(stderr, i18n::fmt(_("qxtool: verified %1, failed %2 in %3 s"), i18n::grouped(verified),
                              i18n::grouped(failed), batch::seconds(since(start))) +
                        "\n");
    }
    return status;
}

// ---- restore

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
        const char* result = "failed";
        bool stopped = false; // by a signal, before anything was changed
        const auto body = [&] {
            putbytes(j, "file", e.path);
            j["result"] = nullptr; // in its place, for now
            putbytes(j, "backup", convert::backupof(e.path));
            files::handle dir;
            convert::tplace at;
            std::string why;
            if (!e.open(dir, at, why))
                return ui.failed(e.path, {catalog::errkind::io, why});
            // Below a folder, only what was converted is undone.
            files::fileid b;
            if (!e.named && !files::identify(at.dir, convert::bakname(at.name), b).ok()) {
                result = "skipped";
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
                result = "restored";
                if (verbose && !how.json)
                    say(stdout, i18n::fmt(_("%1: restored"), e.path));
                break;
            case convert::outcome::unflushed: // in place, and said
                result = "restored";
                unflushed = true;
                break;
            case convert::outcome::cancelled: // stopped by a signal: both files as they were
                result = "skipped";
                stopped = true;
                ui.problem = {catalog::errkind::refused, _("interrupted")};
                break;
            case convert::outcome::failed:
                break;
            }
        };
        const bool whole = guarded(e.path, body);
        if (!whole)
            result = "failed";
        (void)guarded(e.path, [&] {
            if (!whole) {
                j = json{};
                putbytes(j, "file", e.path);
                j["result"] = nullptr;
                putbytes(j, "backup", convert::backupof(e.path));
                ui.problem = {catalog::errkind::resource,
                              lastwhy.empty() ? reserve::nomemory : lastwhy};
            }
            j["result"] = result;
            j["problem"] = problemjson(ui.problem);
            j["warnings"] = ui.warnings;
            out.add(j);
        });
        restored += result[0] == 'r';
        skipped += result[0] == 's';
        failed += result[0] == 'f';
        done += !stopped;
        inhand = stopped;
        if (stopped)
            break;
        if (const size_t k = memorygone(entries, done)) {
            failed += k;
            break;
        }
    }
    const int status = batch::stoppedafter(done, entries.size(), true,
                                           failed > 0 || unflushed ? notwell : allwell);
    out.end({{"restored", restored}, {"skipped", skipped}, {"failed", failed}}, done,
            entries.size(), since(start), done + (inhand ? 1 : 0));
    if (how.summary && !how.quiet && !how.json) {
        put(stderr, i18n::fmt(_("qxtool: restored %1, skipped %2, failed %3 in %4 s"),
                              i18n::grouped(restored), i18n::grouped(skipped),
                              i18n::grouped(failed), batch::seconds(since(start))) +
                        "\n");
    }
    return status;
}

// The status once the rest of stdout has gone out and stdout is closed.
// Output to a closed pipe ends quietly, with the signal's status: nobody
// is there to read more. Any other failed write (a full disk, a closed
// stdout, an I/O error) is said, and is a failure.
int finished(int status) {
    const int err = text::closeout();
    if (err != 0 && err != EPIPE)
        put(stderr, i18n::fmt(_("qxtool: write error: %1"), std::strerror(err)) + "\n");
    const int sig = batch::interrupted();
    if (err == EPIPE && sig != 0)
        return status >= batch::bysignal ? status : batch::bysignal + sig;
    // A signal that came once the work was done changes nothing: the
    // command said, and gave, what it did.
    return err != 0 ? batch::graver(status, notwell) : status;
}

int run(int argc, char** argv) {
    CLI::App app{_("Converts Quorvantelix catalogs from file format 1.0 to 1.2, looks inside "
                   "catalogs, checks them and undoes conversions."),
                 "qxtool"};
    app.set_help_flag("-h,--help", _("Print this help message and exit"));
    app.formatter(std::make_shared<help::tformatter>()); // the commands' too
    app.set_version_flag("--version", std::string("qxtool ") + QX_VERSION,
                         _("Display program version information and exit"));
    app.require_subcommand(1);
    app.footer(_("Exit status: 0 all well, 3 converted with losses (convert --salvage), 1 a file "
                 "was not (each is named on stderr), 2 wrong usage, 128+N stopped by signal N.\n"
                 "Run 'qxtool COMMAND --help' for the options and an example of each command.\n"));

    auto* conv = app.add_subcommand(
        "convert", _("Convert each 1.0 catalog in place, keeping the old file as NAME.BAK."));
    std::vector<std::string> names;
    std::string output;
    bool replace = false;
    bool verbose = false;
    bool salvage = false;
    bool recursive = false, dryrun = false, convjson = false;
    unsigned jobs = 1;
    conv->add_option("FILE", names, _("1.0 catalog to convert (with -r, a folder)"));
    conv->add_flag("-r,--recursive", recursive,
                   _("convert every 1.0 catalog (*.QX, any case) below each folder named; hidden "
                     "entries and symbolic links are left alone"));
    conv->add_flag("-n,--dry-run", dryrun,
                   _("say for each file what would be done, and change nothing"));
    conv->add_option("-j,--jobs", jobs, _("convert N files at once (1 to 1024; default 1)"))
        ->check(CLI::Range(1u, 1024u).description(""))
        ->type_name("N");
    conv->add_flag("--json", convjson, _("the results and the summary as one JSON object"));
    auto* convverbose =
        conv->add_flag("-v,--verbose", verbose, _("say on stdout which files were converted"));
    bool convquiet = false;
    conv->add_flag("-q,--quiet", convquiet,
                   _("say only what went wrong: no summary, no progress line, no 'would convert'"))
        ->excludes(convverbose);
    conv->add_flag("--replace-backup", replace,
                   _("delete an existing NAME.BAK instead of skipping the file"));
    auto* outopt =
        conv->add_option(
                "-o,--output", output,
                _("write the 1.2 catalog of the one FILE to the new file OUT; FILE is left alone"))
            ->type_name("OUT");
    conv->add_flag("--salvage", salvage,
                   _("convert a damaged catalog as far as its child and sister links lead, "
                     "saying on stderr what was cut; exit status 3 when something was"));
    conv->footer(_("Examples:\n"
                   "  qxtool convert DISKS.QX          DISKS.QX in format 1.2, DISKS.BAK the old\n"
                   "  qxtool convert -o new.qx old.qx  old.qx stays, new.qx is its conversion\n"
                   "  qxtool convert --salvage BROKEN.QX\n"
                   "  qxtool convert -n -r ~/catalogs  what a conversion of the folder would do\n"
                   "  qxtool convert -r -j 4 ~/catalogs\n"));

    auto* inf = app.add_subcommand(
        "info", _("Say what each file is: format, header, size, nodes, depth, longest name, and "
                  "whether a 1.0 catalog would convert."));
    std::vector<std::string> infonames;
    bool infojson = false;
    bool inforec = false;
    inf->add_option("FILE", infonames, _("file to look at (with -r, a folder)"));
    inf->add_flag("-r,--recursive", inforec, _("every *.QX file below each folder named"));
    inf->add_flag("--json", infojson, _("one JSON array, an object for each file"));
    inf->footer(_("Example:\n  qxtool info --json *.QX\n"));

    auto* dmp = app.add_subcommand(
        "dump", _("Print the tree of a 1.0 or 1.2 catalog, a node a line in visiting order."));
    std::string dumpname;
    bool dumpjson = false;
    dmp->add_option("FILE", dumpname, _("catalog to print"));
    dmp->add_flag("--json", dumpjson, _("JSON Lines: an object for each node, with every field"));
    dmp->footer(_("Example:\n  qxtool dump DISKS.QX | less\n"));

    auto* ver = app.add_subcommand(
        "verify", _("Check the structure of 1.0 and 1.2 catalogs; with --against-backup, that "
                    "NAME.QX is exactly the conversion of NAME.BAK."));
    std::vector<std::string> vernames;
    bool against = false;
    bool verrec = false;
    ver->add_option("FILE", vernames, _("catalog to check (with -r, a folder)"));
    ver->add_flag("-r,--recursive", verrec, _("every *.QX file below each folder named"));
    ver->add_flag("--against-backup", against,
                  _("compare each FILE byte for byte with the conversion of its NAME.BAK"));
    bool verquiet = false;
    ver->add_flag("-q,--quiet", verquiet,
                  _("say only what went wrong: no line for a sound file, no summary"));
    bool verjson = false;
    ver->add_flag("--json", verjson, _("the results and a summary as one JSON object"));
    ver->footer(
        _("Examples:\n  qxtool verify DISKS.QX\n  qxtool verify --against-backup DISKS.QX\n"));

    auto* res = app.add_subcommand(
        "restore", _("Undo a conversion: NAME.BAK becomes NAME.QX again, and the 1.2 catalog "
                     "is deleted."));
    std::vector<std::string> resnames;
    bool force = false;
    bool resverbose = false;
    bool resrec = false;
    res->add_option("FILE", resnames, _("converted catalog (NAME.QX; with -r, a folder)"));
    res->add_flag("-r,--recursive", resrec,
                  _("every *.QX file below each folder named that has its NAME.BAK"));
    res->add_flag("--force", force,
                  _("restore even when NAME.QX was changed after the conversion (the changes "
                    "are lost)"));
    auto* resverb =
        res->add_flag("-v,--verbose", resverbose, _("say on stdout which files were restored"));
    bool resquiet = false;
    res->add_flag("-q,--quiet", resquiet, _("say only what went wrong: no summary"))
        ->excludes(resverb);
    bool resjson = false;
    res->add_flag("--json", resjson, _("the results and a summary as one JSON object"));
    res->footer(_("Example:\n  qxtool restore DISKS.QX  DISKS.BAK is DISKS.QX again\n"));

    app.allow_extras();
    for (CLI::App* sub : {conv, inf, dmp, ver, res}) {
        sub->allow_extras();
        sub->group(_("Commands"));
    }

    // A "--" after the command ends its options wherever it stands: what
    // follows are names of files, whatever they look like. (The parser
    // itself would end them there only while the command still lacks its
    // FILE.) Each command's FILE is checked for below, once these are in.
    std::vector<std::string> args(argv + 1, argv + argc), operands;
    size_t command = 0;
    while (command < args.size() && args[command].size() > 1 && args[command][0] == '-' &&
           args[command] != "--")
        ++command;
    if (command < args.size() && args[command] != "--") {
        const auto end = std::find(args.begin() + long(command) + 1, args.end(), "--");
        if (end != args.end()) {
            operands.assign(end + 1, args.end());
            args.erase(end, args.end());
        }
    }
    std::reverse(args.begin(), args.end()); // as the parser takes them

    // Help and the version go out through put(), as all output does: a
    // failed write is seen and said.
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        put(stdout, app.help());
        return allwell;
    } catch (const CLI::CallForAllHelp&) {
        put(stdout, app.help("", CLI::AppFormatMode::All));
        return allwell;
    } catch (const CLI::CallForVersion& e) {
        put(stdout, std::string(e.what()) + "\n");
        return allwell;
    } catch (const CLI::ParseError& e) {
        for (const std::string& a : app.remaining())
            if (!a.empty() && a[0] != '-' && app.get_subcommands().empty())
                return usage(i18n::fmt(_("unknown command '%1'"), a));
        if (int rc = extras(app.remaining()))
            return rc;
        return usage(e.what());
    }
    if (int rc = extras(app.remaining()))
        return rc;
    for (CLI::App* sub : {conv, inf, dmp, ver, res})
        if (int rc = extras(sub->remaining()))
            return rc;
    for (auto [sub, list] :
         {std::pair{conv, &names}, {inf, &infonames}, {ver, &vernames}, {res, &resnames}})
        if (sub->parsed())
            list->insert(list->end(), operands.begin(), operands.end());
    if (dmp->parsed() && !operands.empty()) {
        if (!dumpname.empty() || operands.size() > 1)
            return usage(i18n::fmt(_("unexpected argument '%1'"), operands.back()));
        dumpname = operands[0];
    }
    if ((conv->parsed() && names.empty()) || (inf->parsed() && infonames.empty()) ||
        (dmp->parsed() && dumpname.empty()) || (ver->parsed() && vernames.empty()) ||
        (res->parsed() && resnames.empty()))
        return usage(_("FILE is required"));

    auto problem = [](const std::string& name, const std::string& why) {
        say(stderr, "qxtool: " + name + ": " + why);
    };
    if (outopt->count() > 0 && output.empty())
        return usage(_("--output needs the name of a file"));
    if (outopt->count() > 0 && (names.size() != 1 || recursive))
        return usage(_("--output takes exactly one FILE"));
    // From here on a signal stops the work between files (and a conversion
    // in hand).
    batch::catchinterrupts();
    std::vector<batch::tentry> entries;
    bool found = true;
    try {
        if (inf->parsed())
            found = batch::collect(infonames, inforec, entries, problem);
        else if (dmp->parsed())
            entries.push_back({dumpname, true, nullptr});
        else if (ver->parsed())
            found = batch::collect(vernames, verrec, entries, problem);
        else if (res->parsed())
            found = batch::collect(resnames, resrec, entries, problem);
        else
            found = batch::collect(names, recursive, entries, problem);
        // Stopped while the names were gathered: nothing was begun, and the
        // files named after are not even known.
        if (const int sig = batch::interrupted())
            return batch::bysignal + sig;
        auto worst = [&](int rc) { return batch::graver(rc, found ? allwell : notwell); };
        if (inf->parsed())
            return worst(info(entries, infojson));
        if (dmp->parsed())
            return dump(dumpname, dumpjson);
        if (ver->parsed())
            return worst(
                verify(entries, against, {verquiet, verrec || entries.size() > 1, verjson}));
        if (res->parsed())
            return worst(restore(entries, force, resverbose,
                                 {resquiet, resrec || entries.size() > 1, resjson}));

        batch::toptions opt;
        opt.dryrun = dryrun;
        opt.replacebackup = replace;
        opt.salvage = salvage;
        opt.verbose = verbose;
        opt.quiet = convquiet;
        opt.json = convjson;
        opt.jobs = jobs;
        opt.output = output;
        opt.summary = !convquiet && (recursive || entries.size() > 1 || dryrun);
        return worst(batch::convert(entries, opt));
    } catch (...) {
        // Each command ends a file that fails so by itself; this is what
        // is left (no memory to gather the names, say).
        saythrown("");
        return notwell;
    }
}

// Whether the command asks for JSON (--json among the options, before a
// "--"): what programs read, whose reasons and warnings stay English as
// its keys and results do, and so do the lines on stderr beside it.
bool forprograms(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    terminal::holdstandardstreams();
    // The messages in the user's language (and its characters for the
    // system's own, strerror's); the C library's numbers stay as they are.
    std::setlocale(LC_CTYPE, "");
#ifdef LC_MESSAGES
    if (!forprograms(argc, argv))
        std::setlocale(LC_MESSAGES, "");
#endif
    // Counts for people are grouped as the locale groups them
    // (i18n::grouped); beside JSON they are plain digits, as the texts
    // there are English.
    if (forprograms(argc, argv))
        i18n::plaindigits();
    i18n::setup(argc > 0 ? argv[0] : nullptr);
    terminal::showutf8();
    // A full file must come back as an error, not end the program; so must
    // a closed pipe.
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    batch::catchpipes();
    reserve::setup();
    int status;
    try {
        status = run(argc, argv);
    } catch (...) {
        saythrown(""); // no memory even to read the command line, say
        status = notwell;
    }
    return finished(status);
}
