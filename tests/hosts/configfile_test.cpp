/*
 * Exercises replacing a host's config file without losing what another program wrote. A snapshot
 * records what was read, and a write made from it goes ahead only if the file on disk still
 * matches. editConfigText joins the two: it reads, calls the edit, writes, and starts over when
 * the file changed in between, up to a fixed number of tries. The tests use real files in
 * temporary folders and look at the bytes, permission bits, links and folder contents left behind.
 */
#include "hosts/configfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hosts/hosts.h"
#include "hosts_testing.h"
#include "platform/fs.h"

namespace zindle::hosts {
namespace {

using testing::DirEntries;
using testing::ErrorFrom;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Masks off the file type but keeps the set-ID and sticky bits along with rwx: a regular file's
// 0100644 gives 0644. stat follows links, so for a link this is the mode of its target. A failed
// stat is recorded without ending the test.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteFileTest, NewFileInMissingFoldersGets0644And0755) {
  TempDir t;
  const std::string path = t.file("a/b/config.json");
  writeFile(path, "{}\n");
  EXPECT_EQ(ReadFile(path), "{}\n");
  // The skip stands after the content check, so that part still runs on Windows.
  ZINDLE_SKIP_ON_WINDOWS(
      "Windows has no permission bits (a new file gets its folder's access list)");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(t.file("a")), 0755u);
  EXPECT_EQ(modeOf(t.file("a/b")), 0755u);
}

TEST(WriteFileTest, ReplacingKeepsThePermissionBitsAndLeavesNoTemporaryFile) {
  TempDir t;
  const std::string path = t.file("config.toml");
  WriteFile(path, "old");
  // 0600 differs from the 0644 a new file gets, so a replacement that failed to carry the old mode
  // over would show.
  ASSERT_TRUE(platform::Chmod(path, 0600));
  writeFile(path, "new");
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(DirEntries(t.path()), std::vector<std::string>{"config.toml"});
  ZINDLE_SKIP_ON_WINDOWS(
      "Windows has no permission bits (the owner-only access list is tested in tests/windows)");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(WriteFileTest, ASymbolicLinkStaysALinkAndItsTargetIsReplacedInItsOwnFolder) {
  ZINDLE_SKIP_ON_WINDOWS(testing::kNoSymlinksOnWindows);
  TempDir t;
  std::filesystem::create_directories(t.file("dotfiles/cursor"));
  std::filesystem::create_directories(t.file("home/.cursor"));
  const std::string target = t.file("dotfiles/cursor/mcp.json");
  WriteFile(target, "{}");
  ASSERT_TRUE(platform::Chmod(target, 0640));
  // A relative link, and a link to that link.
  const std::string link = t.file("home/.cursor/mcp.json");
  std::filesystem::create_symlink("../../dotfiles/cursor/mcp.json", t.file("home/.cursor/hop"));
  std::filesystem::create_symlink("hop", link);

  // The chain is mcp.json to hop to ../../dotfiles/cursor/mcp.json, with a relative text taken
  // from the folder of the link that holds it. The .. parts stay in the result: cutting them out
  // as text would give a wrong path if a folder on the way were itself a link.
  EXPECT_EQ(finalTarget(link), t.file("home/.cursor/../../dotfiles/cursor/mcp.json"));
  const FileSnapshot snap = readSnapshot(link);
  EXPECT_TRUE(snap.exists);
  writeFile(snap, "{\"new\": 1}\n");

  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "hop");
  EXPECT_EQ(ReadFile(target), "{\"new\": 1}\n");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(DirEntries(t.file("home/.cursor")), (std::vector<std::string>{"hop", "mcp.json"}));
  EXPECT_EQ(DirEntries(t.file("dotfiles/cursor")), std::vector<std::string>{"mcp.json"});
}

