/*
 * Parses a command line against a tree of commands, checks argument counts, writes the help text
 * and offers completions. Parse walks the words down the tree to find the command, then reads the
 * line a second time with that command's flags and stores their values straight through the
 * pointers given at registration. Flag lookup climbs from a command to its ancestors, where
 * persistent flags alone count. Problems are thrown as Error, and exitStatus turns them into an
 * exit code, partly by the opening words of the message.
 */
#include "cli/command.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "exits/exits.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

// The word printed after the flag's name in the help; a boolean has none because it can stand
// alone.
std::string typeName(FlagType t) {
  switch (t) {
    case FlagType::Bool:
      return "";
    case FlagType::String:
      return "string";
    case FlagType::Int:
      return "int";
    case FlagType::Float:
      return "float";
    case FlagType::StringArray:
      return "stringArray";
    case FlagType::StringSlice:
      return "strings";
  }
  return "";
}

bool needsValue(const Flag& f) {
  return f.type != FlagType::Bool;
}

Error flagError(const std::string& text) {
  return exits::New(text, exits::kUsage);
}

// Takes just the listed spellings, so "yes" or "tRUE" is refused. On failure `out` is left
// untouched.
bool parseBool(const std::string& v, bool* out) {
  static const std::set<std::string> yes = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "false", "FALSE", "False"};
  if (yes.count(v) != 0) {
    *out = true;
    return true;
  }
  if (no.count(v) != 0) {
    *out = false;
    return true;
  }
  return false;
}

// Stores a flag value; throws the usage error for a value that does not
// parse.
void setFlag(Flag& f, const std::string& value, const std::string& spelled) {
  auto invalid = [&](const std::string& why) {
    return flagError("invalid argument " + util::Quote(value) + " for " + util::Quote(spelled) +
                     " flag: " + why);
  };
  // The casts below are unchecked: `target` must point to the type that goes with `type`, as the
  // typed registration methods of Command ensure.
  switch (f.type) {
    case FlagType::Bool: {
      bool b = false;
      if (!parseBool(value, &b)) throw invalid("not a boolean (use true or false)");
      *static_cast<bool*>(f.target) = b;
      break;
    }
    case FlagType::String:
      *static_cast<std::string*>(f.target) = value;
      break;
    case FlagType::Int: {
      // strtoll sets errno but does not clear it, so an old ERANGE would make a good value look
      // out of range.
      errno = 0;
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      // strtoll skips leading white space and stops at the first character it cannot use. "12x"
      // leaves `end` at the x, " 12" is caught by the space test, and an empty text would
      // otherwise pass as 0.
      if (value.empty() || *end != '\0' || util::IsAsciiSpace(value[0])) {
        throw invalid("not a whole number");
      }
      if (errno == ERANGE) throw invalid("value out of range");
      *static_cast<long long*>(f.target) = n;
      break;
    }
    case FlagType::Float: {
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || util::IsAsciiSpace(value[0])) {
        throw invalid("not a number");
      }
      // ERANGE can also mean a number too small to represent, so 1e-999 may be refused just as
      // 1e999 is.
      if (errno == ERANGE) throw invalid("value out of range");
      *static_cast<double*>(f.target) = d;
      break;
    }
    case FlagType::StringArray: {
      auto* v = static_cast<std::vector<std::string>*>(f.target);
      if (!f.changed) v->clear();  // the first value replaces the default
      v->push_back(value);
      break;
    }
    case FlagType::StringSlice: {
      auto* v = static_cast<std::vector<std::string>*>(f.target);
      // The default is dropped once, before the first value: "a,b" and then "c" give a, b, c.
      if (!f.changed) v->clear();
      for (auto& part : util::Split(value, ',')) v->push_back(part);
      break;
    }
  }
  // Set last, because the list cases read it to recognise the first value, and a value that was
  // refused must not count as given.
  f.changed = true;
}

