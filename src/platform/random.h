#pragma once

#include <string>

namespace zindle::platform {

// `n` bytes from the operating system's cryptographically secure source.
// Throws zindle::Error when the source fails.
std::string SecureRandomBytes(std::size_t n);

// A short random token of lower-case letters and digits (file names).
std::string RandomToken(std::size_t n);

}  // namespace zindle::platform
