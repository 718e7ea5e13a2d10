/*
 * Decides at start whether the data folder may be used, and supplies the owner's secret kept in
 * it. One function walks the folder and a fixed list of files, refusing some exposures and
 * repairing others; the other reads the secret or writes a new one. They share no state, but the
 * check belongs before the load, because it rules out a secret that another user could have
 * planted.
 */
#include "zindled/guard/datafolder.h"

#include "exits/error.h"
#include "platform/fs.h"
#include "zindled/guard/owner.h"

namespace zindle::zindled::guard {

namespace {

// The files the service and its scripts keep in the data folder.
constexpr const char* kFiles[] = {"zindled.db",  "zindled.db-wal", "zindled.db-shm",
                                  "zindled.log", "zindled.pid",    kOwnerSecretFile};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> SecureDataFolder(const std::string& dir) {
  std::vector<std::string> tightened;
  // The first refusal throws, so later paths stay unchecked while those already tightened stay so.
  // A missing file passes.
  auto check = [&](const std::string& path, bool folder) {
    switch (platform::ExposureOf(path)) {
      case platform::Exposure::kMissing:
      case platform::Exposure::kOwnerOnly:
        return;
      case platform::Exposure::kNotOwned:
        throw Error(path + " belongs to another user; refusing to start (zindled keeps its data " +
                    "in a folder of your own)");
      case platform::Exposure::kOthersMayWrite:
        throw Error("others may write to " + path + "; refusing to start (make it yours alone: " +
                    (folder ? "chmod 700 " : "chmod 600 ") + path + ")");
      case platform::Exposure::kOthersMayRead:
        if (!platform::MakeOwnerOnly(path)) {
          throw Error("others may read " + path + " and its permission cannot be changed; " +
                      "refusing to start");
        }
        tightened.push_back(path);
        return;
    }
  };
  check(dir, true);
  for (const char* name : kFiles) check(platform::JoinPath(dir, name), false);
  return tightened;
}

std::string LoadOwnerSecret(const std::string& dir) {
  std::string path = platform::JoinPath(dir, kOwnerSecretFile);
  if (auto text = platform::ReadFileIfExists(path)) {
    std::string secret = trimmed(*text);
    // NewOwnerSecret yields 64 characters; a file with fewer than 32 after trimming counts as
    // holding no secret and is overwritten.
    if (secret.size() >= 32) return secret;
  }
  std::string secret = NewOwnerSecret();
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  platform::WriteFileAtomic(path, secret + "\n", options);
  return secret;
}

}  // namespace zindle::zindled::guard
