/*
 * Checks how a sign-in record is read, written and changed in its file, one file per environment
 * inside an isolated home. The tests plant JSON text or save a record, call the functions under
 * test, and compare the record, the exact bytes and the folder's entries. Damaged content has to
 * read as "not signed in", while a file that cannot be read or written has to raise Error. Tests
 * of changes made under a lock use threads to check that updates and a sign-out take turns.
 */
#include "config/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/env.h"
#include "exits/error.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/testenv.h"

namespace zindle::config {
namespace {

using testing::DirEntries;
using testing::IsolatedEnv;
using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

using Members = std::vector<std::pair<std::string, std::string>>;

// Members of a complete version-2 file, all but `env`, with their JSON text.
const Members kGoodMembers = {
    {"access_token", "\"at\""},      {"refresh_token", "\"rt\""},
    {"expires_at", "1700000000.5"},  {"issuer", "\"https://auth.zindlehq.net/realms/vyr\""},
    {"client_id", "\"zindle-cli\""}, {"zindle_url", "\"https://api.zindlehq.net\""},
    {"email", "\"a@b.c\""},          {"org_id", "\"org-1\""},
    {"active_org_id", "\"org-2\""},  {"version", "2"},
};

// Values are inserted as they are, so a string must bring its own quotes. That is what lets a test
// put a value of the wrong type into a member.
std::string object(const Members& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += (i == 0 ? "\n  \"" : ",\n  \"") + members[i].first + "\": " + members[i].second;
  }
  return out + "\n}";
}

// Has to stay below kGoodMembers: objects in one file are initialised from top to bottom, and this
// one reads the list.
const std::string kGood = object(kGoodMembers);

// The good file with members replaced (or added), or removed when the
// value is null.
std::string modified(std::initializer_list<std::pair<std::string, const char*>> changes) {
  Members m = kGoodMembers;
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == key; });
    // A null pointer removes the member, and does nothing if it is not there. To store a JSON
    // null, pass the text "null".
    if (value == nullptr) {
      if (it != m.end()) m.erase(it);
    } else if (it != m.end()) {
      it->second = value;
    } else {
      // Reached by members the base list lacks, such as "env".
      m.emplace_back(key, value);
    }
  }
  return object(m);
}

std::string withMember(const std::string& member, const char* value) {
  return modified({{member, value}});
}

// Windows keeps no mode bits: owner-only is an access list there, checked
// by tests/windows.
constexpr const char* kOwnerOnlyOnWindows =
    "owner-only is an access list on Windows, not mode bits (tests/windows checks it)";

// Each test gets a fresh home, so files from one do not show up in another.
class CredentialsTest : public ::testing::Test {
 protected:
  // The replaced clock is global to the process. Without the reset, tests that run later would see
  // the frozen time.
  void TearDown() override { platform::ResetClock(); }

  std::string zdir() const { return platform::JoinPath(iso_.home(), ".zindle"); }
  // Writes the text straight to the file that LoadCredentials("prod") reads, bypassing Save(), so
  // that content Save() would not produce can be tested.
  std::string writeCreds(const std::string& content) {
    fs::create_directories(zdir());
    const std::string path = zdir() + "/credentials-prod";
    WriteFile(path, content);
    return path;
  }
  IsolatedEnv iso_;
};

// The version has to be the integer 2 as written: 2.0 is refused although it has the same value.
// 4294967298 is 2^32 + 2 and would pass for 2 if it were cut to 32 bits. 1e999 is beyond the range
// of a double.
TEST_F(CredentialsTest, DamagedOrOutdatedFilesMeanNotSignedIn) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"white space only", " \n\t\r\n "},
      {"truncated", kGood.substr(0, kGood.size() / 2)},
      {"not JSON", "access_token=at"},
      {"list", "[" + kGood + "]"},
      {"null", "null"},
      {"string", "\"x\""},
      {"version 1", withMember("version", "1")},
      {"version 3", withMember("version", "3")},
      {"no version", withMember("version", nullptr)},
      {"version 2.0", withMember("version", "2.0")},
      {"version 2.5", withMember("version", "2.5")},
      {"version as text", withMember("version", "\"2\"")},
      {"version too large", withMember("version", "4294967298")},
      {"expires_at as text", withMember("expires_at", "\"1700000000\"")},
      {"expires_at out of range", withMember("expires_at", "1e999")},
      {"access_token a number", withMember("access_token", "5")},
      {"email an object", withMember("email", "{}")},
      {"env a list", withMember("env", "[\"prod\"]")},
  };
  // Adds one row for each required member, taken out of an otherwise good file.
  for (const char* m :
       {"access_token", "refresh_token", "expires_at", "issuer", "client_id", "zindle_url"}) {
    cases.emplace_back(std::string("missing ") + m, withMember(m, nullptr));
  }
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const std::string path = writeCreds(content);
    // Reads the same file twice, by its path and by its environment. Both ways must give an empty
    // result without throwing.
    EXPECT_FALSE(LoadCredentialsFile(path).has_value()) << content;
    EXPECT_FALSE(LoadCredentials("prod").has_value());
  }
}