// Reads the target's present value. False, zero and empty give an empty text, which the help takes
// as no default to show.
std::string defaultTextOf(const Flag& f) {
  switch (f.type) {
    case FlagType::Bool:
      return *static_cast<bool*>(f.target) ? "true" : "";
    case FlagType::String: {
      const auto& s = *static_cast<std::string*>(f.target);
      return s.empty() ? "" : util::Quote(s);
    }
    case FlagType::Int: {
      auto n = *static_cast<long long*>(f.target);
      return n == 0 ? "" : std::to_string(n);
    }
    case FlagType::Float: {
      double d = *static_cast<double*>(f.target);
      return d == 0 ? "" : util::FormatFloatShortest(d, 21);
    }
    case FlagType::StringArray:
    case FlagType::StringSlice: {
      const auto& v = *static_cast<std::vector<std::string>*>(f.target);
      return v.empty() ? "" : "[" + util::Join(v, ",") + "]";
    }
  }
  return "";
}

// Counts the single-character insertions, deletions and replacements that turn `a` into `b`,
// keeping two rows of the table. Two swapped letters cost 2: "sohw" against "show".
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three choices are dropping a character of `a`, adding one of `b`, and replacing one,
      // which is free when the two are equal.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // After the swap the finished row is in `prev`. With an empty `a` it is still the first row, so
  // the result is the length of `b`.
  return prev[b.size()];
}

Error unknownCommand(const Command& cmd, const std::string& word) {
  std::string msg =
      "unknown command " + util::Quote(word) + " for " + util::Quote(cmd.CommandPath());
  std::vector<std::string> suggestions;
  for (const auto& c : cmd.Children()) {
    if (c->hidden) continue;
    std::string name = c->Name();
    // Two ways to be close: "recal" is one edit from "recall", while "br" is four edits from
    // "browse" but begins it. The empty test is there because an empty word begins any name.
    if (editDistance(util::ToLower(word), name) <= 2 ||
        (!word.empty() && util::StartsWith(name, util::ToLower(word)))) {
      suggestions.push_back(name);
    }
  }
  if (!suggestions.empty()) {
    msg += "\n\nDid you mean this?";
    for (const auto& s : suggestions) msg += "\n\t" + s;
  }
  // Carries no exit code of its own: exitStatus knows it as a usage error by its opening words, so
  // they must stay in step with isUsageError.
  return Error(msg);
}

}  // namespace

ArgsRule ArbitraryArgs() {
  return {};
}
ArgsRule NoArgs() {
  return {ArgsRule::Kind::None, 0};
}
ArgsRule ExactArgs(int n) {
  return {ArgsRule::Kind::Exact, n};
}
ArgsRule MaximumNArgs(int n) {
  return {ArgsRule::Kind::AtMost, n};
}
ArgsRule MinimumNArgs(int n) {
  return {ArgsRule::Kind::AtLeast, n};
}

// Returns quietly when the count fits. The messages begin with "unknown command", "accepts" or
// "requires" because isUsageError looks for these; a new wording must be added there too.
void CheckArgs(const Command& cmd, const ArgsRule& rule, const std::vector<std::string>& args) {
  const int got = static_cast<int>(args.size());
  switch (rule.kind) {
    case ArgsRule::Kind::Arbitrary:
      return;
    case ArgsRule::Kind::None:
      if (got > 0) {
        // For a command without arguments the first extra word is reported as a mistyped
        // subcommand.
        throw Error("unknown command " + util::Quote(args[0]) + " for " +
                    util::Quote(cmd.CommandPath()));
      }
      return;
    case ArgsRule::Kind::Exact:
      if (got != rule.n) {
        throw Error("accepts " + std::to_string(rule.n) + " arg(s), received " +
                    std::to_string(got));
      }
      return;
    case ArgsRule::Kind::AtMost:
      if (got > rule.n) {
        throw Error("accepts at most " + std::to_string(rule.n) + " arg(s), received " +
                    std::to_string(got));
      }
      return;
    case ArgsRule::Kind::AtLeast:
      if (got < rule.n) {
        throw Error("requires at least " + std::to_string(rule.n) + " arg(s), only received " +
                    std::to_string(got));
      }
      return;
  }
}

bool isUsageError(const std::string& text) {
  return util::StartsWith(text, "unknown command") || util::StartsWith(text, "accepts ") ||
         util::StartsWith(text, "requires ");
}

int exitStatus(const Error& err) {
  // A code set on the error wins over its text; the wording is consulted just for errors without
  // one.
  if (!exits::HasCode(err) && isUsageError(err.message())) return exits::kUsage;
  return exits::Code(err);
}

