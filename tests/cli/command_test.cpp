/*
 * Checks the command framework: parsing words and flags, argument count rules, exit statuses, help
 * text and completion. Parse writes flag values straight into the variables bound in Tree and
 * returns the command it found with the remaining arguments. Those values stay in the Tree, so
 * each test that needs one builds its own. Failures arrive as a thrown Error, whose exact text
 * matters because usage errors can be recognised by their wording.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include "exits/exits.h"

namespace zindle::cli {
namespace {

// A small tree: root with a persistent --env/-q, a `show` taking flags of
// every kind, and a `keys` group with one child.
struct Tree {
  // The flags keep pointers to the fields below, so a Tree has to stay where it was built.
  Command root{"zindle", "root"};
  std::string env;
  bool quiet = false;
  std::string ns;
  // Registration passes no default, so the "(default 20)" in the help text comes from this initial
  // value.
  long long limit = 20;
  double minRel = 0;
  bool json = false;
  bool yes = false;
  std::vector<std::string> tags;
  std::vector<std::string> hosts;
  // Borrowed pointers: Add takes ownership of each command and returns a reference to it, valid as
  // long as root lives.
  Command* show = nullptr;
  Command* keys = nullptr;
  Command* list = nullptr;

  Tree() {
    // A 0 in place of the short letter leaves the flag with its long form only.
    root.PersistentStringFlag(&env, "env", 0, "env");
    root.PersistentBoolFlag(&quiet, "quiet", 'q', "quiet");
    auto s = std::make_unique<Command>("show <id>", "show");
    s->StringFlag(&ns, "namespace", 'n', "ns");
    s->IntFlag(&limit, "limit", 0, "limit");
    s->FloatFlag(&minRel, "min-relevance", 0, "min");
    s->BoolFlag(&json, "json", 0, "json");
    s->BoolFlag(&yes, "yes", 'y', "yes");
    s->StringArrayFlag(&tags, "tag", 0, "tag");
    s->StringSliceFlag(&hosts, "host", 0, "host");
    // An empty body is enough here, since the tests only parse. The keys command below gets no run
    // at all and serves just to group list.
    s->run = [](Command&, const std::vector<std::string>&) {};
    show = &root.Add(std::move(s));
    auto k = std::make_unique<Command>("keys", "keys");
    keys = &root.Add(std::move(k));
    auto l = std::make_unique<Command>("list", "list");
    l->run = [](Command&, const std::vector<std::string>&) {};
    list = &keys->Add(std::move(l));
  }
};

TEST(Parse, FindsCommandsWithPersistentFlagsAnywhere) {
  Tree t;
  // --env takes the next word as its value, so "local" is not looked up as a command, and -q
  // between keys and list does not stop the descent.
  auto inv = Parse(t.root, {"--env", "local", "keys", "-q", "list"});
  EXPECT_EQ(inv.cmd, t.list);
  EXPECT_EQ(t.env, "local");
  EXPECT_TRUE(t.quiet);
  EXPECT_TRUE(inv.args.empty());
  EXPECT_EQ(t.list->CommandPath(), "zindle keys list");
}

TEST(Parse, ReadsEveryFlagSpelling) {
  Tree t;
  // -nwork carries its value attached, -qy sets root's -q and show's own -y in one word, and what
  // follows "--" is positional even with leading dashes.
  auto inv =
      Parse(t.root, {"show", "abc", "-nwork", "--limit=5", "--min-relevance", "0.5", "-qy", "--tag",
                     "a,b", "--tag=c", "--host", "x,y", "--json=false", "--", "--not-a-flag"});
  EXPECT_EQ(inv.cmd, t.show);
  EXPECT_EQ(inv.args, (std::vector<std::string>{"abc", "--not-a-flag"}));
  EXPECT_EQ(t.ns, "work");
  EXPECT_EQ(t.limit, 5);
  EXPECT_DOUBLE_EQ(t.minRel, 0.5);
  EXPECT_TRUE(t.quiet);
  EXPECT_TRUE(t.yes);
  EXPECT_FALSE(t.json);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a,b", "c"}));  // taken whole
  EXPECT_EQ(t.hosts, (std::vector<std::string>{"x", "y"}));   // split at commas
  EXPECT_TRUE(t.show->Changed("limit"));
  EXPECT_TRUE(t.show->Changed("namespace"));
  // quiet is declared on root, yet the command that was run reports it as changed too.
  EXPECT_TRUE(t.show->Changed("quiet"));
  EXPECT_FALSE(t.root.Changed("env"));
}

TEST(Parse, ChangedTellsPresenceNotValue) {
  Tree t;
  // 20 is already the default, so comparing values could not tell that the flag was given.
  Parse(t.root, {"show", "x", "--limit", "20"});
  EXPECT_TRUE(t.show->Changed("limit"));
  EXPECT_FALSE(t.show->Changed("min-relevance"));
}

TEST(Parse, FlagErrorsAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"show", "--bogus"}, "unknown flag: --bogus"},
      {{"show", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"show", "--limit"}, "flag needs an argument: --limit"},
      {{"show", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"show", "--limit", "ten"},
       "invalid argument \"ten\" for \"--limit\" flag: not a whole number"},
      {{"show", "--limit", "1.5"},
       "invalid argument \"1.5\" for \"--limit\" flag: not a whole number"},
      {{"show", "--min-relevance", "high"},
       "invalid argument \"high\" for \"--min-relevance\" flag: not a number"},
      {{"show", "--json=maybe"},
       "invalid argument \"maybe\" for \"--json\" flag: not a boolean (use true or false)"},
      {{"--env"}, "flag needs an argument: --env"},
  };
  for (const auto& c : cases) {
    // A new tree for each case keeps a value or Changed mark from reaching the next one.
    Tree t;
    try {
      Parse(t.root, c.args);
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(exits::Code(e), exits::kUsage);
    }
  }
}

TEST(Parse, UnknownWordUnderAGroupingCommandSuggests) {
  Tree t;
  try {
    Parse(t.root, {"kyes"});
    FAIL();
  } catch (const Error& e) {
    // The suggestion is part of the message itself, and the text is still recognised as a usage
    // error with it attached.
    EXPECT_EQ(e.message(), "unknown command \"kyes\" for \"zindle\"\n\nDid you mean this?\n\tkeys");
    EXPECT_TRUE(isUsageError(e.message()));
  }
  try {
    Parse(t.root, {"keys", "bogus"});
    FAIL();
  } catch (const Error& e) {
    // The message names the full path of the group where the lookup stopped. Nothing resembles
    // "bogus", so no suggestion follows.
    EXPECT_EQ(e.message(), "unknown command \"bogus\" for \"zindle keys\"");
  }
}

TEST(Parse, HelpAndVersionAreRecognised) {
  Tree t;
  t.root.version = "1.2.3";
  EXPECT_TRUE(Parse(t.root, {"show", "-h"}).help);
  EXPECT_TRUE(Parse(t.root, {"--help"}).help);
  EXPECT_TRUE(Parse(t.root, {"--version"}).version);
  EXPECT_THROW(Parse(t.root, {"show", "--version"}), Error);  // root only
}

TEST(CheckArgs, ProducesTheUsageTexts) {
  Command root("zindle", "r");
  // Placed under root so that the messages show the whole path, "zindle whoami".
  Command& w = root.Add(std::make_unique<Command>("whoami", "w"));
  const struct {
    ArgsRule rule;
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  } cases[] = {
      {NoArgs(), {}, ""},
      {NoArgs(), {"extra"}, "unknown command \"extra\" for \"zindle whoami\""},
      {ExactArgs(1), {}, "accepts 1 arg(s), received 0"},
      {ExactArgs(1), {"a", "b"}, "accepts 1 arg(s), received 2"},
      {ExactArgs(1), {"a"}, ""},
      {MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {MaximumNArgs(1), {}, ""},
      {MinimumNArgs(1), {}, "requires at least 1 arg(s), only received 0"},
      {MinimumNArgs(1), {"a", "b", "c"}, ""},
      {ArbitraryArgs(), {"a", "b"}, ""},
  };
  for (const auto& c : cases) {
    try {
      CheckArgs(w, c.rule, c.args);
      // Reached only when CheckArgs accepts. If a rule wrongly lets arguments through, the case's
      // non-empty message fails this comparison.
      EXPECT_EQ(c.message, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_TRUE(isUsageError(e.message()));
      // The error carries no status of its own; exitStatus has to derive 2 from the wording, as
      // the next test shows.
      EXPECT_FALSE(exits::HasCode(e));
    }
  }
}

TEST(ExitStatus, AStatusOfItsOwnWinsOverAUsageText) {
  // A carried status is used first and the text counts only without one: "requires at least 1
  // arg(s), only received 0" gives 2 when bare but 6 when made with kNotFound. WrapAs puts its 5
  // over the inner status. Wording alone decides for bare errors, so even "requires nothing" gives
  // 2, while "something else" falls back to 1.
  const struct {
    Error err;
    int status;
  } cases[] = {
      // The framework's texts carry no status: they are usage errors.
      {Error("requires at least 1 arg(s), only received 0"), 2},
      {Error("accepts 1 arg(s), received 2"), 2},
      {Error("unknown command \"x\" for \"zindle\""), 2},
      // Any other error that carries a status keeps it, whatever its text.
      {exits::New("requires a sign-in", exits::kNotSignedIn), 3},
      {exits::New("requires at least 1 arg(s), only received 0", exits::kNotFound), 6},
      {exits::New("accepts no more work now", exits::kRateLimited), 8},
      {exits::New("unknown command of the service", exits::kFailure), 1},
      {exits::WrapAs(exits::New("gone", exits::kNotFound), "requires the memory", 5), 5},
      {Error("requires nothing"), 2},
      {Error("something else"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(exitStatus(c.err), c.status);
  }
}

TEST(Help, ListsGroupsFlagsAndGlobalFlags) {
  Tree t;
  t.root.AddGroup("vault", "Your vault:");
  // Setting the group moves show under that heading; keys has none and is listed under Additional
  // Commands.
  t.show->groupID = "vault";
  std::string help = t.root.Help();
  EXPECT_NE(help.find("Your vault:\n  show"), std::string::npos) << help;
  EXPECT_NE(help.find("Additional Commands:\n  keys"), std::string::npos) << help;
  std::string showHelp = t.show->Help();
  EXPECT_NE(showHelp.find("zindle show <id> [flags]"), std::string::npos) << showHelp;
  // The six spaces stand where "  -q, " would be, so long names line up whether or not a flag has
  // a short letter.
  EXPECT_NE(showHelp.find("      --limit int"), std::string::npos) << showHelp;
  EXPECT_NE(showHelp.find("(default 20)"), std::string::npos) << showHelp;
  EXPECT_NE(showHelp.find("Global Flags:\n      --env string"), std::string::npos) << showHelp;
  EXPECT_NE(showHelp.find("  -q, --quiet"), std::string::npos) << showHelp;
}

TEST(Complete, OffersCommandsFlagsAndValues) {
  Tree t;
  // The callback returns all its values whatever was typed; Complete narrows them by prefix, so
  // "lo" leaves only "local".
  t.root.OwnFlag("env")->completeValues = [] {
    return std::vector<std::string>{"india", "local", "prod"};
  };
  auto names = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    // A line may hold a name, a tab and a description. Without a tab, find returns npos and substr
    // keeps the whole line.
    for (const auto& l : lines) out.push_back(l.substr(0, l.find('\t')));
    return out;
  };
  EXPECT_EQ(names(Complete(t.root, {"sh"})), std::vector<std::string>{"show"});
  // The last word is the one being completed; when it is empty, every child of keys fits.
  EXPECT_EQ(names(Complete(t.root, {"keys", ""})), std::vector<std::string>{"list"});
  EXPECT_EQ(names(Complete(t.root, {"show", "--li"})), std::vector<std::string>{"--limit"});
  EXPECT_EQ(names(Complete(t.root, {"--env", "lo"})), std::vector<std::string>{"local"});
  EXPECT_EQ(names(Complete(t.root, {"keys", "list", "--e"})), std::vector<std::string>{"--env"});
  // No completeValues is set for --namespace, so its value position offers nothing, not even
  // command names.
  EXPECT_TRUE(Complete(t.root, {"show", "--namespace", ""}).empty());
}

}  // namespace
}  // namespace zindle::cli
