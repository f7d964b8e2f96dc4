// qxtool's commands, one a file in this folder: each adds itself and its
// options to the parser, takes the names of its files, and runs. A new
// command is a new file here and a line in all() (command.cpp); qxtool.cpp
// only parses the command line and hands it over.
#pragma once

#include "cli/batch.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace commands {

using tproblem = std::function<void(const std::string& name, const std::string& why)>;

class tcommand {
  public:
    virtual ~tcommand() = default;
    // Adds the command, its options, its help and its footer to `app`: the
    // command's own parser.
    virtual CLI::App* add(CLI::App& app) = 0;
    // Takes the names that followed a "--": wrong usage's words, or empty.
    virtual std::string take(const std::vector<std::string>& operands);
    // Wrong usage seen once everything is parsed (no FILE, say): its
    // words, or empty. Said before any signal is caught or file looked at.
    virtual std::string misuse() const;
    // The files to work on (batch::collect); false when a named one failed,
    // each failure said through `problem`.
    virtual bool collect(std::vector<batch::tentry>& entries, const tproblem& problem);
    // Works on the entries; the exit status.
    virtual int run(const std::vector<batch::tentry>& entries) = 0;

  protected:
    std::vector<std::string> names; // FILE...
    bool recursive = false;         // -r, where the command has it
};

std::unique_ptr<tcommand> convertcommand();
std::unique_ptr<tcommand> infocommand();
std::unique_ptr<tcommand> dumpcommand();
std::unique_ptr<tcommand> verifycommand();
std::unique_ptr<tcommand> restorecommand();

// Every command, in the order the help lists them.
std::vector<std::unique_ptr<tcommand>> all();

} // namespace commands