Command::Command(std::string use_, std::string shortHelp_, std::string longHelp_)
    : use(std::move(use_)), shortHelp(std::move(shortHelp_)), longHelp(std::move(longHelp_)) {}

Command& Command::Add(std::unique_ptr<Command> child) {
  // The child keeps a plain pointer to this command, so the parent must stay at its address while
  // the child is in use. The child itself is held by pointer, and the returned reference survives
  // later additions.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::AddGroup(std::string id, std::string title) {
  groups_.push_back({std::move(id), std::move(title)});
}

Flag& Command::addFlag(Flag f, bool persistent) {
  // The default is whatever the target holds now, so options need their initial values before
  // their flags are registered; after parsing it would be the user's value.
  f.defaultText = defaultTextOf(f);
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  // Runs parallel to flags_: the same index describes the same flag, so the two must grow
  // together.
  persistent_.push_back(persistent);
  return *flags_.back();
}

void Command::BoolFlag(bool* t, const std::string& n, char s, const std::string& u) {
  addFlag({n, s, FlagType::Bool, u, "", t, false, {}}, false);
}
void Command::StringFlag(std::string* t, const std::string& n, char s, const std::string& u) {
  addFlag({n, s, FlagType::String, u, "", t, false, {}}, false);
}
void Command::IntFlag(long long* t, const std::string& n, char s, const std::string& u) {
  addFlag({n, s, FlagType::Int, u, "", t, false, {}}, false);
}
void Command::FloatFlag(double* t, const std::string& n, char s, const std::string& u) {
  addFlag({n, s, FlagType::Float, u, "", t, false, {}}, false);
}
void Command::StringArrayFlag(std::vector<std::string>* t, const std::string& n, char s,
                              const std::string& u) {
  addFlag({n, s, FlagType::StringArray, u, "", t, false, {}}, false);
}
void Command::StringSliceFlag(std::vector<std::string>* t, const std::string& n, char s,
                              const std::string& u) {
  addFlag({n, s, FlagType::StringSlice, u, "", t, false, {}}, false);
}
void Command::PersistentBoolFlag(bool* t, const std::string& n, char s, const std::string& u) {
  addFlag({n, s, FlagType::Bool, u, "", t, false, {}}, true);
}
void Command::PersistentStringFlag(std::string* t, const std::string& n, char s,
                                   const std::string& u) {
  addFlag({n, s, FlagType::String, u, "", t, false, {}}, true);
}

// The nearest matching flag decides, as in LookupFlag. A non-persistent flag of an ancestor is
// passed over, and an unknown name gives false, so a misspelt name goes unnoticed.
bool Command::Changed(const std::string& name) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (std::size_t i = 0; i < c->flags_.size(); ++i) {
      if (c->flags_[i]->name == name && (c == this || c->persistent_[i])) {
        return c->flags_[i]->changed;
      }
    }
  }
  return false;
}

std::string Command::Name() const {
  // The name is the first word of the usage text: "ask <question...>" gives "ask".
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  // Builds the path from the root down, so `ask` below `zindle` gives "zindle ask".
  return parent_ == nullptr ? Name() : parent_->CommandPath() + " " + Name();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

Command* Command::FindChild(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

Flag* Command::LookupFlag(const std::string& name) {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    for (std::size_t i = 0; i < c->flags_.size(); ++i) {
      // Starting at the command itself lets its own flag hide a persistent one of the same name
      // further up.
      if (c->flags_[i]->name == name && (c == this || c->persistent_[i])) {
        return c->flags_[i].get();
      }
    }
  }
  return nullptr;
}

Flag* Command::OwnFlag(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char ch) {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    for (std::size_t i = 0; i < c->flags_.size(); ++i) {
      if (c->flags_[i]->shorthand == ch && (c == this || c->persistent_[i])) {
        return c->flags_[i].get();
      }
    }
  }
  return nullptr;
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Starts at the parent, so the command's own persistent flags are listed by LocalFlags and not
  // here. The nearest ancestor's flags come first.
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (std::size_t i = 0; i < c->flags_.size(); ++i) {
      if (c->persistent_[i]) out.push_back(c->flags_[i].get());
    }
  }
  return out;
}

