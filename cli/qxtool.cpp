// qxtool: converts Quorvantelix 1.0 catalogs to 1.2 from the command line,
// looks inside catalogs of both formats, checks them, and undoes a
// conversion.
#include "cli/batch.h"
#include "cli/text.h"
#include "convert/check.h"
#include "convert/job.h"
#include "platform/files.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#ifndef QX_VERSION
#define QX_VERSION "0"
#endif

namespace {

using json = nlohmann::ordered_json;
using std::to_string;
using text::put;
using text::putbytes;
using text::say;
using text::shown;

// Exit statuses.
constexpr int allwell = 0, notwell = 1, badusage = 2, withlosses = 3;

class tcliui : public convert::tjobui {
  public:
    bool replace = false;
    bool replacebackup(const std::string&) override { return replace; }
    void failed(const std::string& name, const catalog::terror& err) override {
        say(stderr, "qxtool: " + name + ": " + err.text());
    }
    void warning(const std::string& name, const std::string& text) override {
        say(stderr, "qxtool: " + name + ": warning: " + text);
    }
};

int usage(const std::string& what) {
    say(stderr, "qxtool: " + what);
    put(stderr, "Try 'qxtool --help' for more information.\n");
    return badusage;
}

// Arguments the parser did not take: an unknown option, or one too many
// (the parser keeps the "--" that ends the options among them).
int extras(const std::vector<std::string>& rest) {
    for (const std::string& a : rest)
        if (a.size() > 1 && a[0] == '-' && a != "--")
            return usage("unknown option '" + a +
                         "' (put -- before names of files that begin with -)");
    for (const std::string& a : rest)
        if (a != "--")
            return usage("unexpected argument '" + a + "'");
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

// ---- info

int info(const std::vector<batch::tentry>& entries, bool asjson) {
    int status = allwell;
    json all = json::array();
    for (const batch::tentry& e : entries) {
        if (batch::interrupted())
            break;
        const std::string& name = e.path;
        convert::tcatalog c;
        files::handle dir;
        convert::tplace at;
        std::string why;
        bool ok = e.open(dir, at, why);
        if (ok)
            ok = convert::readcatalog(at.dir, at.name, convert::strictness::convert, c);
        else
            c.problem = {catalog::errkind::io, why};
        const bool catalog =
            c.format == catalog::kind::catalog10 || c.format == catalog::kind::catalog12;
        const bool is10 = c.format == catalog::kind::catalog10;
        if (!ok)
            status = notwell;
        if (asjson) {
            json j;
            putbytes(j, "file", name);
            const char* f = formatname(c.format);
            j["format"] = f ? json(f) : json(nullptr);
            j["size"] = c.filesize;
            if (catalog)
                j["header"] = {
                    {"firstfree", c.firstfree}, {"first", c.first}, {"nolines", c.nolines}};
            else
                j["header"] = nullptr;
            j["nodes"] = c.nodes;
            j["depth"] = c.depth;
            putbytes(j, "longest_name", c.longest);
            j["longest_name_length"] = c.longest.size();
            j["convertible"] = is10 ? json(ok) : json(nullptr);
            j["converted_size"] = is10 && ok ? json(c.size12) : json(nullptr);
            j["problem"] = problemjson(c.problem);
            all.push_back(std::move(j));
            continue;
        }
        if (!catalog) {
            say(stdout, name + ": " + c.problem.text());
            continue;
        }
        say(stdout,
            name + ": catalog " + formatname(c.format) + ", " + to_string(c.filesize) + " bytes");
        say(stdout, "  header: firstfree " + to_string(c.firstfree) + ", first " +
                        to_string(c.first) + ", nolines " + to_string(c.nolines));
        say(stdout, "  nodes: " + to_string(c.nodes));
        say(stdout, "  depth: " + to_string(c.depth));
        // A node's name, shown as dump shows it.
        put(stdout, "  longest name: " + to_string(c.longest.size()) + " bytes: \"" +
                        shown(c.longest) + "\"\n");
        if (is10 && ok)
            say(stdout, "  conversion: would succeed, giving " + to_string(c.size12) + " bytes");
        else if (is10)
            say(stdout, "  conversion: would fail: " + c.problem.text());
        else
            say(stdout, "  check: " + (ok ? std::string("sound") : c.problem.text()));
    }
    if (asjson)
        put(stdout, dumpjson(all) + "\n");
    return status;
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
        // Stopped by a signal or a failed write: said, where at all, by
        // finished().
        if (!batch::interrupted() && !std::ferror(stdout))
            say(stderr, "qxtool: " + name + ": " + c.problem.text());
        return notwell;
    }
    return allwell;
}

// ---- verify

int verify(const std::vector<batch::tentry>& entries, bool against) {
    int status = allwell;
    for (const batch::tentry& e : entries) {
        if (batch::interrupted())
            break;
        const std::string& name = e.path;
        files::handle dir;
        convert::tplace at;
        std::string why;
        if (!e.open(dir, at, why)) {
            say(stderr, "qxtool: " + name + ": " + why);
            status = notwell;
            continue;
        }
        if (!against) {
            convert::tcatalog c;
            if (convert::readcatalog(at.dir, at.name, convert::strictness::verify, c)) {
                say(stdout, name + ": sound catalog " + formatname(c.format) + ", " +
                                to_string(c.nodes) + " nodes");
            } else {
                say(stderr, "qxtool: " + name + ": " + c.problem.text());
                status = notwell;
            }
            continue;
        }
        const std::string bak = convert::backupof(name);
        auto fail = [&](const std::string& reason) {
            say(stderr, "qxtool: " + name + ": " + reason);
            status = notwell;
        };
        files::result q = files::openread(at.dir, at.name);
        if (!q.ok()) {
            fail("cannot open: " + files::errtext(q.err));
            continue;
        }
        const files::handle qh(int(q.value));
        files::result b = files::openread(at.dir, convert::bakname(at.name));
        if (!b.ok()) {
            fail("cannot open its backup " + bak + ": " + files::errtext(b.err));
            continue;
        }
        const files::handle bh(int(b.value));
        convert::tdifference d;
        catalog::terror p;
        if (!convert::compare(qh.h, bh.h, d, p))
            fail("cannot compute the conversion of " + bak + ": " + p.text());
        else if (!d.same)
            fail("is not the conversion of " + bak + ": the first difference is at offset " +
                 std::to_string(d.offset) + " (" + d.what + ")");
        else
            say(stdout, name + ": exactly the conversion of " + bak);
    }
    return status;
}

// The status once the rest of stdout has gone out. An output that ended
// with a signal (a closed pipe, a hangup) gives the signal's status
// quietly: nobody is there to read more. Any other failed write is said.
int finished(int status) {
    const bool written = text::flush(stdout);
    if (const int sig = batch::interrupted())
        return status >= 128 ? status : 128 + sig;
    if (!written) {
        put(stderr, "qxtool: cannot write the output\n");
        return status == allwell || status == withlosses ? notwell : status;
    }
    return status;
}

int run(int argc, char** argv) {
    CLI::App app{"Converts Quorvantelix catalogs from file format 1.0 to 1.2, looks inside "
                 "catalogs, checks them and undoes conversions.",
                 "qxtool"};
    app.set_version_flag("--version", std::string("qxtool ") + QX_VERSION);
    app.require_subcommand(1);
    app.footer("Exit status: 0 all well, 1 a file was not (each is named on stderr), 2 wrong "
               "usage, 3 converted with losses (convert --salvage).\n"
               "Run 'qxtool COMMAND --help' for the options and an example of each command.\n");

    auto* conv = app.add_subcommand(
        "convert", "Convert each 1.0 catalog in place, keeping the old file as NAME.BAK.");
    std::vector<std::string> names;
    std::string output;
    bool replace = false;
    bool verbose = false;
    bool salvage = false;
    bool recursive = false, dryrun = false, convjson = false;
    unsigned jobs = 1;
    conv->add_option("FILE", names, "1.0 catalog to convert (with -r, a folder)")->required();
    conv->add_flag("-r,--recursive", recursive,
                   "convert every 1.0 catalog (*.QX, any case) below each folder named; hidden "
                   "entries and symbolic links are left alone");
    conv->add_flag("-n,--dry-run", dryrun,
                   "say for each file what would be done, and change nothing");
    conv->add_option("-j,--jobs", jobs, "convert N files at once (default 1)")
        ->check(CLI::Range(1u, 1024u))
        ->type_name("N");
    conv->add_flag("--json", convjson, "the results and the summary as one JSON object");
    conv->add_flag("-v,--verbose", verbose, "say on stdout which files were converted");
    conv->add_flag("--replace-backup", replace,
                   "delete an existing NAME.BAK instead of skipping the file");
    auto* outopt = conv->add_option(
        "-o,--output", output,
        "write the 1.2 catalog of the one FILE to this new file; FILE is left alone");
    conv->add_flag("--salvage", salvage,
                   "convert a damaged catalog as far as its child and sister links lead, "
                   "saying on stderr what was cut; exit status 3 when something was");
    conv->footer("Examples:\n"
                 "  qxtool convert DISKS.QX         DISKS.QX in format 1.2, DISKS.BAK the old\n"
                 "  qxtool convert -o new.qx old.qx old.qx stays, new.qx is its conversion\n"
                 "  qxtool convert --salvage BROKEN.QX\n"
                 "  qxtool convert -n -r ~/catalogs  what a conversion of the folder would do\n"
                 "  qxtool convert -r -j 4 ~/catalogs\n");

    auto* inf = app.add_subcommand(
        "info", "Say what each file is: format, header, size, nodes, depth, longest name, and "
                "whether a 1.0 catalog would convert.");
    std::vector<std::string> infonames;
    bool infojson = false;
    bool inforec = false;
    inf->add_option("FILE", infonames, "file to look at (with -r, a folder)")->required();
    inf->add_flag("-r,--recursive", inforec, "every *.QX file below each folder named");
    inf->add_flag("--json", infojson, "one JSON array, an object for each file");
    inf->footer("Example:\n  qxtool info --json *.QX\n");

    auto* dmp = app.add_subcommand(
        "dump", "Print the tree of a 1.0 or 1.2 catalog, a node a line in visiting order.");
    std::string dumpname;
    bool dumpjson = false;
    dmp->add_option("FILE", dumpname, "catalog to print")->required();
    dmp->add_flag("--json", dumpjson, "JSON Lines: an object for each node, with every field");
    dmp->footer("Example:\n  qxtool dump DISKS.QX | less\n");

    auto* ver = app.add_subcommand(
        "verify", "Check the structure of 1.0 and 1.2 catalogs; with --against-backup, that "
                  "NAME.QX is exactly the conversion of NAME.BAK.");
    std::vector<std::string> vernames;
    bool against = false;
    bool verrec = false;
    ver->add_option("FILE", vernames, "catalog to check (with -r, a folder)")->required();
    ver->add_flag("-r,--recursive", verrec, "every *.QX file below each folder named");
    ver->add_flag("--against-backup", against,
                  "compare each FILE byte for byte with the conversion of its NAME.BAK");
    ver->footer("Examples:\n  qxtool verify DISKS.QX\n  qxtool verify --against-backup DISKS.QX\n");

    auto* res = app.add_subcommand(
        "restore", "Undo a conversion: NAME.BAK becomes NAME.QX again, and the 1.2 catalog "
                   "is deleted.");
    std::vector<std::string> resnames;
    bool force = false;
    bool resverbose = false;
    bool resrec = false;
    res->add_option("FILE", resnames, "converted catalog (NAME.QX; with -r, a folder)")->required();
    res->add_flag("-r,--recursive", resrec,
                  "every *.QX file below each folder named that has its NAME.BAK");
    res->add_flag("--force", force,
                  "restore even when NAME.QX was changed after the conversion (the changes "
                  "are lost)");
    res->add_flag("-v,--verbose", resverbose, "say on stdout which files were restored");
    res->footer("Example:\n  qxtool restore DISKS.QX        DISKS.BAK is DISKS.QX again\n");

    app.allow_extras();
    for (CLI::App* sub : {conv, inf, dmp, ver, res})
        sub->allow_extras();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        for (const std::string& a : app.remaining())
            if (!a.empty() && a[0] != '-' && app.get_subcommands().empty())
                return usage("unknown command '" + a + "'");
        if (int rc = extras(app.remaining()))
            return rc;
        return usage(e.what());
    }
    if (int rc = extras(app.remaining()))
        return rc;
    for (CLI::App* sub : {conv, inf, dmp, ver, res})
        if (int rc = extras(sub->remaining()))
            return rc;

