/*
 * Loads shared libraries by name, calls a function found in one, and checks how failures are
 * reported. A failed load carries a message for people and a LoadFailed, found inside the error,
 * that tells a shortage of resources from other causes.
 */
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "support/testenv.h"

namespace zindle::platform {
namespace {

using Why = LoadFailed::Why;

Error OpenError(const std::string& name) {
  return testing::ErrorFrom([&] { DynamicLibrary::Open(name); });
}

TEST(DynamicLibrary, LoadsALibraryAndFindsItsFunctions) {
  const DynamicLibrary libc = DynamicLibrary::Open("libc.so.6");
  const auto length = libc.Function<std::size_t (*)(const char*)>("strlen");
  EXPECT_EQ(length("zindle"), 6u);
  // The library loaded, so a missing symbol has its own message, naming both the library and the
  // symbol.
  const Error err = testing::ErrorFrom([&] { libc.Symbol("zindle_no_such_symbol"); });
  EXPECT_EQ(err.message(), "libc.so.6 has no symbol zindle_no_such_symbol");
}

TEST(DynamicLibrary, AFailureNamesTheLibraryAndTheReason) {
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"libzindle-no-such-library.so.1",
       "cannot open shared object file: No such file or directory"},
      {"/nonexistent-zindle-folder/libx.so",
       "cannot open shared object file: No such file or directory"},
      {"/proc/self/status", "invalid ELF header"},  // a file that is not a library
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = OpenError(c.name);
    EXPECT_TRUE(err.message().starts_with(std::string("cannot load ") + c.name + ": "))
        << err.message();
    // Only the two ends of the message are fixed; what the loader writes between them is left
    // open.
    EXPECT_TRUE(err.message().ends_with(c.reason)) << err.message();
    const auto* failed = Find<LoadFailed>(err);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->why(), Why::kOther);
    EXPECT_EQ(failed->systemText(), "");
  }
}

TEST(DynamicLibrary, NoFreeDescriptorIsAShortageNotAMissingLibrary) {
  ZINDLE_SKIP_WHEN_PROBES_NEED_DESCRIPTORS();
  // Error is given a placeholder text here because the real one is assigned inside the block,
  // which ends the shortage before the checks run.
  Error err("no error");
  {
    testing::NoFreeDescriptors exhausted;
    // This path gave kOther in the test above. With no descriptor free the loader cannot tell
    // whether the file exists, so the result must be kNoResources.
    err = OpenError("/nonexistent-zindle-folder/libx.so");
  }
  const auto* failed = Find<LoadFailed>(err);
  ASSERT_NE(failed, nullptr) << err.message();
  EXPECT_EQ(failed->why(), Why::kNoResources);
  EXPECT_EQ(failed->systemText(), "too many open files");
}

}  // namespace
}  // namespace zindle::platform