namespace {

// Walks the words to the command they name. Flags are skipped (with their
// value when the flag is known to take one); the first word that names no
// subcommand ends the walk.
struct Walk {
  Command* cmd;
  std::vector<std::size_t> commandWords;  // indices of the words that named commands
  std::vector<std::string> positionals;
};

// Reads the words before index `upto`. It stores no flag values and reports no errors, so it can
// run on a half-typed line as well as before the real parse.
Walk walk(Command& root, const std::vector<std::string>& argv, std::size_t upto) {
  Walk w{&root, {}, {}};
  bool flagsDone = false;
  for (std::size_t i = 0; i < upto; ++i) {
    const std::string& a = argv[i];
    if (!flagsDone && a == "--") {
      flagsDone = true;
      continue;
    }
    // A lone "-" is an ordinary word, hence the size test.
    if (!flagsDone && a.size() > 1 && a[0] == '-') {
      // A flag written with "=" carries its value, so the next word is not skipped.
      if (a.find('=') != std::string::npos) continue;
      Flag* f = nullptr;
      if (a[1] == '-') {
        // Looked up on the command reached so far: in `ask --limit 5 why`, `limit` is known by
        // then and the 5 is stepped over. Without that it would become a positional word.
        f = w.cmd->LookupFlag(a.substr(2));
      } else if (a.size() == 2) {
        f = w.cmd->LookupShorthand(a[1]);
      }
      if (f != nullptr && needsValue(*f)) ++i;
      continue;
    }
    // Once a positional word was seen the command is fixed; a later word that happens to equal a
    // subcommand's name stays an argument.
    if (w.positionals.empty()) {
      if (Command* child = w.cmd->FindChild(a); child != nullptr) {
        w.cmd = child;
        w.commandWords.push_back(i);
        continue;
      }
    }
    w.positionals.push_back(a);
  }
  return w;
}

}  // namespace

// Finds the command and stores its flags, but leaves the argument count to CheckArgs. Flags stored
// before a later word is refused keep their new values.
Invocation Parse(Command& root, const std::vector<std::string>& argv) {
  Walk w = walk(root, argv, argv.size());
  Invocation inv;
  inv.cmd = w.cmd;

  // A word that names no subcommand of a command that only groups others.
  if (!w.cmd->Children().empty() && !w.cmd->Runnable() && !w.positionals.empty()) {
    throw unknownCommand(*w.cmd, w.positionals[0]);
  }

  Command& cmd = *w.cmd;
  if (cmd.rawArgs && !w.commandWords.empty()) {
    // Hands over what follows the last command word unread, flags and "--" included. With that
    // word at index 1, the arguments begin at index 2.
    inv.args.assign(argv.begin() + static_cast<long>(w.commandWords.back()) + 1, argv.end());
    return inv;
  }
  // Command words are left out by position, not by text: in `ask ask` the first is the command and
  // the second stays an argument.
  std::set<std::size_t> skip(w.commandWords.begin(), w.commandWords.end());
  bool flagsDone = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (skip.count(i) != 0) continue;
    const std::string& a = argv[i];
    if (flagsDone || a.size() < 2 || a[0] != '-') {
      inv.args.push_back(a);
      continue;
    }
    if (a == "--") {
      flagsDone = true;
      continue;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      std::string name = body;
      std::optional<std::string> value;
      // Splits at the first "=", so "--type=a=b" has the value "a=b". "--type=" has an empty
      // value, which is not the same as none and does not take the next word.
      if (auto eq = body.find('='); eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
      }
      Flag* f = cmd.LookupFlag(name);
      if (f == nullptr) {
        // Reached when no flag of that name is registered, so a command can define a `help` flag
        // of its own.
        if (name == "help") {
          inv.help = true;
          continue;
        }
        // Known at the root alone, and just when it has a version; elsewhere it falls through to
        // the unknown flag error.
        if (name == "version" && &cmd == &root && !root.version.empty()) {
          inv.version = true;
          continue;
        }
        throw flagError("unknown flag: --" + name);
      }
      if (!value) {
        // A boolean does not take the next word: `--json false` sets it to true and leaves "false"
        // as an argument, while `--json=false` turns it off.
        if (!needsValue(*f)) {
          value = "true";
        } else if (i + 1 < argv.size()) {
          // The next word is taken whatever it looks like, so `--limit -5` passes "-5" on to
          // setFlag.
          value = argv[++i];
        } else {
          throw flagError("flag needs an argument: --" + name);
        }
      }
      setFlag(*f, *value, "--" + name);
      continue;
    }
    // One or more shorthand flags: -q, -qy, -n value, -nvalue, -n=value.
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      Flag* f = cmd.LookupShorthand(c);
      if (f == nullptr) {
        if (c == 'h') {
          inv.help = true;
          continue;
        }
        throw flagError(std::string("unknown shorthand flag: '") + c + "' in " + a);
      }
      std::string spelled = std::string("-") + c;
      if (!needsValue(*f)) {
        // In "-q=false" the "=" follows the letter at j = 1, so the value starts at index 3. It
        // uses up the word, hence the break.
        if (j + 1 < a.size() && a[j + 1] == '=') {
          setFlag(*f, a.substr(j + 2), spelled);
          break;
        }
        setFlag(*f, "true", spelled);
        continue;
      }
      std::string value;
      if (j + 1 < a.size()) {
        // The rest of the word is the value, without one leading "=": both "-n5" and "-n=5" give
        // "5". In "-qn5" the q is set first, then n takes the 5.
        value = a.substr(a[j + 1] == '=' ? j + 2 : j + 1);
      } else if (i + 1 < argv.size()) {
        value = argv[++i];
      } else {
        throw flagError(std::string("flag needs an argument: '") + c + "' in " + a);
      }
      setFlag(*f, value, spelled);
      break;
    }
  }
  return inv;
}

