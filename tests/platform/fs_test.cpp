/*
 * Checks path handling, folder creation, reading and removal of files, and above all the
 * replacement of a file in one step. The replacement writes to a randomly named temporary file
 * beside the target and then renames it, so the tests look at both the target's contents and the
 * folder's entries: after a failure the old target must be intact and no temporary file may
 * remain. Error messages are compared too, as they name the operation, the path and the system's
 * reason. Umask and environment are shared by the whole process, so scoped helpers change them for
 * one test at a time.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "platform/filewriter.h"
#include "support/testenv.h"

namespace zindle::platform {
namespace {

using zindle::testing::DirEntries;
using zindle::testing::ReadFile;
using zindle::testing::ScopedEnv;
using zindle::testing::ScopedFileSizeLimit;
using zindle::testing::TempDir;
using zindle::testing::WriteFile;

// Drops the file-type bits of st_mode and keeps the permissions with the setuid, setgid and sticky
// bits, so a stray special bit also fails a comparison.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process's file-creation mask for one test.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one in the same call, which is what the
  // destructor puts back.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(PathTest, JoinDirBase) {
  // A trailing slash is only trimmed from the folder part: "a/b/" gives "a/b" and "b", where the
  // POSIX dirname would give "a". The root is its own folder and base name, and an empty path
  // gives "." for both.
  struct Case {
    std::string path, dir, base;
  } cases[] = {
      {"/home/u/.zindle/credentials-prod", "/home/u/.zindle", "credentials-prod"},
      {"credentials-prod", ".", "credentials-prod"},
      {"a/b/", "a/b", "b"},
      {"/a", "/", "a"},
      {"/", "/", "/"},
      {"", ".", "."},
      {"a//b", "a", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(JoinPath("/home/u", ".zindle"), "/home/u/.zindle");
  // Slashes on both sides of the seam collapse into one, while an empty side adds no slash at all.
  EXPECT_EQ(JoinPath("/home/u/", "/.zindle"), "/home/u/.zindle");
  EXPECT_EQ(JoinPath("/", "etc"), "/etc");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("x", ""), "x");
}

TEST(EnvTest, HomeDirAndGetenv) {
  ScopedEnv env;
  env.Set("HOME", "/somewhere/else");
  EXPECT_EQ(HomeDir(), "/somewhere/else");
  // An empty HOME counts as no HOME, and the folder then comes from the user's entry in the
  // password database.
  env.Set("HOME", "");
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(HomeDir(), pw->pw_dir);
  env.Unset("ZINDLE_TEST_UNSET_VARIABLE");
  EXPECT_EQ(Getenv("ZINDLE_TEST_UNSET_VARIABLE"), "");
  env.Set("ZINDLE_TEST_UNSET_VARIABLE", "v");
  EXPECT_EQ(Getenv("ZINDLE_TEST_UNSET_VARIABLE"), "v");
}

TEST(MakeDirsTest, CreatesParentsAndAcceptsExisting) {
  TempDir tmp;
  // Pins the mask so the result does not depend on the caller's; 022 takes nothing away from 0700.
  ScopedUmask mask(022);
  const std::string deep = tmp.file("a/b/c");
  MakeDirs(deep, 0700);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(ModeOf(deep), 0700u);
  // Parents created on the way get the requested mode too, not a wider default.
  EXPECT_EQ(ModeOf(tmp.file("a")), 0700u);
  MakeDirs(deep, 0700);  // already there
  MakeDirs(tmp.file("a/b/c/"), 0700);
}

TEST(MakeDirsTest, RefusesAFileInTheWay) {
  TempDir tmp;
  WriteFile(tmp.file("f"), "x");
  // The file is once the last part of the path and once a parent. In both cases the message names
  // the path that was asked for, not the part that is in the way.
  for (const std::string& path : {tmp.file("f"), tmp.file("f/sub")}) {
    try {
      MakeDirs(path, 0700);
      ADD_FAILURE() << "no error for " << path;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "mkdir " + path + ": Not a directory");
    }
  }
}

TEST(ReadFileTest, MissingFolderAndFile) {
  TempDir tmp;
  EXPECT_EQ(ReadFileIfExists(tmp.file("missing")), std::nullopt);
  EXPECT_EQ(ReadFileIfExists(tmp.file("missing-dir/missing")), std::nullopt);

  // The length is given because a plain literal would end at the zero byte: 4 + 1 + 4 = 9 bytes
  // must survive the round trip.
  WriteFile(tmp.file("f"), std::string("data\0more", 9));
  EXPECT_EQ(ReadFileIfExists(tmp.file("f")), std::string("data\0more", 9));
  WriteFile(tmp.file("empty"), "");
  // An empty file gives an empty string, which callers can tell from the nullopt of a missing one.
  EXPECT_EQ(ReadFileIfExists(tmp.file("empty")), "");

  std::filesystem::create_directory(tmp.file("dir"));
  try {
    // Linux lets a folder be opened for reading and refuses only the read, hence "read" in this
    // message and "open" in the one below.
    ReadFileIfExists(tmp.file("dir"));
    ADD_FAILURE() << "a folder read as a file";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read " + tmp.file("dir") + ": Is a directory");
  }
  // A path below a regular file is an error, not a missing file.
  try {
    ReadFileIfExists(tmp.file("f/x"));
    ADD_FAILURE() << "a path under a file read as missing";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + tmp.file("f/x") + ": Not a directory");
  }
}

TEST(RemoveFileTest, ExistingMissingAndFolder) {
  TempDir tmp;
  WriteFile(tmp.file("f"), "x");
  EXPECT_TRUE(RemoveFile(tmp.file("f")));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("f")));
  // A second removal returns false and does not throw: a missing file is a normal outcome, unlike
  // the folder below.
  EXPECT_FALSE(RemoveFile(tmp.file("f")));
  std::filesystem::create_directory(tmp.file("dir"));
  EXPECT_THROW(RemoveFile(tmp.file("dir")), Error);
}

TEST(TempNameTest, HiddenRandomNameInTheSameFolder) {
  const std::string a = TempNameFor("/x/y/credentials-prod");
  // A dot, the target's name, 12 random characters and ".tmp". The folder stays the same because a
  // rename cannot cross file systems.
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(/x/y/\.credentials-prod\.[a-z0-9]{12}\.tmp)")))
      << a;
  EXPECT_NE(a, TempNameFor("/x/y/credentials-prod"));
}

TEST(WriteFileAtomicTest, NewFileGetsTheMode) {
  TempDir tmp;
  const std::string path = tmp.file("credentials-prod");
  WriteFileAtomic(path, "{\"a\":1}");
  EXPECT_EQ(ReadFile(path), "{\"a\":1}");
  // With no options given, the file is readable and writable by its owner only.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(DirEntries(tmp.path()), std::vector<std::string>{"credentials-prod"});
}

TEST(WriteFileAtomicTest, ModeOptions) {
  struct Case {
    const char* name;
    unsigned oldMode;  // 0: no old file
    // In order: the mode, whether an existing file's mode is kept, and whether the umask applies
    // to a new file.
    AtomicWriteOptions options;
    unsigned want;
  } cases[] = {
      {"replaced file gets the given mode", 0644, {0600, false, false}, 0600},
      {"old mode kept", 0640, {0644, true, false}, 0640},
      {"new file with keep", 0, {0644, true, false}, 0644},
      {"umask applied", 0, {0666, false, true}, 0644},
      {"kept mode not masked", 0666, {0666, true, true}, 0666},
  };
  // With this mask a new file asked for as 0666 ends as 0666 & ~022 = 0644, while a mode kept from
  // an old file stays 0666. The first case shows that without the keep flag the old 0644 is not
  // carried over.
  ScopedUmask mask(022);
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = tmp.file("config.json");
    if (c.oldMode != 0) {
      WriteFile(path, "old");
      // Sets the old mode exactly; the mask above would otherwise have cut 0666 down to 0644.
      chmod(path.c_str(), c.oldMode);
    }
    WriteFileAtomic(path, "new", c.options);
    EXPECT_EQ(ReadFile(path), "new") << c.name;
    EXPECT_EQ(ModeOf(path), c.want) << c.name;
    EXPECT_EQ(DirEntries(tmp.path()), std::vector<std::string>{"config.json"}) << c.name;
  }
}

TEST(WriteFileAtomicTest, RenameFailureLeavesTargetAndNoTempFile) {
  TempDir tmp;
  // A folder where the file should go: creating and writing the temporary
  // file work, the rename over the folder fails (also for root).
  const std::string path = tmp.file("credentials-prod");
  std::filesystem::create_directory(path);
  // Makes the folder non-empty and gives the test something to find again after the failed rename.
  WriteFile(path + "/inside", "kept");
  try {
    WriteFileAtomic(path, "secret");
    ADD_FAILURE() << "rename over a folder succeeded";
  } catch (const Error& e) {
    // The marker lets a caller tell a failed rename from an earlier failure to create or write;
    // the write test below checks that it is absent there.
    EXPECT_TRUE(Has<RenameFailed>(e));
    // The message holds both names, temporary file first and target second. The reason is left
    // open as ".+", since it is the system's wording.
    EXPECT_TRUE(std::regex_match(
        e.message(), std::regex("rename " + tmp.path() +
                                R"(/\.credentials-prod\.[a-z0-9]{12}\.tmp )" + path + ": .+")))
        << e.message();
    EXPECT_EQ(e.Wrap("save credentials").message(), "save credentials: " + e.message());
  }
  EXPECT_EQ(ReadFile(path + "/inside"), "kept");
  EXPECT_EQ(DirEntries(tmp.path()), std::vector<std::string>{"credentials-prod"});
}

TEST(WriteFileAtomicTest, WriteFailureLeavesOldFileAndNoTempFile) {
  TempDir tmp;
  const std::string path = tmp.file("big");
  WriteFile(path, "old");
  {
    // 4096 bytes against a limit of 16 makes the write itself fail, before any rename. The block
    // ends the limit before the checks that follow.
    ScopedFileSizeLimit limit(16);
    try {
      WriteFileAtomic(path, std::string(4096, 'x'));
      ADD_FAILURE() << "write beyond the size limit succeeded";
    } catch (const Error& e) {
      EXPECT_FALSE(Has<RenameFailed>(e));
      EXPECT_TRUE(e.message().starts_with("write " + tmp.path() + "/.big.")) << e.message();
      EXPECT_TRUE(e.message().ends_with(": File too large")) << e.message();
    }
  }
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(DirEntries(tmp.path()), std::vector<std::string>{"big"});
}

TEST(WriteFileAtomicTest, CreateFailureNamesTheTemporaryFile) {
  TempDir tmp;
  WriteFile(tmp.file("file"), "x");
  // The parent folder is missing in one case and is a regular file in the other; either way the
  // temporary file cannot be created.
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {tmp.file("missing/credentials-prod"), "No such file or directory"},
      {tmp.file("file/credentials-prod"), "Not a directory"},
  };
  for (const auto& c : cases) {
    try {
      WriteFileAtomic(c.path, "x");
      ADD_FAILURE() << c.path;
    } catch (const Error& e) {
      // The random part of the name cannot be predicted, so only the start and the end of the
      // message are compared.
      EXPECT_TRUE(e.message().starts_with("create " + DirName(c.path) + "/.credentials-prod."))
          << e.message();
      EXPECT_TRUE(e.message().ends_with(": " + c.reason)) << e.message();
    }
  }
  EXPECT_EQ(ReadFile(tmp.file("file")), "x");
}

TEST(AtomicFileTest, CommitReplacesTheTarget) {
  TempDir tmp;
  const std::string path = tmp.file("export.json");
  WriteFile(path, "old");
  AtomicFile f(path, {0600, false, false});
  EXPECT_EQ(DirName(f.tempPath()), tmp.path());
  f.Write("[1,");
  f.Write("");
  f.Write("2]");
  EXPECT_EQ(ReadFile(path), "old");  // nothing visible before the commit
  // The bytes are already in the temporary file before the commit, in the order written; the empty
  // write adds nothing.
  EXPECT_EQ(ReadFile(f.tempPath()), "[1,2]");
  f.Commit();
  EXPECT_EQ(ReadFile(path), "[1,2]");
  EXPECT_EQ(DirEntries(tmp.path()), std::vector<std::string>{"export.json"});
  // A commit spends the object: a second commit or a later write throws and does not touch the
  // finished target.
  EXPECT_THROW(f.Commit(), Error);
  EXPECT_THROW(f.Write("more"), Error);
}

TEST(AtomicFileTest, DestructorDiscardsAndNeverCommits) {
  TempDir tmp;
  const std::string path = tmp.file("export.json");
  WriteFile(path, "old");
  // Declared outside the block because the name is still needed after the AtomicFile is gone.
  std::string temp;
  {
    AtomicFile f(path, {});
    temp = f.tempPath();
    f.Write("partial");
    EXPECT_TRUE(std::filesystem::exists(temp));
  }
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(DirEntries(tmp.path()), std::vector<std::string>{"export.json"});
}

TEST(AtomicFileTest, FailedCommitRemovesTheTemporaryFile) {
  TempDir tmp;
  const std::string path = tmp.file("out");
  AtomicFile f(path, {});
  f.Write("data");
  // Created only after the AtomicFile is open, so the failure comes from the rename in Commit and
  // not from the constructor.
  std::filesystem::create_directory(path);  // appears while the file is written
  EXPECT_THROW(f.Commit(), Error);
  EXPECT_FALSE(std::filesystem::exists(f.tempPath()));
  EXPECT_EQ(DirEntries(tmp.path()), std::vector<std::string>{"out"});
  EXPECT_THROW(f.Write("more"), Error);  // spent
}

TEST(IsWritableDirTest, FolderFileAndMissing) {
  TempDir tmp;
  // Receives the reason when the answer is false; the checks below read it only in that case.
  std::string why;
  EXPECT_TRUE(IsWritableDir(tmp.path(), &why));
  WriteFile(tmp.file("f"), "x");
  EXPECT_FALSE(IsWritableDir(tmp.file("f"), &why));
  EXPECT_EQ(why, tmp.file("f") + " is not a folder");
  EXPECT_FALSE(IsWritableDir(tmp.file("missing"), &why));
  EXPECT_EQ(why, "stat " + tmp.file("missing") + ": No such file or directory");
}

TEST(StatPathTest, KindsOfPath) {
  TempDir tmp;
  const std::string file = tmp.path() + "/file", link = tmp.path() + "/link";
  WriteFile(file, "x");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // A device such as /dev/null exists but is neither a folder nor a regular file, so dir and
  // regular both being false does not mean the path is missing.
  struct Case {
    std::string path;
    bool exists, dir, regular;
  } cases[] = {
      {file, true, false, true},
      {link, true, false, true},  // links followed
      {tmp.path(), true, true, false},
      {"/dev/null", true, false, false},
      {tmp.path() + "/none", false, false, false},
  };
  for (const auto& c : cases) {
    const PathKind k = StatPath(c.path);
    EXPECT_EQ(k.exists, c.exists) << c.path;
    EXPECT_EQ(k.dir, c.dir) << c.path;
    EXPECT_EQ(k.regular, c.regular) << c.path;
  }
}

TEST(FinalTargetTest, LinksResolveOtherPathsStay) {
  TempDir tmp;
  // Results are compared as text, so the expected paths start from the resolved folder in case the
  // temporary folder is itself reached through a link.
  const std::string real = std::filesystem::canonical(tmp.path()).string();
  MakeDirs(real + "/d", 0700);
  WriteFile(real + "/d/file", "x");
  // Link texts are relative to the folder that holds the link, not to the current one: "chain"
  // leads to "rel" and from there to "d/file".
  ASSERT_EQ(symlink("d/file", (real + "/rel").c_str()), 0);
  ASSERT_EQ(symlink("rel", (real + "/chain").c_str()), 0);
  ASSERT_EQ(symlink("missing", (real + "/dangling").c_str()), 0);
  EXPECT_EQ(FinalTarget(real + "/rel"), real + "/d/file");
  EXPECT_EQ(FinalTarget(real + "/chain"), real + "/d/file");
  // A link to nothing gives back the link's own path, not the path of its missing target.
  EXPECT_EQ(FinalTarget(real + "/dangling"), real + "/dangling");
  EXPECT_EQ(FinalTarget(real + "/d/file"), real + "/d/file");
  EXPECT_EQ(FinalTarget("relative/none"), "relative/none");
}

TEST(FileWriterTest, TruncatesOrKeepsAndNamesFailures) {
  TempDir tmp;
  const std::string file = tmp.path() + "/out";
  WriteFile(file, "old contents");
  { FileWriter probe(file, FileWriter::Open::kExisting); }
  // Opening with kExisting and writing nothing leaves the contents alone, so it can serve as a
  // test of whether the file can be opened.
  EXPECT_EQ(ReadFile(file), "old contents");
  {
    FileWriter out(file, FileWriter::Open::kTruncate);
    EXPECT_TRUE(out.Write("new"));
    out.Close();
    out.Close();  // once closed, nothing more happens
  }
  EXPECT_EQ(ReadFile(file), "new");
  // kExisting must not create the file: a missing one is an error, and the next check finds
  // nothing left behind.
  EXPECT_THROW(FileWriter(tmp.path() + "/none", FileWriter::Open::kExisting), Error);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/none"));

  // A device that refuses every byte: the error names the file and why.
  if (std::filesystem::exists("/dev/full")) {
    FileWriter full("/dev/full", FileWriter::Open::kTruncate);
    try {
      full.Write("x");
      ADD_FAILURE() << "no error from /dev/full";
    } catch (const Error& err) {
      EXPECT_EQ(err.message(), "write /dev/full: No space left on device");
    }
  }
}

TEST(UmaskTest, ReadsWithoutChanging) {
  for (mode_t m : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    ScopedUmask mask(m);
    EXPECT_EQ(CurrentUmask(), m);
    // The system has no call that only reads the mask; it has to be set and put back. Setting m
    // again returns the mask in force, which shows that CurrentUmask restored it.
    const mode_t now = umask(m);
    EXPECT_EQ(now, m);
  }
}

}  // namespace
}  // namespace zindle::platform
