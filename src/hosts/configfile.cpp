// The part of config-file editing that is the same on every system: the
// read-edit-write loop that starts over when the host rewrote the file
// meanwhile, and the hook that keeps the replaced bytes first.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "hosts/configfile.h"

namespace zindle::hosts {

// Carries the same `ChangedOnDisk` detail as the error from a single failed write, so callers can
// recognise both with `Has`.
Error keptChanging(const std::string& path) {
  return Error(path + " changed on disk while zindle was updating it, " +
                   std::to_string(kEditTries) +
                   " times in a row; nothing was written. Another program keeps rewriting it: "
                   "close that program (or wait until it is idle) and try again.",
               std::make_shared<const ChangedOnDisk>());
}

namespace {

std::function<void(const FileSnapshot&)>& beforeReplaceHook() {
  static std::function<void(const FileSnapshot&)> hook;
  return hook;
}

}  // namespace

// Saves the hook in place before installing the new one; the destructor puts it back, so nested
// objects must end in reverse order.
BeforeReplace::BeforeReplace(std::function<void(const FileSnapshot&)> hook)
    : previous_(std::move(beforeReplaceHook())) {
  beforeReplaceHook() = std::move(hook);
}

BeforeReplace::~BeforeReplace() {
  beforeReplaceHook() = std::move(previous_);
}

// Each try takes a new snapshot and calls `edit` again, so `edit` may run up to three times and
// must work only from the snapshot it is given.
bool editConfig(const std::string& path,
                const std::function<std::optional<Producer>(const FileSnapshot&)>& edit) {
  for (int attempt = 0; attempt < kEditTries; ++attempt) {
    const FileSnapshot snap = readSnapshot(path);
    const std::optional<Producer> produce = edit(snap);
    if (!produce) return false;
    // Runs on every try, so after a lost race the hook also sees the newer bytes.
    if (snap.exists && beforeReplaceHook()) beforeReplaceHook()(snap);
    try {
      writeFile(snap, *produce);
      return true;
    } catch (const Error& err) {
      // Only a changed file is worth another try; other errors, such as a read-only refusal, go
      // straight to the caller.
      if (!Has<ChangedOnDisk>(err)) throw;
    }
  }
  throw keptChanging(path);
}

bool editConfigText(const std::string& path,
                    const std::function<std::optional<std::string>(const FileSnapshot&)>& edit) {
  // Lives outside the lambda because the producer refers to it and runs only after the lambda has
  // returned; a later try overwrites it.
  std::string text;
  return editConfig(path, [&](const FileSnapshot& snap) -> std::optional<Producer> {
    std::optional<std::string> next = edit(snap);
    if (!next) return std::nullopt;
    text = std::move(*next);
    return Producer([&text](const Sink& sink) { sink(text); });
  });
}

}  // namespace zindle::hosts
