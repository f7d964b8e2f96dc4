// qxtool: converts Quorvantelix 1.0 catalogs to 1.2 from the command line.
#include "catalog/blockstore.h"
#include "convert/job.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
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
};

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
    conv->add_option("-o,--output", output,
                     "write the 1.2 catalog of the one FILE to this new file; FILE is left alone");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    if (!output.empty() && names.size() != 1) {
        std::fprintf(stderr, "qxtool: --output takes exactly one FILE\n");
        return 2;
    }

    tcliui ui;
    ui.replace = replace;
    catalog::tblockstore store;
    int status = 0;
    for (const std::string& name : names) {
        convert::outcome o;
        if (!output.empty()) {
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