// Present but empty is not missing. The fourth row has the token members and the expiry but lacks
// issuer, client_id and zindle_url, and the message names issuer, the first of the three. A bare
// null is treated like an object without members.
TEST_F(CredentialsTest, DecoderNamesTheFirstMissingMemberInOrder) {
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {withMember("refresh_token", nullptr), "credentials missing \"refresh_token\""},
      {"{}", "credentials missing \"access_token\""},
      {"null", "credentials missing \"access_token\""},
      {R"({"access_token": "", "refresh_token": "", "expires_at": 0})",
       "credentials missing \"issuer\""},
      {R"({"zindle_url": "", "client_id": "", "issuer": "", "access_token": "",
           "refresh_token": ""})",
       "credentials missing \"expires_at\""},
  };
  for (const auto& c : cases) {
    try {
      decodeCredentials(c.content);
      // Records the failure and goes on, so the remaining rows are still tried.
      ADD_FAILURE() << "decoded " << c.content;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// The decoder throws with the name of the member. LoadCredentials() turns the same content into
// "not signed in", as the row with a textual expiry above shows.
TEST_F(CredentialsTest, DecoderTypeErrorsAreClear) {
  try {
    decodeCredentials(withMember("expires_at", "\"soon\""));
    FAIL() << "decoded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "credentials: expires_at: expected a number");
  }
}

TEST_F(CredentialsTest, LoadsACompleteFile) {
  const auto c = LoadCredentialsFile(writeCreds(kGood));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->AccessToken, "at");
  EXPECT_EQ(c->RefreshToken, "rt");
  EXPECT_EQ(c->ExpiresAt, 1700000000.5);
  // The file spells its addresses out, so this line and the one for ZindleURL also pin the values
  // of the two constants.
  EXPECT_EQ(c->Issuer, kProdIssuer);
  EXPECT_EQ(c->ClientID, "zindle-cli");
  EXPECT_EQ(c->ZindleURL, kProdAPIURL);
  EXPECT_EQ(c->Env, "prod");  // absent in the file
  EXPECT_EQ(c->Email, "a@b.c");
  EXPECT_EQ(c->OrgID, "org-1");
  EXPECT_EQ(c->ActiveOrgID, "org-2");
  EXPECT_EQ(c->Version, 2);
}

// Decoding ends with the first object, so what follows it is ignored even if it would be wrong by
// itself. A null refresh token reads as an empty one, and an empty env falls back to "prod".
TEST_F(CredentialsTest, LenientCasesThatStillLoad) {
  const struct {
    const char* name;
    std::string content;
    std::string refreshToken;
    std::string env;
  } cases[] = {
      {"empty refresh token", withMember("refresh_token", "\"\""), "", "prod"},
      {"null refresh token", withMember("refresh_token", "null"), "", "prod"},
      {"second object after", kGood + "\n{\"access_token\": 5}", "rt", "prod"},
      {"text after", kGood + "garbage", "rt", "prod"},
      {"leading white space", " \r\n\t" + kGood, "rt", "prod"},
      {"unknown members", withMember("extra", "[1, {\"a\": null}]"), "rt", "prod"},
      {"env given", withMember("env", "\"india\""), "rt", "india"},
      {"env empty", withMember("env", "\"\""), "rt", "prod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = LoadCredentialsFile(writeCreds(c.content));
    ASSERT_TRUE(got.has_value()) << c.content;
    EXPECT_EQ(got->RefreshToken, c.refreshToken);
    EXPECT_EQ(got->Env, c.env);
  }
}

TEST_F(CredentialsTest, MissingFileIsNotSignedInWithoutError) {
  EXPECT_FALSE(LoadCredentials("prod").has_value());
  // Here the folder is missing as well, which counts the same as a missing file.
  EXPECT_FALSE(LoadCredentialsFile(iso_.home() + "/nowhere/credentials-x").has_value());
}

TEST_F(CredentialsTest, UnreadableFileIsAnError) {
  fs::create_directories(zdir() + "/credentials-prod");  // a folder in its place
  // Something is there but cannot be read. Unlike a missing file this must throw, or a broken
  // setup would look like being signed out.
  EXPECT_THROW(LoadCredentials("prod"), Error);
}

// The address and the issuer are each compared as a whole: a trailing slash is enough to prevent
// the change, and another environment's address is left alone.
TEST_F(CredentialsTest, RetiredProductionURLsMigratedInMemoryOnly) {
  const struct {
    const char* url;
    const char* issuer;
    const char* wantURL;
    const char* wantIssuer;
  } cases[] = {
      {"https://api.vyr.zindlehq.net", "https://login.zindlehq.net/realms/vyr", kProdAPIURL,
       kProdIssuer},
      {"https://memory-api.zindlehq.net", kProdIssuer, kProdAPIURL, kProdIssuer},
      // Exact matches only.
      {"https://memory-api.zindlehq.net/", "https://login.zindlehq.net/realms/vyr/",
       "https://memory-api.zindlehq.net/", "https://login.zindlehq.net/realms/vyr/"},
      {kIndiaAPIURL, kProdIssuer, kIndiaAPIURL, kProdIssuer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string url = "\"" + std::string(c.url) + "\"";
    const std::string issuer = "\"" + std::string(c.issuer) + "\"";
    const std::string content = modified({{"zindle_url", url.c_str()}, {"issuer", issuer.c_str()}});
    const std::string path = writeCreds(content);
    auto got = LoadCredentialsFile(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ZindleURL, c.wantURL);
    EXPECT_EQ(got->Issuer, c.wantIssuer);
    EXPECT_EQ(ReadFile(path), content);  // the file is not rewritten by loading
    // The file has no env, so the record counts as prod's and Save() writes to the path it was
    // read from. The new address reaches the disk here.
    got->Save();
    const std::string saved = ReadFile(path);
    EXPECT_NE(saved.find("\"zindle_url\": \"" + std::string(c.wantURL) + "\""), std::string::npos);
  }
}

// The values probe the encoder: '<', '&' and '>' must stay as they are, the quote, backslash and
// newline must be escaped, and the "ë" must be kept as UTF-8. The expiry ends in .25, which a
// double holds exactly.
Credentials sample() {
  Credentials c;
  c.AccessToken = "tok<&>\"\\\n";
  c.RefreshToken = "";
  c.ExpiresAt = 1700000000.25;
  c.Issuer = kProdIssuer;
  c.ClientID = "zindle-cli";
  c.ZindleURL = kProdAPIURL;
  c.Env = "prod";
  c.Email = "zoë@example.com";
  c.OrgID = "org-1";
  c.ActiveOrgID = "";
  return c;
}

TEST_F(CredentialsTest, SaveWritesTheExactLayout) {
  Credentials c = sample();
  // Save() sets the version itself, in the record as well as in the file, so a wrong value here
  // does no harm.
  c.Version = 0;
  c.Save();
  EXPECT_EQ(c.Version, 2);
  // The layout is fixed to the byte: members in alphabetical order, two blanks of indentation, and
  // no newline after the closing brace.
  EXPECT_EQ(ReadFile(zdir() + "/credentials-prod"),
            "{\n"
            "  \"access_token\": \"tok<&>\\\"\\\\\\n\",\n"
            "  \"active_org_id\": \"\",\n"
            "  \"client_id\": \"zindle-cli\",\n"
            "  \"email\": \"zoë@example.com\",\n"
            "  \"env\": \"prod\",\n"
            "  \"expires_at\": 1700000000.25,\n"
            "  \"issuer\": \"https://auth.zindlehq.net/realms/vyr\",\n"
            "  \"org_id\": \"org-1\",\n"
            "  \"refresh_token\": \"\",\n"
            "  \"version\": 2,\n"
            "  \"zindle_url\": \"https://api.zindlehq.net\"\n"
            "}");
}

// Uses an environment other than "prod", so it also shows that Env chooses the file that is
// written.
TEST_F(CredentialsTest, SavedFileLoadsBackTheSameRecord) {
  Credentials c = sample();
  c.Env = "india";
  // The sum is 0.30000000000000004, not 0.3. Printing too few digits would lose the difference and
  // fail the exact comparison below.
  c.ExpiresAt = 0.1 + 0.2;  // a value whose shortest text matters
  c.Save();
  const auto got = LoadCredentials("india");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->AccessToken, c.AccessToken);
  EXPECT_EQ(got->ExpiresAt, c.ExpiresAt);
  EXPECT_EQ(got->Email, c.Email);
  EXPECT_EQ(got->Env, "india");
  EXPECT_EQ(got->Version, 2);
}

TEST_F(CredentialsTest, PermissionsAndNoTemporaryFileLeft) {
  fs::create_directories(zdir());
  // Opens the folder to others first, so the check below proves that saving tightens a folder that
  // already exists.
  fs::permissions(zdir(), fs::perms(0755));
  Credentials c = sample();
  c.Save();
  c.AccessToken = "second";
  c.Save();  // replacing an existing file
  // Stands before the skip, so it runs on Windows too. There is no lock file either: Save() leaves
  // none behind, unlike UpdateCredentials().
  EXPECT_EQ(DirEntries(zdir()), std::vector<std::string>{"credentials-prod"});
  EXPECT_EQ(LoadCredentials("prod")->AccessToken, "second");
  ZINDLE_SKIP_ON_WINDOWS(kOwnerOnlyOnWindows);
  struct stat st {};
  ASSERT_EQ(stat(zdir().c_str(), &st), 0);
  // The mask also takes in the set-id and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((zdir() + "/credentials-prod").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CredentialsTest, DirCreatesTheFolderOwnerOnly) {
  // The call itself creates the folder, since nothing in this test has done so before.
  const std::string dir = Dir();
  EXPECT_EQ(dir, zdir());
  EXPECT_EQ(CredentialsPath("staging"), platform::JoinPath(zdir(), "credentials-staging"));
  ZINDLE_SKIP_ON_WINDOWS(kOwnerOnlyOnWindows);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(CredentialsTest, SaveFileCreatesMissingFolders) {
  const std::string path = iso_.home() + "/a/b/creds";
  Credentials c = sample();
  // The path lies outside the usual folder, and two levels of it do not exist yet.
  c.SaveFile(path);
  EXPECT_TRUE(LoadCredentialsFile(path).has_value());
  ZINDLE_SKIP_ON_WINDOWS(kOwnerOnlyOnWindows);
  struct stat st {};
  ASSERT_EQ(stat((iso_.home() + "/a/b").c_str(), &st), 0);
  // Looks at the bits for group and others alone, because what the owner may do is not the point
  // here.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(CredentialsTest, FailedRenameIsReportedAndLeavesNoTemporaryFile) {
  // A folder where the file should be: everything succeeds up to the
  // rename, which cannot replace a folder with a file.
  const std::string path = zdir() + "/credentials-prod";
  // The inner folder keeps the target from being empty and shows afterwards that its content was
  // not touched.
  fs::create_directories(path + "/inside");
  Credentials c = sample();
  try {
    c.Save();
    FAIL() << "saved over a folder";
  } catch (const Error& e) {
    // The prefix marks a failure at the rename. The next test relies on the opposite, that an
    // earlier failure does not carry it.
    EXPECT_EQ(e.message().rfind("save credentials: ", 0), 0u) << e.message();
  }
  EXPECT_TRUE(fs::is_directory(path + "/inside"));
  // One entry means that the temporary file, which had been written by then, was removed.
  EXPECT_EQ(DirEntries(zdir()), std::vector<std::string>{"credentials-prod"});
}

TEST_F(CredentialsTest, FailedSaveLeavesTheOldFileIntact) {
  // A name so long that the temporary name derived from it exceeds the
  // file system's name limit: the old file exists, the write fails before
  // the rename, and this holds even for the super-user.
  const std::string path = zdir() + "/" + std::string(250, 'c');
  fs::create_directories(zdir());
  WriteFile(path, kGood);
  Credentials c = sample();
  try {
    c.SaveFile(path);
    FAIL() << "saved";
  } catch (const Error& e) {
    // The message must not start with the rename's prefix. Otherwise the failure happened at a
    // later step than the one this test is about.
    EXPECT_NE(e.message().rfind("save credentials: ", 0), 0u) << e.message();
  }
  EXPECT_EQ(ReadFile(path), kGood);
  EXPECT_EQ(DirEntries(zdir()), std::vector<std::string>{std::string(250, 'c')});
}

TEST_F(CredentialsTest, ExpiresWithinUsesTheReplaceableClock) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The quarter of a second and the offsets in the table are exact in binary, so rounding cannot
  // tip the row that sits on the limit.
  const platform::TimePoint now = platform::TimePoint(seconds(1700000000)) + milliseconds(250);
  platform::SetClock([now] { return now; });
  const double t = platform::UnixSeconds(now);
  // Compares the time left with the allowance, limit included: 60 seconds left within 60 is true,
  // 61 is false. With an allowance of 0 the question becomes whether the record has expired, so -1
  // is true and 0.5 is false.
  const struct {
    double expiresIn;
    std::chrono::nanoseconds within;
    bool want;
  } cases[] = {
      {59.5, seconds(60), true}, {61, seconds(60), false},
      {60, seconds(60), true},  // at the limit counts as expiring
      {-1, seconds(0), true},   // already expired
      {0.5, seconds(0), false},
  };
  for (const auto& c : cases) {
    Credentials cr;
    cr.ExpiresAt = t + c.expiresIn;
    EXPECT_EQ(cr.ExpiresWithin(c.within), c.want) << "expires in " << c.expiresIn;
  }
}

// One of the two being "local" is enough, and the comparison is case-sensitive.
TEST_F(CredentialsTest, IsLocal) {
  const struct {
    const char* issuer;
    const char* client;
    bool want;
  } cases[] = {{"local", "local", true},
               {"local", "zindle-cli", true},
               {kProdIssuer, "local", true},
               {kProdIssuer, "zindle-cli", false},
               {"LOCAL", "zindle-cli", false}};
  for (const auto& c : cases) {
    Credentials cr;
    cr.Issuer = c.issuer;
    cr.ClientID = c.client;
    EXPECT_EQ(cr.IsLocal(), c.want) << c.issuer << " " << c.client;
  }
}

// JSON has no way to write infinity, so encoding must fail instead of producing a file that could
// not be loaded again.
TEST_F(CredentialsTest, EncodeRefusesANonFiniteExpiry) {
  Credentials c = sample();
  c.ExpiresAt = std::numeric_limits<double>::infinity();
  EXPECT_THROW(encodeCredentials(c), Error);
}

// ------------------------------------------------------ UpdateCredentials

TEST_F(CredentialsTest, UpdateHandsOverTheFileAsItIsNowAndSavesOnlyWhenAsked) {
  // The file already selects "org-2", so a write by the first change would be visible.
  const std::string path = writeCreds(kGood);
  std::optional<Credentials> seen;
  // The callback changes the record and then asks to keep the file, so the change must not reach
  // the disk.
  auto updated = UpdateCredentials("prod", [&](std::optional<Credentials>& current) {
    seen = current;
    current->ActiveOrgID = "org-9";
    return Update::kKeep;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->AccessToken, "at");
  EXPECT_EQ(ReadFile(path), kGood);  // kept: nothing written

  // Starts from the file again, not from the record the first call changed.
  updated = UpdateCredentials("prod", [&](std::optional<Credentials>& current) {
    current->ActiveOrgID = "org-9";
    return Update::kSave;
  });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->ActiveOrgID, "org-9");
  EXPECT_EQ(LoadCredentialsFile(path)->ActiveOrgID, "org-9");
  // The members the change did not touch are carried over. "env" is new in the text: the planted
  // file had none, it was read as "prod", and saving writes it out.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"access_token\": \"at\",\n"
            "  \"active_org_id\": \"org-9\",\n"
            "  \"client_id\": \"zindle-cli\",\n"
            "  \"email\": \"a@b.c\",\n"
            "  \"env\": \"prod\",\n"
            "  \"expires_at\": 1700000000.5,\n"
            "  \"issuer\": \"https://auth.zindlehq.net/realms/vyr\",\n"
            "  \"org_id\": \"org-1\",\n"
            "  \"refresh_token\": \"rt\",\n"
            "  \"version\": 2,\n"
            "  \"zindle_url\": \"https://api.zindlehq.net\"\n"
            "}");
  // The lock file stays in the folder after the change is done, so code that lists the folder has
  // to expect it.
  EXPECT_EQ(DirEntries(zdir()),
            (std::vector<std::string>{"credentials-prod", "credentials-prod.lock"}));
}

// The callback runs even without a sign-in and receives an empty optional, so it must check before
// using it. Asking to save while it is still empty creates no file.
TEST_F(CredentialsTest, UpdateWithoutASignInWritesNothing) {
  bool called = false;
  const auto updated = UpdateCredentials("prod", [&](std::optional<Credentials>& current) {
    called = true;
    EXPECT_FALSE(current.has_value());
    return Update::kSave;
  });
  EXPECT_TRUE(called);
  EXPECT_FALSE(updated.has_value());
  EXPECT_FALSE(fs::exists(CredentialsPath("prod")));
}

TEST_F(CredentialsTest, AFailedChangeWritesNothingAndLetsTheNextOneIn) {
  const std::string path = writeCreds(kGood);
  // The record is changed before the exception, to show that a half-finished change is dropped and
  // the exception reaches the caller.
  EXPECT_THROW(UpdateCredentials("prod",
                                 [](std::optional<Credentials>& current) -> Update {
                                   current->AccessToken = "half-done";
                                   throw Error("refused");
                                 }),
               Error);
  EXPECT_EQ(ReadFile(path), kGood);
  // The lock went with the failure: the next change does not wait for it.
  const auto start = std::chrono::steady_clock::now();
  UpdateCredentials("prod", [](std::optional<Credentials>&) { return Update::kKeep; });
  // The waiting limit serves as the yardstick: a lock left behind would hold this call up for that
  // long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCredentialsLockWait);
  EXPECT_EQ(CredentialsLockPath("prod"), platform::JoinPath(zdir(), "credentials-prod.lock"));
}

TEST_F(CredentialsTest, ChangesOfOneEnvironmentTakeTurns) {
  // The email member serves as the counter, with empty text standing for 0.
  writeCreds(withMember("email", "\"\""));
  // Each change reads the counter another change may have saved; were two
  // of them to run at once, one increment would be lost.
  constexpr int kChanges = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kChanges; ++i) {
    threads.emplace_back([] {
      UpdateCredentials("prod", [](std::optional<Credentials>& current) {
        const int n = current->Email.empty() ? 0 : std::stoi(current->Email);
        // Widens the gap between reading and saving. Without turns, two threads could both read 2
        // and both write 3, and the total would end below 6.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        current->Email = std::to_string(n + 1);
        return Update::kSave;
      });
    });
  }
  // The threads must have finished before the total is read, and a thread object may not be
  // destroyed while it is still joinable.
  for (auto& t : threads) t.join();
  EXPECT_EQ(LoadCredentials("prod")->Email, std::to_string(kChanges));
}