TEST(WriteFileTest, ADanglingLinkIsRefusedAndCreatesNothing) {
  ZINDLE_SKIP_ON_WINDOWS(testing::kNoSymlinksOnWindows);
  TempDir t;
  const std::string link = t.file("config.toml");
  std::filesystem::create_symlink(t.file("repo/codex/config.toml"), link);
  const FileSnapshot snap = readSnapshot(link);
  // A dangling link reads as not existing, just like a missing file. The write has to tell the two
  // apart, since a missing file is created and a dangling link is refused.
  EXPECT_FALSE(snap.exists);
  const Error err = ErrorFrom([&] { writeFile(snap, "model = \"x\"\n"); });
  EXPECT_EQ(err.message(), link + " is a symbolic link to " + t.file("repo/codex/config.toml") +
                               ", which does not exist: refusing to change it — fix it first");
  EXPECT_TRUE(Has<Refusal>(err));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Writing normally creates missing folders, so the refusal must come before that step: not even
  // the first folder of the target may appear.
  EXPECT_FALSE(std::filesystem::exists(t.file("repo")));
}

TEST(WriteFileTest, AReadOnlyFileIsRefusedAndKept) {
  TempDir t;
  const std::string path = t.file("mcp.json");
  WriteFile(path, "{}\n");
  ASSERT_TRUE(platform::Chmod(path, 0444));
  // On POSIX a rename over this file needs write permission on the folder alone, so the system
  // would let the replacement through. The refusal therefore depends on looking at the file's own
  // mode first.
  const Error err = ErrorFrom([&] { writeFile(readSnapshot(path), "{\"a\": 1}\n"); });
  // Windows says why in its own terms: the read-only attribute.
  EXPECT_EQ(err.message(),
            path +
                (testing::OnWindows() ? " is read-only (its read-only attribute is set)"
                                      : " is read-only (its owner has no write permission)") +
                ": refusing to change it — fix it first");
  EXPECT_TRUE(Has<Refusal>(err));
  EXPECT_EQ(ReadFile(path), "{}\n");
  EXPECT_EQ(DirEntries(t.path()), std::vector<std::string>{"mcp.json"});
}

TEST(WriteFileTest, ALoopOfLinksIsAnError) {
  ZINDLE_SKIP_ON_WINDOWS(testing::kNoSymlinksOnWindows);
  TempDir t;
  std::filesystem::create_symlink("b", t.file("a"));
  std::filesystem::create_symlink("a", t.file("b"));
  // The links point at each other, so following them has to end in the system's error for a cycle
  // instead of going round for ever.
  EXPECT_NE(ErrorFrom([&] { writeFile(t.file("a"), "x"); }).message().find("Too many levels"),
            std::string::npos);
}

TEST(WriteFileTest, AFileChangedSinceTheReadIsNotOverwritten) {
  TempDir t;
  const std::string path = t.file("claude.json");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      // Same size, written in place within the same clock tick: only the
      // bytes tell.
      {"in place, same size", [&] { WriteFile(path, "{\"a\":2}"); }},
      {"replaced by rename",
       [&] {
         // The new file holds the same bytes as the snapshot, so comparing text would find no
         // difference. The change shows only in which file the path now names.
         WriteFile(path + ".new", "{\"a\":1}");
         std::filesystem::rename(path + ".new", path);
       }},
      {"removed", [&] { std::filesystem::remove(path); }},
  };
  for (const Case& c : cases) {
    // Written again for each case, because the one before left the file changed, replaced or
    // removed.
    WriteFile(path, "{\"a\":1}");
    const FileSnapshot snap = readSnapshot(path);
    c.change();
    const Error err = ErrorFrom([&] { writeFile(snap, "{\"mine\":true}"); });
    EXPECT_TRUE(Has<ChangedOnDisk>(err)) << c.name;
    EXPECT_FALSE(unchangedSince(snap)) << c.name;
    if (std::filesystem::exists(path)) {
      EXPECT_NE(ReadFile(path), "{\"mine\":true}") << c.name;
    }
  }
  // A file that appeared after a read that found none.
  std::filesystem::remove(path);
  const FileSnapshot none = readSnapshot(path);
  WriteFile(path, "{}");
  EXPECT_TRUE(Has<ChangedOnDisk>(ErrorFrom([&] { writeFile(none, "{\"mine\":true}"); })));
  EXPECT_EQ(ReadFile(path), "{}");
}

