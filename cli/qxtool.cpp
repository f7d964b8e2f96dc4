// qxtool: converts Quorvantelix 1.0 catalogs to 1.2 from the command line.
#include "catalog/blockstore.h"
#include "convert/job.h"

#include <CLI/CLI.hpp>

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

class tcliui : public convert::tjobui {
  public:
    bool replace = false;
    bool replacebackup(const std::string&) override { return replace; }
    void failed(const std::string& name, const std::string& reason) override {
        std::fprintf(stderr, "qxtool: %s: %s\n", name.c_str(), reason.c_str());
    }
    void warning(const std::string& name, const std::string& text) override {
        std::fprintf(stderr, "qxtool: %s: warning: %s\n", name.c_str(), text.c_str());
    }
};

int usage(const std::string& what) {
    std::fprintf(stderr, "qxtool: %s\nTry 'qxtool --help' for more information.\n", what.c_str());
    return 2;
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

} // namespace

int main(int argc, char** argv) {
    // A full file must come back as an error, not end the program.
    std::signal(SIGXFSZ, SIG_IGN);

    CLI::App app{"Converts Quorvantelix catalogs from file format 1.0 to 1.2.", "qxtool"};
    app.set_version_flag("--version", std::string("qxtool ") + QX_VERSION);
    app.require_subcommand(1);

    auto* conv = app.add_subcommand(
        "convert", "Convert each 1.0 catalog in place, keeping the old file as NAME.BAK.");
    std::vector<std::string> names;
    std::string output;
    bool replace = false;
    bool verbose = false;
    conv->add_option("FILE", names, "1.0 catalog to convert")->required();
    conv->add_flag("-v,--verbose", verbose, "say on stdout which files were converted");
    conv->add_flag("--replace-backup", replace,
                   "delete an existing NAME.BAK instead of skipping the file");
    auto* outopt = conv->add_option(
        "-o,--output", output,
        "write the 1.2 catalog of the one FILE to this new file; FILE is left alone");
    app.allow_extras();
    conv->allow_extras();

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
    if (int rc = extras(conv->remaining()))
        return rc;
    if (outopt->count() > 0 && output.empty())
        return usage("--output needs the name of a file");
    if (outopt->count() > 0 && names.size() != 1)
        return usage("--output takes exactly one FILE");

    tcliui ui;
    ui.replace = replace;
    std::unique_ptr<catalog::tblockstore> owned;
    try {
        owned = std::make_unique<catalog::tblockstore>();
    } catch (const std::exception&) {
        std::fprintf(stderr, "qxtool: not enough memory\n");
        return 1;
    }
    catalog::tblockstore& store = *owned;
    int status = 0;
    for (const std::string& name : names) {
        convert::outcome o;
        if (outopt->count() > 0) {
            o = convert::convertto(name, output, ui, store);
        } else {
            o = convert::convertinplace(name, ui, store);
            if (o == convert::outcome::cancelled)
                ui.failed(name, convert::bakexists);
        }
        if (o != convert::outcome::converted)
            status = 1;
        else if (verbose)
            std::printf("%s: converted\n", name.c_str());
    }
    return status;
}