TEST_F(CredentialsTest, ChangesGoToTheFileTheRecordWasReadFrom) {
  // india's file claims to be prod's (a copied file, or one without "env",
  // which reads as prod).
  fs::create_directories(zdir());
  const std::string india = zdir() + "/credentials-india";
  WriteFile(india, kGood);
  const std::optional<Credentials> held = LoadCredentials("india");
  ASSERT_TRUE(held.has_value());
  // Env comes from the content, with "prod" as the fallback, while FileEnv records the environment
  // the file was loaded for. The two may differ.
  EXPECT_EQ(held->Env, "prod");
  EXPECT_EQ(held->FileEnv, "india");
  // Loading by path names no environment, so FileEnv stays empty.
  EXPECT_EQ(LoadCredentialsFile(india)->FileEnv, "");

  // Goes by FileEnv. Going by Env would save india's sign-in as prod's, and the folder listing
  // below would show a credentials-prod file.
  const auto updated = UpdateCredentialsOf(*held, [](std::optional<Credentials>& current) {
    EXPECT_EQ(current->FileEnv, "india");
    current->ZindleURL = "https://api.in.zindlehq.net";
    return Update::kSave;
  });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->FileEnv, "india");
  EXPECT_EQ(LoadCredentials("india")->ZindleURL, "https://api.in.zindlehq.net");
  EXPECT_EQ(DirEntries(zdir()),
            (std::vector<std::string>{"credentials-india", "credentials-india.lock"}));

  // A record that came from no environment's file cannot say where it goes.
  Credentials loose = sample();
  const std::string before = ReadFile(india);
  const Error err = testing::ErrorFrom([&] {
    UpdateCredentialsOf(loose, [](std::optional<Credentials>&) { return Update::kSave; });
  });
  EXPECT_EQ(err.message(), "save credentials: the record was not read from any environment's file");
  EXPECT_EQ(ReadFile(india), before);
  EXPECT_FALSE(fs::exists(zdir() + "/credentials-prod"));
}

