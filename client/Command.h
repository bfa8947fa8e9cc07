#pragma once

#include <CLI/CLI.hpp>

namespace cli {

// Base of every client command and option section: creates its CLI11
// subcommand and makes Call() the subcommand's callback.
class Command {
public:
    Command(CLI::App* parent, const char* group, const char* name, const char* description);
    virtual ~Command() = default;

    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // The command's action; sections keep this empty one.
    virtual void Run() const {}

    // Prints the banner once per process, then runs the command.
    void Call() const;

    CLI::App* App() const { return app_; }

    // True once CLI11 has parsed this command or section.
    bool Given() const { return app_->count() > 0; }

protected:
    CLI::App* app_;  // owned by the CLI11 tree
};

// Writes the two-line banner and the empty line after it.
void print_banner();

}  // namespace cli
