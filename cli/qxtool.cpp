// qxtool: converts Quorvantelix 1.0 catalogs to 1.2 from the command line,
// looks inside catalogs of both formats, checks them, and undoes a
// conversion. Here the command line is parsed and handed to its command,
// each of which is a file of cli/commands/.
#include "cli/batch.h"
#include "cli/commands/command.h"
#include "cli/commands/common.h"
#include "cli/help.h"
#include "cli/reserve.h"
#include "cli/text.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/text/i18n.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef QX_VERSION
#define QX_VERSION "0"
#endif

namespace {

using batch::allwell;
using batch::badusage;
using batch::notwell;
using commands::saythrown;
using text::put;
using text::say;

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

// The parser with qxtool's options, its help and every command's.
void declare(CLI::App& app, const std::vector<std::unique_ptr<commands::tcommand>>& all,
             std::vector<CLI::App*>& subs) {
    app.set_help_flag("-h,--help", _("Print this help message and exit"));
    app.formatter(std::make_shared<help::tformatter>()); // the commands' too
    app.set_version_flag("--version", std::string("qxtool ") + QX_VERSION,
                         _("Display program version information and exit"));
    app.require_subcommand(1);
    app.footer(_("Exit status: 0 all well, 3 converted with losses (convert --salvage), 1 a file "
                 "was not (each is named on stderr), 2 wrong usage, 128+N stopped by signal N.\n"
                 "Run 'qxtool COMMAND --help' for the options and an example of each command.\n"));
    for (const auto& c : all)
        subs.push_back(c->add(app));
    app.allow_extras();
    for (CLI::App* sub : subs) {
        sub->allow_extras();
        sub->group(_("Commands"));
    }
}

// A "--" after the command ends its options wherever it stands: what
// follows are names of files, whatever they look like. (The parser
// itself would end them there only while the command still lacks its
// FILE.) They are taken out of `args` into the list returned; each
// command's FILE is checked for once these are in.
std::vector<std::string> operandsafter(std::vector<std::string>& args) {
    std::vector<std::string> operands;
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
    return operands;
}

// Parses `args`: -1 when a command is to run, else the status to end with
// (help, the version, wrong usage), all said. Help and the version go out
// through put(), as all output does: a failed write is seen and said.
int parse(CLI::App& app, const std::vector<CLI::App*>& subs, std::vector<std::string> args) {
    std::reverse(args.begin(), args.end()); // as the parser takes them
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
    for (CLI::App* sub : subs)
        if (int rc = extras(sub->remaining()))
            return rc;
    return -1;
}

// Runs the command given, with the names after a "--".
int start(commands::tcommand& command, const std::vector<std::string>& operands) {
    if (std::string why = command.take(operands); !why.empty())
        return usage(why);
    if (std::string why = command.misuse(); !why.empty())
        return usage(why);
    auto problem = [](const std::string& name, const std::string& why) {
        say(stderr, "qxtool: " + name + ": " + why);
    };
    // From here on a signal stops the work between files (and a conversion
    // in hand).
    batch::catchinterrupts();
    std::vector<batch::tentry> entries;
    try {
        const bool found = command.collect(entries, problem);
        // Stopped while the names were gathered: nothing was begun, and the
        // files named after are not even known.
        if (const int sig = batch::interrupted())
            return batch::bysignal + sig;
        return batch::graver(command.run(entries), found ? allwell : notwell);
    } catch (...) {
        // Each command ends a file that fails so by itself; this is what
        // is left (no memory to gather the names, say).
        saythrown("");
        return notwell;
    }
}

int run(int argc, char** argv) {
    CLI::App app{_("Converts Quorvantelix catalogs from file format 1.0 to 1.2, looks inside "
                   "catalogs, checks them and undoes conversions."),
                 "qxtool"};
    const auto all = commands::all();
    std::vector<CLI::App*> subs;
    declare(app, all, subs);
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::vector<std::string> operands = operandsafter(args);
    if (const int rc = parse(app, subs, std::move(args)); rc >= 0)
        return rc;
    // The parser asks for exactly one command: the one parsed runs.
    size_t i = 0;
    while (i + 1 < all.size() && !subs[i]->parsed())
        ++i;
    return start(*all[i], operands);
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
    batch::keepcommandline(argc, argv);
#ifdef QX_TEST_HOOKS
    // The tests' qxtool (never installed): killed at its nth file operation.
    if (const char* n = std::getenv("QX_TEST_KILLAT"))
        files::killat(std::strtoll(n, nullptr, 10));
#endif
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