TEST_F(CredentialsTest, ANewSignInReplacesTheWholeFile) {
  const std::string path = writeCreds(kGood);
  Credentials fresh = sample();
  fresh.Env = "prod";
  // The planted file selects "org-2" and the new record selects nothing, so merging the two would
  // show. The returned record has its FileEnv and version filled in.
  const Credentials saved = ReplaceCredentials("prod", fresh);
  EXPECT_EQ(saved.FileEnv, "prod");
  EXPECT_EQ(saved.Version, 2);
  // Nothing of the old sign-in survives: not its selected organisation.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"access_token\": \"tok<&>\\\"\\\\\\n\",\n"
            "  \"active_org_id\": \"\",\n"
            "  \"client_id\": \"zindle-cli\",\n"
            "  \"email\": \"zoë@example.com\",\n"
            "  \"env\": \"prod\",\n"
            "  \"expires_at\": 1700000000.25,\n"
            "  \"issuer\": \"https://auth.zindlehq.net/realms/vyr\",\n"
            "  \"org_id\": \"org-1\",\n"
            "  \"refresh_token\": \"\",\n"
            "  \"version\": 2,\n"
            "  \"zindle_url\": \"https://api.zindlehq.net\"\n"
            "}");
  EXPECT_EQ(LoadCredentials("prod")->ActiveOrgID, "");
  EXPECT_EQ(LoadCredentials("prod")->AccessToken, "tok<&>\"\\\n");
}