namespace {

// Lists flags in order of name, with the built-in help and version lines slotted in where their
// names belong although no Flag exists for them.
std::string flagUsages(const std::vector<const Flag*>& flagsIn, bool withHelp,
                       const std::string& helpFor, bool withVersion, const std::string& root) {
  struct Line {
    std::string left;
    std::string usage;
  };
  std::vector<const Flag*> flags = flagsIn;
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<Line> lines;
  auto add = [&](char shorthand, const std::string& name, const std::string& type,
                 const std::string& usage) {
    // Both openings are eight characters wide, so long names line up with or without a shorthand.
    std::string left = shorthand != 0 ? std::string("  -") + shorthand + ", --" : "      --";
    left += name;
    if (!type.empty()) left += " " + type;
    lines.push_back({left, usage});
  };
  bool helpAdded = false;
  bool versionAdded = false;
  for (const Flag* f : flags) {
    if (withHelp && !helpAdded && f->name > "help") {
      add('h', "help", "", "help for " + helpFor);
      helpAdded = true;
    }
    if (withVersion && !versionAdded && f->name > "version") {
      add(0, "version", "", "version for " + root);
      versionAdded = true;
    }
    if (f->hidden) continue;
    std::string usage = f->usage;
    // A boolean's default is not printed, even when it is true.
    if (!f->defaultText.empty() && f->type != FlagType::Bool) {
      usage += " (default " + f->defaultText + ")";
    }
    add(f->shorthand, f->name, typeName(f->type), usage);
  }
  // Still to be added when no flag sorts after "help", or when there are no flags.
  if (withHelp && !helpAdded) add('h', "help", "", "help for " + helpFor);
  if (withVersion && !versionAdded) add(0, "version", "", "version for " + root);

  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) {
    // The longest entry gets three spaces behind it: with a width of 20, an entry of 14 is
    // followed by 9.
    out += l.left + std::string(width - l.left.size() + 3, ' ') + l.usage + "\n";
  }
  return out;
}

// `pad` must be at least the longest name's length, since the unsigned subtraction would wrap
// round. Help passes the longest visible name plus 3, or more.
std::string commandList(const std::vector<const Command*>& cmds, std::size_t pad) {
  std::string out;
  for (const Command* c : cmds) {
    std::string name = c->Name();
    out += "  " + name + std::string(pad - name.size(), ' ') + c->shortHelp + "\n";
  }
  return out;
}

}  // namespace