TEST(EditConfigTest, RedoesTheEditOnTheNewTextWhenAnotherWriterCameBetween) {
  TempDir t;
  const std::string path = t.file("claude.json");
  WriteFile(path, "one");
  int calls = 0;
  const bool wrote =
      editConfigText(path, [&](const FileSnapshot& snap) -> std::optional<std::string> {
        ++calls;
        // The host writes its own change after our first read.
        if (calls == 1) WriteFile(path, "two");
        // The result is built from the text just read, so it shows which read won. Writing the
        // first answer again would leave one+mine and lose the host's two.
        return std::string(snap.text) + "+mine";
      });
  EXPECT_TRUE(wrote);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ReadFile(path), "two+mine");
}

TEST(EditConfigTest, GivesUpNamingTheFileWhenItKeepsChanging) {
  TempDir t;
  const std::string path = t.file("claude.json");
  WriteFile(path, "0");
  int calls = 0;
  const Error err = ErrorFrom([&] {
    editConfigText(path, [&](const FileSnapshot&) -> std::optional<std::string> {
      // The file changes after each read and before the write, so no try can succeed. The three
      // calls leave 1, 2 and 3 in turn, and the 3 still there at the end shows that mine was never
      // written.
      WriteFile(path, std::to_string(++calls));
      return std::string("mine");
    });
  });
  EXPECT_EQ(calls, kEditTries);
  EXPECT_EQ(err.message(),
            path +
                " changed on disk while zindle was updating it, 3 times in a row; nothing was "
                "written. Another program keeps rewriting it: close that program (or wait until "
                "it is idle) and try again.");
  EXPECT_EQ(ReadFile(path), "3");
  EXPECT_EQ(DirEntries(t.path()), std::vector<std::string>{"claude.json"});
}

TEST(EditConfigTest, NothingToWrite) {
  TempDir t;
  // Returning nullopt means no change is wanted: the call gives false and does not create the
  // file. The edit sees a missing file as exists false with empty text, not as an error.
  EXPECT_FALSE(editConfigText(t.file("missing.json"),
                              [](const FileSnapshot& s) -> std::optional<std::string> {
                                EXPECT_FALSE(s.exists);
                                EXPECT_EQ(s.text, "");
                                return std::nullopt;
                              }));
  EXPECT_FALSE(testing::Exists(t.file("missing.json")));
}

TEST(ReadSnapshotTest, ALargeFileIsReadWholeAndSurvivesItsCopies) {
  TempDir t;
  const std::string path = t.file("big.json");
  std::string text = "{\"history\": \"";
  text.append(6u << 20, 'x');
  text += "\"}";
  WriteFile(path, text);
  FileSnapshot copy;
  {
    // The original goes out of scope before the copy is used, so the copy must keep the text alive
    // by itself.
    const FileSnapshot snap = readSnapshot(path);
    copy = snap;
  }
  EXPECT_EQ(copy.text.size(), text.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 6 MiB, as EXPECT_EQ
  // would.
  EXPECT_TRUE(copy.text == text);
  EXPECT_TRUE(unchangedSince(copy));
  // The pieces come from the snapshot of the very file being replaced, so its text must stay
  // readable until the last piece is handed over. The two calls must also join without a gap at
  // byte 10.
  writeFile(copy, [&](const Sink& sink) {
    sink(copy.text.substr(0, 10));
    sink(copy.text.substr(10));
  });
  EXPECT_TRUE(ReadFile(path) == text);
}

TEST(ReadSnapshotTest, ReadErrorsOtherThanMissingAreThrown) {
  TempDir t;
  // A folder in the file's place exists but cannot be read. Taking it for a missing file would
  // give an empty snapshot and hide the error.
  std::filesystem::create_directories(t.file("dir.json"));
  EXPECT_EQ(ErrorFrom([&] { readSnapshot(t.file("dir.json")); }).message(),
            "read " + t.file("dir.json") + ": Is a directory");
}

}  // namespace
}  // namespace zindle::hosts