TEST_F(CredentialsTest, SigningOutWaitsForAChangeUnderWay) {
  const std::string path = writeCreds(kGood);
  // A refresh that holds the lock while it waits for the provider, and a
  // sign-out that arrives meanwhile: the sign-out must come last, or the
  // refresh would write the sign-in back after it.
  std::mutex mu;
  std::condition_variable cv;
  // Set and read under the mutex, as two threads use it.
  bool inside = false;
  std::thread refresh([&] {
    UpdateCredentials("prod", [&](std::optional<Credentials>& current) {
      {
        std::lock_guard lock(mu);
        inside = true;
      }
      cv.notify_all();
      // Keeps the lock long enough for the sign-out on the main thread to arrive while the change
      // is still under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      current->AccessToken = "refreshed";
      return Update::kSave;
    });
  });
  {
    // Waits until the change has begun and so holds the lock; without this the sign-out might run
    // first and prove nothing. The predicate also covers a notification sent before the wait
    // starts.
    std::unique_lock lock(mu);
    // Expects and does not assert: an early return would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
  }
  // Blocks until the change has saved and released its lock, then removes what it wrote.
  const bool removed = RemoveCredentials("prod");
  // Joined before the file is looked for, so a late save by the other thread could not slip past
  // the check.
  refresh.join();
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(path));
  // A second sign-out reports false instead of throwing.
  EXPECT_FALSE(RemoveCredentials("prod"));  // nothing left to remove
}

}  // namespace
}  // namespace zindle::config
