// Shared libraries loaded at run time, so that a library that only some
// commands need costs nothing at start-up. POSIX implementation in
// dynlib_posix.cpp.
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include "exits/error.h"

namespace zindle::platform {

// Detail carried by the error of `DynamicLibrary::Open`: why the library
// could not be loaded, so a caller can tell a library that is not there
// from a machine that could not load it just now.
class LoadFailed : public ErrorDetail {
 public:
  enum class Why {
    kNoResources,  // this process had no file descriptor to spare
    kOther,        // not there, unreadable, not a library, a dependency missing ...
  };
  LoadFailed(Why why, std::string systemText) : why_(why), systemText_(std::move(systemText)) {}
  Why why() const { return why_; }
  // For kNoResources, the system's reason in lower case ("too many open
  // files"); empty otherwise.
  const std::string& systemText() const { return systemText_; }

 private:
  Why why_;
  std::string systemText_;
};

// An open shared library; closed when the object goes away. Move-only.
class DynamicLibrary {
 public:
  // Loads the library by file name (searched the system's usual way).
  // Throws zindle::Error "cannot load <name>: <reason>", which carries
  // `LoadFailed`, when it fails.
  static DynamicLibrary Open(const std::string& name);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  const std::string& name() const { return name_; }

  // The address of a symbol. Throws zindle::Error "<name> has no symbol
  // <symbol>" when it is missing.
  void* Symbol(const char* symbol) const;

  // A function symbol as a typed function pointer.
  template <class Fn>
  Fn Function(const char* symbol) const {
    static_assert(sizeof(Fn) == sizeof(void*));
    void* address = Symbol(symbol);
    Fn fn;
    std::memcpy(&fn, &address, sizeof fn);
    return fn;
  }

 private:
  DynamicLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  std::string name_;
  void* handle_ = nullptr;
};

}  // namespace zindle::platform
