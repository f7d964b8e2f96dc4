// qxtool info: what each file is, as text or as a JSON array.
#include "cli/commands/command.h"
#include "cli/commands/common.h"
#include "cli/reserve.h"
#include "cli/text.h"
#include "convert/check.h"
#include "convert/job.h"
#include "convert/sha256.h"
#include "platform/files.h"
#include "platform/text/i18n.h"

#include <cerrno>
#include <optional>

namespace commands {

namespace {

using text::put;
using text::say;

// What info found out about one file.
struct tlook {
    // Filled by readcatalog(), or holding nothing but a problem where the file could not be
    // opened.
    convert::tcatalog c;
    bool ok = false;    // read whole: a sound catalog (a 1.0 one that would convert)
    bool sized = false; // the file's length is known: it was opened, and is a file
    std::optional<convert::tdigest> digest; // of every byte of the file read
    // True for a damaged catalog too, as long as its format was recognised; whether it is sound is
    // for ok to say.
    bool catalog() const {
        return c.format == catalog::kind::catalog10 || c.format == catalog::kind::catalog12;
    }
};

// The steps form a chain: the first to fail leaves its reason in c.problem, while ok, sized and
// digest keep their defaults. A file that opens but is damaged can still have its length and
// digest.
tlook look(const batch::tentry& e, bool checksum) {
    tlook l;
    convert::tcatalog& c = l.c;
    files::handle dir;
    convert::tplace at;
    std::string why;
    if (!e.open(dir, at, why)) {
        // The kind io matters later: saylook() keeps silent for it, so the reason appears on
        // stderr only, from info().
        c.problem = {catalog::errkind::io, why};
    } else if (const files::result r = files::openread(at.dir, at.name); !r.ok()) {
        // ELOOP is the system's answer when a link is not to be followed. It is made a refusal and
        // not an io error, so saylook() names the link on stdout as well.
        c.problem = r.err == ELOOP
                        ? catalog::terror(catalog::errkind::refused, _("is a symbolic link"))
                        : catalog::terror(catalog::errkind::io,
                                          i18n::fmt(_("cannot open: %1"), files::errtext(r.err)));
    } else {
        const files::handle f(int(r.value));
        files::fileid id;
        // Something that opens but is no regular file, such as a device, has no length to report:
        // its size in JSON is null and it gets no checksum.
        l.sized = files::identify(f.h, id).ok() && id.regular;
        l.ok = convert::readcatalog(f.h, convert::strictness::convert, c);
        // This does not depend on l.ok, so a damaged file gets its checksum as well. The stop flag
        // lets a signal end a long read; digest then stays empty and becomes null in the JSON.
        if (checksum && l.sized)
            if (const catalog::expected<convert::tdigest> d =
                    convert::sha256of(f.h, &batch::stopflag()))
                l.digest = *d;
    }
    return l;
}

// Each key is written whatever the file is, with null for what is unknown or does not apply, so a
// reader can count on the same shape. The exception is sha256, left out altogether when no
// checksum was asked for.
json lookjson(const std::string& name, const tlook& l, bool checksum) {
    const convert::tcatalog& c = l.c;
    const bool catalog = l.catalog();
    const bool is10 = c.format == catalog::kind::catalog10;
    json j;
    text::putbytes(j, "file", name);
    // formatname() can give a null pointer, from which no JSON string can be made; that case is
    // turned into a JSON null by hand.
    const char* f = formatname(c.format);
    j["format"] = f ? json(f) : json(nullptr);
    // This goes by sized and not by catalog: a regular file that is no catalog still has a size.
    j["size"] = l.sized ? json(c.filesize) : json(nullptr);
    if (catalog)
        j["header"] = {{"firstfree", c.firstfree}, {"first", c.first}, {"nolines", c.nolines}};
    else
        j["header"] = nullptr;
    j["nodes"] = catalog ? json(c.nodes) : json(nullptr);
    j["depth"] = catalog ? json(c.depth) : json(nullptr);
    if (catalog)
        text::putbytes(j, "longest_name", c.longest);
    else
        j["longest_name"] = nullptr;
    j["longest_name_length"] = catalog ? json(c.longest.size()) : json(nullptr);
    // Three answers: true or false for a 1.0 catalog, null for everything else. For a 1.2 catalog
    // ok means only that it is sound, so it must not show up here as convertible.
    j["convertible"] = is10 ? json(l.ok) : json(nullptr);
    j["converted_size"] = is10 && l.ok ? json(c.size12) : json(nullptr);
    j["problem"] = problemjson(c.problem);
    if (checksum)
        j["sha256"] = l.digest ? json(convert::hexof(*l.digest)) : json(nullptr);
    return j;
}

// The text form has three lengths: nothing for a file that could not be read, one line with the
// reason for what is no catalog, and the full account for a catalog, damaged or not.
void saylook(const std::string& name, const tlook& l) {
    const convert::tcatalog& c = l.c;
    const bool is10 = c.format == catalog::kind::catalog10;
    // A file that could not be read is said on stderr alone.
    if (!l.catalog() && c.problem.kind == catalog::errkind::io)
        return;
    if (!l.catalog()) {
        say(stdout, name + ": " + c.problem.text());
        return;
    }
    // formatname() cannot be null here, as both returns above have dealt with whatever is neither
    // 1.0 nor 1.2.
    say(stdout, i18n::fmt(_("%1: catalog %2, %3 bytes"), name, formatname(c.format),
                          i18n::grouped(c.filesize)));
    say(stdout, i18n::fmt(_("  header: firstfree %1, first %2, nolines %3"), c.firstfree, c.first,
                          c.nolines));
    say(stdout, i18n::fmt(_("  nodes: %1"), i18n::grouped(c.nodes)));
    say(stdout, i18n::fmt(_("  depth: %1"), i18n::grouped(c.depth)));
    // A node's name, shown as dump shows it.
    put(stdout, i18n::fmt(_("  longest name: %1 bytes: \"%2\""), i18n::grouped(c.longest.size()),
                          text::safe(c.longest)) +
                    "\n");
    // The same flag is worded by format: for 1.0 it tells whether a conversion would succeed, for
    // 1.2 whether the check found the catalog sound.
    if (is10 && l.ok)
        say(stdout,
            i18n::fmt(_("  conversion: would succeed, giving %1 bytes"), i18n::grouped(c.size12)));
    else if (is10)
        say(stdout, i18n::fmt(_("  conversion: would fail: %1"), c.problem.text()));
    else
        say(stdout, i18n::fmt(_("  check: %1"), l.ok ? std::string(_("sound")) : c.problem.text()));
}

// Looks at the files one after another. The status only ever moves from allwell to notwell, so one
// bad file marks the whole run while the others are still looked at.
int info(const std::vector<batch::tentry>& entries, bool asjson, bool checksum) {
    int status = batch::allwell;
    size_t done = 0;
    // The array goes out an object at a time, as each file is done.
    if (asjson)
        put(stdout, "[");
    for (const batch::tentry& e : entries) {
        // Asked before done is raised, so a file that a signal kept from being begun is not
        // counted.
        if (batch::interrupted())
            break;
        ++done;
        const std::string& name = e.path;
        // The comma goes out in front of an object and not behind it, so the array stays valid
        // wherever the loop ends: three files stopped after two give [A,B].
        const char* comma = done > 1 ? "," : "";
        if (!guarded(name, [&] {
                // The text form never shows a checksum, so the second read of the file is spared
                // there.
                const tlook l = look(e, asjson && checksum);
                // What info found out goes to stdout, and where that is a
                // failure too (unread, no catalog, damaged, would not
                // convert), stderr names it as well.
                if (!l.ok) {
                    status = batch::notwell;
                    say(stderr, "qxtool: " + name + ": " + l.c.problem.text());
                }
                if (asjson)
                    put(stdout, comma + dumpjson(lookjson(name, l, checksum)));
                else
                    saylook(name, l);
            })) {
            // An exception ended the look at this file. In JSON the file still gets an object,
            // with only its name and the problem. It can take the same comma, because the text
            // above is built in full before put() is called.
            status = batch::notwell;
            if (asjson)
                (void)guarded(name, [&] {
                    json j;
                    text::putbytes(j, "file", name);
                    // lastwhy() is empty when there was no memory even for the words; the fixed
                    // text stands in then.
                    j["problem"] = {{"reason", lastwhy().empty() ? reserve::nomemory : lastwhy()},
                                    {"offset", nullptr}};
                    put(stdout, comma + dumpjson(j));
                });
        }
        // The files after this one have been said as not done by the call itself, so all that is
        // left is to stop.
        if (memorygone(entries, done) > 0) {
            status = batch::notwell;
            break;
        }
    }
    // Outside the loop, so that the array is closed after an early end too.
    if (asjson)
        put(stdout, "]\n");
    return batch::stoppedafter(done, entries.size(), false, status);
}

class tinfo : public tcommand {
  public:
    CLI::App* add(CLI::App& app) override {
        auto* inf = app.add_subcommand(
            "info", _("Say what each file is: format, header, size, nodes, depth, longest name, "
                      "and whether a 1.0 catalog would convert."));
        inf->add_option("FILE", names, _("file to look at (with -r, a folder)"));
        inf->add_flag("-r,--recursive", recursive, _("every *.QX file below each folder named"));
        inf->add_flag("--json", asjson,
                      _("one JSON array, an object for each file, with its SHA-256"));
        inf->add_flag("--no-checksum", nochecksum,
                      _("with --json, leave out each file's SHA-256 (faster)"));
        inf->footer(_("Example:\n  qxtool info --json *.QX\n"));
        return inf;
    }

    int run(const std::vector<batch::tentry>& entries) override {
        return info(entries, asjson, !nochecksum);
    }

  private:
    bool asjson = false;
    bool nochecksum = false;
};

} // namespace

std::unique_ptr<tcommand> infocommand() {
    return std::make_unique<tinfo>();
}

} // namespace commands
