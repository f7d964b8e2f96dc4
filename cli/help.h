// qxtool's help: the parser's layout, in lines of at most 80 columns.
#pragma once

#include "cli/text.h"
#include "platform/text/i18n.h"

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace help {

inline constexpr size_t width = 80;

// `text` wrapped at spaces into lines of at most `width` columns (as a
// terminal counts them, text::columns: a letter with an umlaut takes one,
// though UTF-8 gives it two bytes). Each of
// its lines (a newline begins one) starts at column `indent`, the first at
// column `at` (what is before it is the caller's), and keeps its own
// leading spaces and the spaces between its words; where it is wrapped,
// it goes on `hang` columns further in. A word longer than a line stands
// alone. Every line ends in a newline.
inline std::string wrap(std::string_view text, size_t at, size_t indent, size_t hang = 0) {
    std::string out;
    for (size_t start = 0;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos)
            nl = text.size();
        const std::string_view line = text.substr(start, nl - start);
        const size_t own = std::min(line.find_first_not_of(' '), line.size());
        size_t col = start == 0 ? at : indent;
        if (start > 0)
            out.append(indent, ' ');
        out.append(own, ' ');
        col += own;
        // Each word with the spaces before it, as many as there are (they
        // may line up columns), or none at the start of a line.
        size_t gap = 0;
        for (size_t i = own; i < line.size();) {
            const size_t end = std::min(line.find(' ', i), line.size());
            const std::string_view word = line.substr(i, end - i);
            const size_t cols = text::columns(word);
            if (gap > 0 && col + gap + cols > width) {
                out += '\n';
                out.append(indent + own + hang, ' ');
                col = indent + own + hang;
                gap = 0;
            }
            out.append(gap, ' ');
            out += word;
            col += gap + cols;
            i = std::min(line.find_first_not_of(' ', end), line.size());
            gap = i - end;
        }
        out += '\n';
        if (nl == text.size())
            return out;
        start = nl + 1;
    }
}

// The parser's help with every description wrapped to the width, beside
// its name where there is room and under it where not.
class tformatter : public CLI::Formatter {
  public:
    tformatter() {
        column_width(22);
        label("Positionals", _("Arguments"));
        label("Usage", _("Usage"));
        label("OPTIONS", _("OPTIONS"));
    }

    // The options' group under its name in the user's language.
    std::string make_group(std::string group, bool positional,
                           std::vector<const CLI::Option*> opts) const override {
        return CLI::Formatter::make_group(group == "Options" ? _("Options") : group, positional,
                                          std::move(opts));
    }

    std::string make_option(const CLI::Option* opt, bool positional) const override {
        return entry(make_option_name(opt, positional) + make_option_opts(opt),
                     make_option_desc(opt));
    }

    // The value an option takes, by its name alone (no type, no limits, no
    // REQUIRED: the description says them); FILE... for names of files.
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (opt->get_positional())
            return opt->get_expected_max() > 1 ? "..." : "";
        return opt->get_type_size() != 0 ? " " + opt->get_type_name() : "";
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        return entry(sub->get_name(), sub->get_description());
    }

    std::string make_description(const CLI::App* app) const override {
        const std::string d = app->get_description();
        return d.empty() ? d : wrap(d, 0, 0);
    }

    // "Usage: qxtool COMMAND [OPTIONS] [--] FILE...", or for qxtool
    // itself "Usage: qxtool [OPTIONS] COMMAND".
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string u = get_label("Usage") + ": " + name;
        if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty())
            u += " [" + get_label("OPTIONS") + "]";
        for (const CLI::Option* o :
             app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
            u += " [--] " + o->get_name() + (o->get_expected_max() > 1 ? "..." : "");
        if (!app->get_subcommands({}).empty())
            u += std::string(" ") + _("COMMAND");
        return wrap(u, 0, 0, 4);
    }

    std::string make_footer(const CLI::App* app) const override {
        const std::string f = app->get_footer();
        return f.empty() ? f : wrap(f, 0, 0, 2);
    }

  private:
    // "  NAME   description", the description from the column on, or on
    // the lines below where NAME takes its room.
    std::string entry(const std::string& name, const std::string& desc) const {
        std::string out = "  " + name;
        if (desc.empty())
            return out + "\n";
        const size_t cols = text::columns(out);
        if (cols + 1 > column_width_) {
            out += '\n';
            out.append(column_width_, ' ');
        } else {
            out.append(column_width_ - cols, ' ');
        }
        return out + wrap(desc, column_width_, column_width_);
    }
};

} // namespace help
