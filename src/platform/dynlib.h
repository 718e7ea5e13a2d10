// Shared libraries loaded at run time, so that a library that only some
// commands need costs nothing at start-up. POSIX implementation in
// dynlib_posix.cpp.
#pragma once

#include <cstring>
#include <string>
#include <utility>

namespace zindle::platform {

// An open shared library; closed when the object goes away. Move-only.
class DynamicLibrary {
 public:
  // Loads the library by file name (searched the system's usual way).
  // Throws zindle::Error "cannot load <name>: <reason>" when it fails.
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
