/*
 * Gives the commands their shared handling of FILE operands, which take() gathers, misuse() checks
 * and collect() expands into entries, and builds the list of commands.
 */
#include "cli/commands/command.h"
#include "platform/text/i18n.h"

namespace commands {

std::string tcommand::take(const std::vector<std::string>& operands) {
    // Added behind the names already held; nothing is refused here, so the answer is empty.
    names.insert(names.end(), operands.begin(), operands.end());
    return {};
}

std::string tcommand::misuse() const {
    return names.empty() ? std::string(_("FILE is required")) : std::string();
}

bool tcommand::collect(std::vector<batch::tentry>& entries, const tproblem& problem) {
    return batch::collect(names, recursive, entries, problem);
}

std::vector<std::unique_ptr<tcommand>> all() {
    std::vector<std::unique_ptr<tcommand>> list;
    list.push_back(convertcommand());
    list.push_back(infocommand());
    list.push_back(dumpcommand());
    list.push_back(verifycommand());
    list.push_back(restorecommand());
    return list;
}

} // namespace commands
