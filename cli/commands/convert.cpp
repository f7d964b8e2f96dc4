// qxtool convert: 1.0 catalogs to 1.2, in place or to a new file; the work
// itself is the batch's (cli/batch.h).
#include "cli/commands/command.h"
#include "cli/commands/common.h"
#include "platform/text/i18n.h"

namespace commands {

namespace {

// Gathers the command line into one batch::toptions and hands it, with the entries, to
// batch::convert(), whose result becomes the command's own. add() binds the options to the fields
// of opt, so parsing fills them in place. misuse() then refuses combinations that the declarations
// cannot express. run() works on a copy of opt, adding what follows from several options together
// and leaving the parsed values alone. add() has to come first: misuse() follows output and
// logopt, which are null until then.
class tconvert : public tcommand {
  public:
    CLI::App* add(CLI::App& app) override {
        auto* conv = app.add_subcommand(
            "convert", _("Convert each 1.0 catalog in place, keeping the old file as NAME.BAK."));
        conv->add_option("FILE", names, _("1.0 catalog to convert (with -r, a folder)"));
        conv->add_flag("-r,--recursive", recursive,
                       _("convert every 1.0 catalog (*.QX, any case) below each folder named; "
                         "hidden entries and symbolic links are left alone"));
        conv->add_flag("-n,--dry-run", opt.dryrun,
                       _("say for each file what would be done, and change nothing"));
        // The help text names the bounds already, so the check's own description is emptied. 0 and
        // 1025 are refused while the command line is parsed.
        conv->add_option("-j,--jobs", opt.jobs, _("convert N files at once (1 to 1024; default 1)"))
            ->check(CLI::Range(1u, 1024u).description(""))
            ->type_name("N");
        conv->add_flag("--json", opt.json, _("the results and the summary as one JSON object"));
        auto* verbose = conv->add_flag("-v,--verbose", opt.verbose,
                                       _("say on stdout which files were converted"));
        conv->add_flag(
                "-q,--quiet", opt.quiet,
                _("say only what went wrong: no summary, no progress line, no 'would convert'"))
            ->excludes(verbose);
        conv->add_flag("--replace-backup", opt.replacebackup,
                       _("delete an existing NAME.BAK instead of skipping the file"));
        // The option itself is kept as well as its text: only its count() tells -o with an empty
        // name from no -o at all.
        output = conv->add_option("-o,--output", opt.output,
                                  _("write the 1.2 catalog of the one FILE to the new file OUT; "
                                    "FILE is left alone"))
                     ->type_name("OUT");
        conv->add_flag("--salvage", opt.salvage,
                       _("convert a damaged catalog as far as its child and sister links lead, "
                         "saying on stderr what was cut; exit status 3 when something was"));
        addprogress(*conv, progress);
        logopt = conv->add_option("--log", opt.log,
                                  _("keep a record of the run in the new file LOG (JSON Lines: "
                                    "each file, its fate and checksums), for restore --log and "
                                    "verify --log"))
                     ->type_name("LOG");
        conv->footer(
            _("Examples:\n"
              "  qxtool convert DISKS.QX          DISKS.QX in format 1.2, DISKS.BAK the old\n"
              "  qxtool convert -o new.qx old.qx  old.qx stays, new.qx is its conversion\n"
              "  qxtool convert --salvage BROKEN.QX\n"
              "  qxtool convert -n -r ~/catalogs  what a conversion of the folder would do\n"
              "  qxtool convert -r -j 4 ~/catalogs\n") +
            std::string("  qxtool convert -r --log run.log ~/catalogs\n"));
        return conv;
    }

    // The base class's complaint wins over those below; an empty string means that nothing is
    // wrong.
    std::string misuse() const override {
        std::string why = tcommand::misuse();
        if (!why.empty())
            return why;
        // The batch sees opt.output alone, where an empty name looks the same as no -o, so this
        // case has to be caught here.
        if (output->count() > 0 && opt.output.empty())
            return _("--output needs the name of a file");
        // -r is refused even with a single name, since one folder can hold many catalogs and there
        // is one OUT.
        if (output->count() > 0 && (names.size() != 1 || recursive))
            return _("--output takes exactly one FILE");
        if (logopt->count() > 0 && opt.log.empty())
            return _("--log needs the name of a file");
        if (logopt->count() > 0 && opt.dryrun)
            return _("--log records what a run did: not with --dry-run");
        return {};
    }

    int run(const std::vector<batch::tentry>& entries) override {
        batch::toptions o = opt;
        o.progressjson = progress == "json";
        // One file converted without -r gets no summary; the same file with -n gets one, and so do
        // two files. -q overrides all three reasons.
        o.summary = !opt.quiet && (recursive || entries.size() > 1 || opt.dryrun);
        return batch::convert(entries, o);
    }

  private:
    batch::toptions opt;
    // Both options belong to the CLI::App that made them; these pointers only look at them.
    CLI::Option* output = nullptr;
    CLI::Option* logopt = nullptr;
    std::string progress;
};

} // namespace

std::unique_ptr<tcommand> convertcommand() {
    return std::make_unique<tconvert>();
}

} // namespace commands
