// Shell completion scripts. Each script asks the executable itself for
// candidates through the hidden `__complete` command, so the scripts stay
// small and always match the command tree of the binary that answers.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"

namespace quorvik::cli {

// The script for "bash", "zsh", "fish" or "powershell"; empty for another
// shell name.
std::string CompletionScript(const std::string& shell, const std::string& program);

// The `completion` command with one sub-command per shell, and the hidden
// `__complete` command answering for `root`. Both print on standard output.
std::unique_ptr<Command> NewCompletionCommand(const std::string& program);
std::unique_ptr<Command> NewCompleteCommand(const Command& root);

}  // namespace quorvik::cli
