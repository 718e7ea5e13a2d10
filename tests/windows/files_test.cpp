/*
 * Runs the file, lock and environment functions of the platform layer against the real Windows
 * file system and environment. Most tests work in a temporary folder of their own and write
 * through WriteFileAtomic, FileWriter or AtomicFile, then read the file back. Listing the folder
 * afterwards shows whether a temporary file stayed behind. Some tests call the Win32 API directly,
 * to read an access list or to hold a file open as another program would.
 */
#include "platform/win32.h"
// After windows.h, whose types it uses.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/filelock.h"
#include "platform/filewriter.h"
#include "platform/fs.h"
#include "platform/win32.h"
#include "support/testenv.h"

namespace zindle::platform {
namespace {

using zindle::testing::DirEntries;
using zindle::testing::ErrorFrom;
using zindle::testing::TempDir;

// Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the export
// tells the two apart.
bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A user profile folder outside the console's code page.
constexpr const char* kProfile = "Zoë Ørsted 東京";

TEST(WindowsFiles, NonAsciiFoldersAndFiles) {
  TempDir tmp;
  const std::string dir = JoinPath(JoinPath(tmp.path(), kProfile), ".zindle");
  MakeDirs(dir, 0700);
  const std::string file = JoinPath(dir, "credentials-prod");
  WriteFileAtomic(file, "{\"a\":\"ü\"}\n");
  EXPECT_EQ(ReadFileIfExists(file).value_or("missing"), "{\"a\":\"ü\"}\n");
  // The written file must be the only entry: the temporary file of the atomic write has to be gone
  // by now.
  EXPECT_EQ(DirEntries(dir), std::vector<std::string>{"credentials-prod"});
  EXPECT_FALSE(ReadFileIfExists(JoinPath(dir, "none")).has_value());
  EXPECT_TRUE(RemoveFile(file));
  // Removing a file that is no longer there is reported as false, not thrown as an error.
  EXPECT_FALSE(RemoveFile(file));
}

// An output written in place and the kinds of path it is told from, by
// UTF-8 names outside the ANSI code page.
TEST(WindowsFiles, FileWriterAndPathKindsTakeUtf8Names) {
  TempDir tmp;
  const std::string dir = JoinPath(tmp.path(), kProfile);
  MakeDirs(dir, 0700);
  const std::string file = JoinPath(dir, "export ü.json");
  {
    FileWriter out(file, FileWriter::Open::kTruncate);
    out.Write("[1,\n2]");
    out.Close();
  }
  // Opening with kExisting must neither empty the file nor create one: the content is the same
  // after the probe, and a missing name throws.
  EXPECT_EQ(ReadFileIfExists(file).value_or("missing"), "[1,\n2]");
  { FileWriter probe(file, FileWriter::Open::kExisting); }
  EXPECT_EQ(ReadFileIfExists(file).value_or("missing"), "[1,\n2]");
  EXPECT_THROW(FileWriter(JoinPath(dir, "none"), FileWriter::Open::kExisting), Error);

  const PathKind f = StatPath(file), d = StatPath(dir), none = StatPath(JoinPath(dir, "none"));
  EXPECT_TRUE(f.exists && f.regular && !f.dir);
  EXPECT_TRUE(d.exists && d.dir && !d.regular);
  EXPECT_FALSE(none.exists || none.dir || none.regular);
  // A path that is no link is its own final target and comes back spelled the same, non-ASCII
  // letters included.
  EXPECT_EQ(FinalTarget(file), file);
}

TEST(WindowsFiles, BytesAreWrittenUnchanged) {
  TempDir tmp;
  const std::string file = JoinPath(tmp.path(), "lines");
  // Text mode would turn "\n" into "\r\n" on writing, and on reading would drop the "\r" and take
  // 0x1a (Ctrl-Z) as the end of the file. The literal is split before "c" because c is a hex digit
  // and would otherwise become part of the \x1a escape.
  WriteFileAtomic(file,
                  "a\nb\r\n\x1a"
                  "c");
  EXPECT_EQ(ReadFileIfExists(file).value_or(""),
            "a\nb\r\n\x1a"
            "c");
}

// The Windows meaning of 0700 and 0600: a protected access list with the
// current user alone.
TEST(WindowsFiles, OwnerOnlyFolderAndFile) {
  TempDir tmp;
  const std::string dir = JoinPath(tmp.path(), ".zindle");
  MakeDirs(dir, 0700);
  const std::string file = JoinPath(dir, "credentials-prod");
  WriteFileAtomic(file, "secret");
  for (const std::string& path : {dir, file}) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(
        GetNamedSecurityInfoW(win32::WidePath(path).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
        static_cast<DWORD>(ERROR_SUCCESS))
        << path;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    if (dacl == nullptr || ((control & SE_DACL_PROTECTED) == 0 && RunningUnderWine())) {
      // GTEST_SKIP returns from the test, so the descriptor has to be freed first.
      LocalFree(sd);
      GTEST_SKIP() << "Wine keeps no access list it is given where the file system has no "
                      "extended attributes; it derives one from the Unix mode bits instead";
    }
    // A protected list takes over no entries from the parent folder. The list pointer points into
    // the descriptor, so both checks must come before LocalFree.
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << path;
    EXPECT_EQ(dacl->AceCount, 1) << path;
    LocalFree(sd);
  }
}

// The refusal shows up at the rename step: the error carries RenameFailed, the old content stays
// and the temporary file is removed. The same write succeeds once the file is writable again, so
// the mode alone caused the refusal.
TEST(WindowsFiles, ReadOnlyTargetIsRefusedAndKept) {
  TempDir tmp;
  const std::string file = JoinPath(tmp.path(), "config.json");
  WriteFileAtomic(file, "old");
  ASSERT_TRUE(Chmod(file, 0444));
  const Error err = ErrorFrom([&] { WriteFileAtomic(file, "new"); });
  EXPECT_TRUE(Has<RenameFailed>(err)) << err.message();
  EXPECT_EQ(ReadFileIfExists(file).value_or(""), "old");
  EXPECT_EQ(DirEntries(tmp.path()), std::vector<std::string>{"config.json"});
  ASSERT_TRUE(Chmod(file, 0644));
  WriteFileAtomic(file, "new");
  EXPECT_EQ(ReadFileIfExists(file).value_or(""), "new");
}

// Another program holding the file open for a moment (an indexer, a virus
// scanner) delays the replace instead of failing it.
TEST(WindowsFiles, ReplaceWaitsForAFileHeldBriefly) {
  TempDir tmp;
  const std::string file = JoinPath(tmp.path(), "held.json");
  WriteFileAtomic(file, "old");
  // Share mode 0 keeps everyone else from opening, replacing or deleting the file until this
  // handle is closed.
  HANDLE held = CreateFileW(win32::WidePath(file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The handle is closed about 100 ms later on another thread, while WriteFileAtomic below is
  // still trying to replace the file.
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseHandle(held);
  });
  WriteFileAtomic(file, "new");
  release.join();
  EXPECT_EQ(ReadFileIfExists(file).value_or(""), "new");
  EXPECT_EQ(DirEntries(tmp.path()), std::vector<std::string>{"held.json"});
}

TEST(WindowsFiles, UncommittedAtomicFileLeavesNothing) {
  TempDir tmp;
  const std::string file = JoinPath(tmp.path(), "export.json");
  {
    AtomicFile out(file, AtomicWriteOptions{});
    out.Write("partial");
    // While the file is open its bytes are in one entry of the folder. Leaving the scope without
    // Commit must remove that entry and create no export.json.
    EXPECT_EQ(DirEntries(tmp.path()).size(), 1u);
  }
  EXPECT_TRUE(DirEntries(tmp.path()).empty());
}

TEST(WindowsFiles, WritableFolder) {
  TempDir tmp;
  std::string why;
  EXPECT_TRUE(IsWritableDir(tmp.path(), &why)) << why;
  // Finding out whether the folder is writable must leave no probe file in it.
  EXPECT_TRUE(DirEntries(tmp.path()).empty());
  WriteFileAtomic(JoinPath(tmp.path(), "f"), "x");
  EXPECT_FALSE(IsWritableDir(JoinPath(tmp.path(), "f"), &why));
  EXPECT_EQ(why, JoinPath(tmp.path(), "f") + " is not a folder");
}

// The second Acquire comes from the same process and must still time out, so the lock belongs to
// the handle and not to the process. The message names the limit that was passed, here 50 ms.
// After Release the same path can be locked again.
TEST(WindowsFiles, LockIsExclusiveBetweenHandles) {
  TempDir tmp;
  const std::string path = JoinPath(tmp.path(), "credentials-prod.lock");
  FileLock first = FileLock::Acquire(path, std::chrono::milliseconds(100));
  const Error err = ErrorFrom([&] { FileLock::Acquire(path, std::chrono::milliseconds(50)); });
  EXPECT_EQ(err.message(), "lock " + path + ": still held by another process after 50ms");
  first.Release();
  FileLock second = FileLock::Acquire(path, std::chrono::milliseconds(100));
}

TEST(WindowsFiles, EnvironmentIsUtf8) {
  zindle::testing::ScopedEnv env;
  env.Set("ZINDLE_TEST_VALUE", kProfile);
  EXPECT_EQ(Getenv("ZINDLE_TEST_VALUE"), kProfile);
  env.Set("USERPROFILE", std::string("C:\\Users\\") + kProfile);
  EXPECT_EQ(HomeDir(), std::string("C:\\Users\\") + kProfile);
  env.Unset("ZINDLE_TEST_VALUE");
  // An unset variable reads as an empty string.
  EXPECT_EQ(Getenv("ZINDLE_TEST_VALUE"), "");
}

}  // namespace
}  // namespace zindle::platform
