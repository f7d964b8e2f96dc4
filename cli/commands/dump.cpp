// qxtool dump: the tree of a catalog, a node a line, as text or JSON Lines.
#include "cli/commands/command.h"
#include "cli/commands/common.h"
#include "cli/text.h"
#include "convert/check.h"
#include "platform/text/i18n.h"

#include <algorithm>
#include <cstdio>

namespace commands {

namespace {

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
            text::putbytes(j, "name", v.name);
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
                line += "[depth " + std::to_string(v.depth) + "] ";
            line += text::safe(v.name);
            char b[96];
            std::snprintf(b, sizeof b, "  (level %u, size %u, attrib %d, open %d)", v.level, v.size,
                          v.attrib, v.open);
            line += b;
        }
        line += '\n';
        return !batch::interrupted() && text::put(stdout, line);
    });
    if (!ok) {
        // Stopped by a signal (the tree not all out), or a failed write:
        // said, where at all, as qxtool finishes.
        if (const int sig = batch::interrupted())
            return batch::bysignal + sig;
        if (!std::ferror(stdout))
            text::say(stderr, "qxtool: " + name + ": " + c.problem.text());
        return batch::notwell;
    }
    return batch::allwell;
}

// One FILE, not a list: a name after "--" takes its place.
class tdump : public tcommand {
  public:
    CLI::App* add(CLI::App& app) override {
        auto* dmp = app.add_subcommand(
            "dump", _("Print the tree of a 1.0 or 1.2 catalog, a node a line in visiting order."));
        dmp->add_option("FILE", name, _("catalog to print"));
        dmp->add_flag("--json", asjson, _("JSON Lines: an object for each node, with every field"));
        dmp->footer(_("Example:\n  qxtool dump DISKS.QX | less\n"));
        return dmp;
    }

    std::string take(const std::vector<std::string>& operands) override {
        if (operands.empty())
            return {};
        if (!name.empty() || operands.size() > 1)
            return i18n::fmt(_("unexpected argument '%1'"), operands.back());
        name = operands[0];
        return {};
    }

    std::string misuse() const override {
        return name.empty() ? std::string(_("FILE is required")) : std::string();
    }

    bool collect(std::vector<batch::tentry>& entries, const tproblem&) override {
        entries.push_back({name, true, nullptr});
        return true;
    }

    int run(const std::vector<batch::tentry>&) override { return dump(name, asjson); }

  private:
    std::string name;
    bool asjson = false;
};

} // namespace

std::unique_ptr<tcommand> dumpcommand() {
    return std::make_unique<tdump>();
}

} // namespace commands
