// The data folder as the service's owner keeps it: the folder and every
// file of the service in it are that user's alone, and the owner's secret
// lives there in a file of its own.
#pragma once

#include <string>
#include <vector>

namespace zindle::zindled::guard {

// Checks the data folder `dir` (which exists) and the service's files in
// it. A folder or file that belongs to another user, or that others may
// write, is refused (a zindle::Error naming it and what to do): another
// user could swap the database or the secret. One that others may only
// read is made owner-only (older versions left the folder 0755 and a
// log 0644); the returned lines say what was tightened.
std::vector<std::string> SecureDataFolder(const std::string& dir);

// The owner's secret, read from `dir`/owner-secret; made (random, 0600,
// written atomically) when the file is missing or holds no secret.
std::string LoadOwnerSecret(const std::string& dir);

}  // namespace zindle::zindled::guard