    auto problem = [](const std::string& name, const std::string& why) {
        say(stderr, "qxtool: " + name + ": " + why);
    };
    std::vector<batch::tentry> entries;
    bool found = true;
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
    batch::catchinterrupts();
    const int foundstatus = found ? allwell : notwell;
    auto worst = [&](int rc) {
        return rc == allwell || rc == withlosses ? std::max(rc, foundstatus) : rc;
    };

    try {
        if (inf->parsed())
            return worst(info(entries, infojson));
        if (dmp->parsed())
            return dump(dumpname, dumpjson);
        if (ver->parsed())
            return worst(verify(entries, against));
        if (res->parsed()) {
            tcliui ui;
            int status = allwell;
            for (const batch::tentry& e : entries) {
                if (batch::interrupted())
                    return 128 + batch::interrupted();
                files::handle dir;
                convert::tplace at;
                std::string why;
                if (!e.open(dir, at, why)) {
                    say(stderr, "qxtool: " + e.path + ": " + why);
                    status = notwell;
                    continue;
                }
                // Below a folder, only what was converted is undone.
                files::fileid b;
                if (!e.named && !files::identify(at.dir, convert::bakname(at.name), b).ok())
                    continue;
                const convert::outcome o = convert::restore(at, force, ui);
                if (o != convert::outcome::converted)
                    status = notwell;
                else if (resverbose)
                    say(stdout, e.path + ": restored");
            }
            return worst(status);
        }
    } catch (const std::exception&) {
        put(stderr, "qxtool: not enough memory\n");
        return notwell;
    }

    if (outopt->count() > 0 && output.empty())
        return usage("--output needs the name of a file");
    if (outopt->count() > 0 && (names.size() != 1 || recursive))
        return usage("--output takes exactly one FILE");

    batch::toptions opt;
    opt.dryrun = dryrun;
    opt.replacebackup = replace;
    opt.salvage = salvage;
    opt.verbose = verbose;
    opt.json = convjson;
    opt.jobs = jobs;
    opt.output = output;
    opt.summary = recursive || entries.size() > 1 || dryrun;
    return worst(batch::convert(entries, opt));
}

} // namespace

int main(int argc, char** argv) {
    // A full file must come back as an error, not end the program; so must
    // a closed pipe.
    std::signal(SIGXFSZ, SIG_IGN);
    batch::catchpipes();
    return finished(run(argc, argv));
}
