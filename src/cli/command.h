// A small command tree: nested commands with groups, local and persistent
// flags, argument-count rules, generated help and shell completion.
//
// Why not CLI11: the user-visible behaviour is fixed to the letter (the
// usage-error texts "unknown command %q for %q", "accepts %d arg(s),
// received %d", persistent flags accepted before or after any command
// name, groups with titles in a fixed order, the order of checks
// flag → --help → --version → no handler → argument count). CLI11 formats
// its own messages, has no notion of command groups and resolves options
// per subcommand, so matching it would take more code than this tree.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exits/error.h"

namespace zindle::cli {

class Command;

// The argument-count rule of a command.
struct ArgsRule {
  enum class Kind { Arbitrary, None, Exact, AtMost, AtLeast };
  Kind kind = Kind::Arbitrary;
  int n = 0;
};
ArgsRule ArbitraryArgs();
ArgsRule NoArgs();
ArgsRule ExactArgs(int n);
ArgsRule MaximumNArgs(int n);
ArgsRule MinimumNArgs(int n);
// Throws the usage error for `args` under `rule`, naming `cmd`.
void CheckArgs(const Command& cmd, const ArgsRule& rule, const std::vector<std::string>& args);

enum class FlagType { Bool, String, Int, Float, StringArray, StringSlice };

struct Flag {
  std::string name;
  char shorthand = 0;
  FlagType type = FlagType::String;
  std::string usage;
  std::string defaultText;  // shown in help when not empty
  void* target = nullptr;
  bool changed = false;
  // Values offered by shell completion for this flag (none: the shell's
  // own file completion).
  std::function<std::vector<std::string>()> completeValues;
  // Accepted, but left out of help and shell completion.
  bool hidden = false;
};

struct Group {
  std::string id;
  std::string title;
};

using RunFn = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  Command(std::string use, std::string shortHelp, std::string longHelp = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string shortHelp;
  std::string longHelp;
  std::string groupID;
  bool hidden = false;
  // Every word after the command's name is handed to it as an argument,
  // options included (the completion back end sees the words as typed).
  bool rawArgs = false;
  ArgsRule args;
  RunFn run;  // empty: the command only groups subcommands and prints help

  Command& Add(std::unique_ptr<Command> child);
  void AddGroup(std::string id, std::string title);

  // Flag declarations; the value lives in `*target`, which holds the default.
  void BoolFlag(bool* target, const std::string& name, char shorthand, const std::string& usage);
  void StringFlag(std::string* target, const std::string& name, char shorthand,
                  const std::string& usage);
  void IntFlag(long long* target, const std::string& name, char shorthand,
               const std::string& usage);
  void FloatFlag(double* target, const std::string& name, char shorthand, const std::string& usage);
  // Repeatable; each value taken whole.
  void StringArrayFlag(std::vector<std::string>* target, const std::string& name, char shorthand,
                       const std::string& usage);
  // Repeatable; comma-separated values add to the list too.
  void StringSliceFlag(std::vector<std::string>* target, const std::string& name, char shorthand,
                       const std::string& usage);
  // The same, declared persistent: accepted by this command and every
  // command below it.
  void PersistentBoolFlag(bool* target, const std::string& name, char shorthand,
                          const std::string& usage);
  void PersistentStringFlag(std::string* target, const std::string& name, char shorthand,
                            const std::string& usage);

  // Whether the flag appeared on the command line.
  bool Changed(const std::string& name) const;

  std::string Name() const;         // first word of `use`
  std::string CommandPath() const;  // "zindle keys list"
  Command* Parent() const { return parent_; }
  Command* Root();
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  const std::vector<Group>& Groups() const { return groups_; }
  Command* FindChild(const std::string& name) const;
  bool Runnable() const { return static_cast<bool>(run); }

  // Flags this command accepts: its own, then persistent ones of itself and
  // its ancestors.
  Flag* LookupFlag(const std::string& name);
  // The flag declared on this command itself (for attaching completions).
  Flag* OwnFlag(const std::string& name);
  Flag* LookupShorthand(char c);
  std::vector<const Flag*> LocalFlags() const;      // own (local + persistent)
  std::vector<const Flag*> InheritedFlags() const;  // ancestors' persistent

  std::string Help() const;  // the full help text

  // Version of the root (enables --version when non-empty).
  std::string version;
  std::string versionTemplate;  // "{{.Version}}" is replaced

 private:
  Flag& addFlag(Flag f, bool persistent);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Group> groups_;
  std::vector<std::unique_ptr<Flag>> flags_;  // own flags
  std::vector<bool> persistent_;              // parallel to flags_
  friend class Parser;
};

// What parsing a command line found.
struct Invocation {
  Command* cmd = nullptr;
  std::vector<std::string> args;
  bool help = false;
  bool version = false;
};

// Finds the command and parses the flags. Throws usage errors (exit 2):
// flag errors and unknown command words.
Invocation Parse(Command& root, const std::vector<std::string>& argv);

// The usage-error texts recognised as such.
bool isUsageError(const std::string& text);

// The exit status of a run that failed with `err`: the status the error
// carries, even when its text happens to read like a usage text; 2 for the
// framework's usage texts, which carry none; 1 for anything else.
int exitStatus(const Error& err);

// Completion candidates for the words typed so far (the last one is the
// word being completed), one per line.
std::vector<std::string> Complete(Command& root, const std::vector<std::string>& words);
// A completion script for the shell ("bash", "zsh", "fish", "powershell").
std::string CompletionScript(const Command& root, const std::string& shell);

}  // namespace zindle::cli
