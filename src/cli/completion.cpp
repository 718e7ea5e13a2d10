// Shell completion scripts. Every script asks the program itself for the
// candidates (`zindle __complete <words…>`), so completions always match the
// command tree of the installed version. The program prints one candidate a
// line, optionally followed by a tab and a description.
#include <cctype>
#include <string>

#include "cli/command.h"
#include "exits/exits.h"
#include "util/quote.h"

namespace zindle::cli {

namespace {

// The slice passes COMP_CWORD words from index 1, so the word under the cursor comes last. IFS is
// a newline to keep candidates with spaces whole, and the tab and description are cut because bash
// inserts a reply as it stands. An empty reply falls back to file names through `-o default`.
constexpr const char* kBash = R"SH(# bash completion for {{NAME}}
# Load it with:  source <({{NAME}} completion bash)
_{{FUNC}}_complete() {
  local IFS=$'\n' line out
  COMPREPLY=()
  out=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null) || return 0
  for line in $out; do
    COMPREPLY+=("${line%%$'\t'*}")
  done
  return 0
}
complete -o default -F _{{FUNC}}_complete {{NAME}}
)SH";

// Colons in a candidate are escaped because _describe splits name from description at the first
// plain colon. The closing test covers both ways of loading: autoloaded, the text is itself the
// body of the function and must complete at once; sourced, it registers with compdef.
constexpr const char* kZsh = R"SH(#compdef {{NAME}}
# zsh completion for {{NAME}}
# Load it with:  source <({{NAME}} completion zsh)
_{{FUNC}}() {
  local -a candidates
  local line out
  out=$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
  for line in "${(@f)out}"; do
    [[ -z "$line" ]] && continue
    local name="${line%%$'\t'*}" desc=""
    [[ "$line" == *$'\t'* ]] && desc="${line#*$'\t'}"
    candidates+=("${name//:/\\:}:${desc}")
  done
  (( ${#candidates} )) || { _files; return; }
  _describe '{{NAME}}' candidates
}
if [[ "${funcstack[1]}" == "_{{FUNC}}" ]]; then
  _{{FUNC}} "$@"
else
  compdef _{{FUNC}} {{NAME}}
fi
)SH";

// fish reads a tab-separated description itself, so the program's output passes through uncut.
constexpr const char* kFish = R"SH(# fish completion for {{NAME}}
# Load it with:  {{NAME}} completion fish | source
function __{{FUNC}}_complete
    set -l words (commandline -opc) (commandline -ct)
    set -e words[1]
    {{NAME}} __complete $words 2>/dev/null
end
complete -c {{NAME}} -f -a '(__{{FUNC}}_complete)'
)SH";

// CompletionResult refuses an empty tooltip, so a candidate without a description shows its own
// name there.
constexpr const char* kPowerShell = R"SH(# PowerShell completion for {{NAME}}
# Load it with:  {{NAME}} completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName '{{NAME}}' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') { $words += '""' }
    & '{{NAME}}' __complete @words 2>$null | ForEach-Object {
        $parts = $_ -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)SH";

// Function names get a reduced form of the program name: "my-tool" stays so for NAME but becomes
// "my_tool" for FUNC.
std::string fill(std::string text, const std::string& name) {
  std::string func;
  for (char c : name) func += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{{NAME}}", name},
                                   std::pair<std::string, std::string>{"{{FUNC}}", func}}) {
    // The search resumes behind the inserted value; a value containing the placeholder would
    // otherwise be replaced without end.
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
      text.replace(pos, key.size(), value);
      pos += value.size();
    }
  }
  return text;
}

}  // namespace

// Shell names match exactly, case included; anything else, the empty string too, is a usage error.
std::string CompletionScript(const Command& root, const std::string& shell) {
  const std::string name = root.Name();
  if (shell == "bash") return fill(kBash, name);
  if (shell == "zsh") return fill(kZsh, name);
  if (shell == "fish") return fill(kFish, name);
  if (shell == "powershell") return fill(kPowerShell, name);
  throw exits::New(
      "no completion script for " + util::Quote(shell) + " (choose: bash, zsh, fish, powershell)",
      exits::kUsage);
}

}  // namespace zindle::cli
