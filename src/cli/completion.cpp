/*
 * Produces the completion scripts and the two commands around them. A script template gets the
 * program name filled in and is printed by one sub-command per shell. Once loaded, the script runs
 * the program's `__complete` command with the words typed so far, the unfinished one last. That
 * command passes them to CompleteWords and prints one candidate per line, which is the form the
 * scripts read back. A change to that output or to the word order therefore has to be made in all
 * four templates too.
 */
#include "cli/completion.h"

#include <cstdio>

namespace quorvik::cli {

namespace {

// @P@ stands for the program name, which is also the completion function's
// suffix; it is one of our own fixed names, never outside text.
constexpr const char* kBash = R"SH(# bash completion for @P@
#
# Load it in the current shell:   source <(@P@ completion bash)
# Load it in every new shell:     @P@ completion bash > /etc/bash_completion.d/@P@
_@P@_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local IFS=$'\n'
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD}")
    COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" __complete "${words[@]}" 2>/dev/null)" -- "$cur"))
}
complete -F _@P@_complete @P@
)SH";

// The "#compdef" line has to stay first, because compinit looks for it there. The (@) flag inside
// quotes keeps empty words, so an empty last word still arrives as an argument, and (f) splits the
// output at newlines. The closing test serves both ways of loading: autoloaded, the file's first
// run is itself a completion call; sourced, it only registers the function.
constexpr const char* kZsh = R"SH(#compdef @P@
# zsh completion for @P@
#
# Load it in the current shell:   source <(@P@ completion zsh)
# Load it in every new shell:     @P@ completion zsh > "${fpath[1]}/_@P@"
# (completion must be enabled: autoload -U compinit; compinit)
_@P@() {
    local -a candidates
    candidates=(${(f)"$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null)"})
    compadd -- "${candidates[@]}"
}
if [ "$funcstack[1]" = "_@P@" ]; then
    _@P@ "$@"
else
    compdef _@P@ @P@
fi
)SH";

// `-opc` yields the finished words before the cursor and `-ct` the word being typed. The quotes
// around $current keep an empty word as an argument of its own.
constexpr const char* kFish = R"SH(# fish completion for @P@
#
# Load it in the current shell:   @P@ completion fish | source
# Load it in every new shell:     @P@ completion fish > ~/.config/fish/completions/@P@.fish
function __@P@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    $tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null
end
complete -c @P@ -f -a '(__@P@_complete)'
)SH";

// The loop collects the elements that start before the cursor, which includes a partly typed word.
// That word is dropped from $before, since it is passed separately as the last argument: for
// "group li" $before holds only "group".
constexpr const char* kPowerShell = R"SH(# powershell completion for @P@
#
# Load it in the current shell:   @P@ completion powershell | Out-String | Invoke-Expression
# Load it in every new shell: add that line to your $PROFILE.
Register-ArgumentCompleter -Native -CommandName '@P@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $words = @()
    foreach ($element in $CommandAst.CommandElements) {
        if ($element.Extent.StartOffset -ge $CursorPosition) { break }
        $words += $element.Extent.Text
    }
    $program = $words[0]
    $before = @($words | Select-Object -Skip 1)
    if ($WordToComplete -ne '') { $before = @($before | Select-Object -SkipLast 1) }
    & $program __complete @before "$WordToComplete" 2>$null | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)SH";

std::string fill(const char* tmpl, const std::string& program) {
  std::string out(tmpl);
  for (size_t pos = out.find("@P@"); pos != std::string::npos; pos = out.find("@P@", pos)) {
    out.replace(pos, 3, program);
    // Continues behind the inserted name, so the replacement text is never searched again and the
    // loop ends for any name.
    pos += program.size();
  }
  return out;
}

std::unique_ptr<Command> shellCommand(const std::string& shell, const std::string& program,
                                      const std::string& how) {
  auto cmd = std::make_unique<Command>(
      shell, "Print the completion script for " + shell,
      "Print the completion script for " + shell + " on standard output.\n\n" + how);
  // Captured by value: the handler runs long after this function's reference parameters are gone.
  cmd->run = [shell, program](const std::vector<std::string>&) {
    std::fputs(CompletionScript(shell, program).c_str(), stdout);
    return Status();
  };
  return cmd;
}

}  // namespace

std::string CompletionScript(const std::string& shell, const std::string& program) {
  if (shell == "bash") return fill(kBash, program);
  if (shell == "zsh") return fill(kZsh, program);
  if (shell == "fish") return fill(kFish, program);
  if (shell == "powershell") return fill(kPowerShell, program);
  return "";
}

std::unique_ptr<Command> NewCompletionCommand(const std::string& program) {
  // This command gets no handler of its own, so RunTree prints its help when no shell is named and
  // reports an unknown command for another shell's name.
  auto cmd =
      std::make_unique<Command>("completion", "Print shell completion scripts",
                                "Print a script that completes " + program +
                                    "'s commands and flags in bash, zsh, fish or PowerShell.\n"
                                    "See each sub-command's help for how to load it.");
  cmd->AddCommand(
      shellCommand("bash", program, "To load it:\n  source <(" + program + " completion bash)"));
  cmd->AddCommand(
      shellCommand("zsh", program, "To load it:\n  source <(" + program + " completion zsh)"));
  cmd->AddCommand(
      shellCommand("fish", program, "To load it:\n  " + program + " completion fish | source"));
  cmd->AddCommand(shellCommand(
      "powershell", program,
      "To load it:\n  " + program + " completion powershell | Out-String | Invoke-Expression"));
  return cmd;
}

// The handler keeps a pointer to `root`, which must outlive the returned command. Commands cannot
// be copied or moved, so the pointer stays good as long as the tree exists.
std::unique_ptr<Command> NewCompleteCommand(const Command& root) {
  auto cmd = std::make_unique<Command>("__complete [words...]",
                                       "List completion candidates for the last word");
  cmd->hidden = true;
  // Without this, words such as "-v" or "--limit" would be parsed as flags of this command instead
  // of reaching CompleteWords.
  cmd->disable_flag_parsing = true;
  const Command* tree = &root;
  cmd->run = [tree](const std::vector<std::string>& words) {
    for (const std::string& c : CompleteWords(*tree, words)) std::printf("%s\n", c.c_str());
    return Status();
  };
  return cmd;
}

}  // namespace quorvik::cli
