// The operating system and processor this program was built for, as
// lower-case words (Go's GOOS/GOARCH spelling): "linux", "darwin",
// "windows"; "amd64", "arm64".
#pragma once

namespace zindle::platform {

#if defined(_WIN32)
inline constexpr const char* kOS = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kOS = "darwin";
#elif defined(__linux__)
inline constexpr const char* kOS = "linux";
#else
inline constexpr const char* kOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kArch = "386";
#else
inline constexpr const char* kArch = "unknown";
#endif

}  // namespace zindle::platform