std::string Command::Help() const {
  std::string out;
  std::string about = longHelp.empty() ? shortHelp : longHelp;
  if (!about.empty()) out += std::string(util::TrimRight(about, '\n')) + "\n\n";

  std::vector<const Command*> visible;
  // Eleven columns suit names of up to eight letters; a name of ten widens the column to 13.
  std::size_t pad = 11;
  for (const auto& c : children_) {
    if (c->hidden) continue;
    visible.push_back(c.get());
    pad = std::max(pad, c->Name().size() + 3);
  }

  out += "Usage:\n";
  if (Runnable()) {
    // CommandPath uses bare names, so the command's own usage text is added here to keep its
    // argument placeholders.
    std::string line = parent_ == nullptr ? use : parent_->CommandPath() + " " + use;
    line += " [flags]";
    out += "  " + line + "\n";
  }
  if (!visible.empty()) out += "  " + CommandPath() + " [command]\n";

  if (!visible.empty()) {
    std::set<const Command*> shown;
    for (const auto& g : groups_) {
      std::vector<const Command*> inGroup;
      for (const Command* c : visible) {
        if (c->groupID == g.id) inGroup.push_back(c);
      }
      // A group whose commands are all hidden, or that has none, prints no heading.
      if (inGroup.empty()) continue;
      out += "\n" + g.title + "\n" + commandList(inGroup, pad);
      shown.insert(inGroup.begin(), inGroup.end());
    }
    std::vector<const Command*> rest;
    for (const Command* c : visible) {
      // Commands whose group id matches no registered group end up here, so they still appear in
      // the help.
      if (shown.count(c) == 0) rest.push_back(c);
    }
    if (!rest.empty()) {
      out += std::string("\n") +
             (groups_.empty() ? "Available Commands:" : "Additional Commands:") + "\n" +
             commandList(rest, pad);
    }
  }

  const bool isRoot = parent_ == nullptr;
  out += "\nFlags:\n" + flagUsages(LocalFlags(), true, Name(), isRoot && !version.empty(), Name());
  auto inherited = InheritedFlags();
  if (!inherited.empty()) {
    out += "\nGlobal Flags:\n" + flagUsages(inherited, false, "", false, "");
  }
  if (!visible.empty()) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

// The last word is the one being completed and may be empty. Results have the form candidate, tab,
// description.
std::vector<std::string> Complete(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  if (words.empty()) return out;
  const std::string& cur = words.back();
  // The unfinished word is kept out of the walk, or a partly typed name would count as a
  // positional word and stop subcommands from being offered.
  Walk w = walk(root, words, words.size() - 1);
  Command& cmd = *w.cmd;

  // The value of a flag that takes one.
  if (words.size() >= 2) {
    const std::string& prev = words[words.size() - 2];
    Flag* f = nullptr;
    // A previous word with "=" already has its value, so the current word does not belong to it.
    if (util::StartsWith(prev, "--") && prev.find('=') == std::string::npos) {
      f = cmd.LookupFlag(prev.substr(2));
    } else if (prev.size() == 2 && prev[0] == '-' && prev[1] != '-') {
      f = cmd.LookupShorthand(prev[1]);
    }
    if (f != nullptr && needsValue(*f)) {
      if (f->completeValues) {
        for (const auto& v : f->completeValues()) {
          // The tab is kept although there is no description, so the results have one form.
          if (util::StartsWith(v, cur)) out.push_back(v + "\t");
        }
      }
      return out;  // without values of its own the shell completes file names
    }
  }

  if (util::StartsWith(cur, "-")) {
    std::vector<const Flag*> flags = cmd.LocalFlags();
    for (const Flag* f : cmd.InheritedFlags()) flags.push_back(f);
    std::vector<std::pair<std::string, std::string>> cands;
    for (const Flag* f : flags) {
      if (!f->hidden) cands.emplace_back("--" + f->name, f->usage);
    }
    // Help and version are not registered flags, so they are added by hand, before the sort puts
    // them in order.
    cands.emplace_back("--help", "help for " + cmd.Name());
    if (&cmd == &root && !root.version.empty()) {
      cands.emplace_back("--version", "version for " + root.Name());
    }
    std::sort(cands.begin(), cands.end());
    for (const auto& [name, usage] : cands) {
      if (util::StartsWith(name, cur)) out.push_back(name + "\t" + usage);
    }
    return out;
  }

  // After a positional word a subcommand could no longer be named, in line with the walk, so none
  // are offered.
  if (w.positionals.empty()) {
    for (const auto& c : cmd.Children()) {
      if (c->hidden) continue;
      if (util::StartsWith(c->Name(), cur)) out.push_back(c->Name() + "\t" + c->shortHelp);
    }
  }
  return out;
}

}  // namespace zindle::cli
