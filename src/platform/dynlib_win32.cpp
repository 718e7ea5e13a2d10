/*
 * Loads a DLL, looks up its symbols and frees it, with one object owning the handle at a time.
 * Open sorts failures into resource shortages and everything else. Moving clears the source's
 * handle, so its destructor frees nothing and its Symbol throws.
 */
#include <memory>

#include "exits/error.h"
#include "platform/dynlib.h"
#include "platform/process.h"
#include "platform/win32.h"

namespace zindle::platform {

DynamicLibrary DynamicLibrary::Open(const std::string& name) {
  // Searched in the program's folder and the system folders, never the
  // current folder (a planted DLL there must not be loaded).
  HMODULE h = LoadLibraryExW(win32::Widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (h == nullptr) {
    // Saved at once, since the string building below could change the thread's last error.
    const DWORD err = GetLastError();
    std::string message = "cannot load " + name + ": " + win32::ErrorText(err);
    if (auto shortage = ShortageReason(static_cast<long>(err))) {
      throw Error(std::move(message),
                  std::make_shared<LoadFailed>(LoadFailed::Why::kNoResources, *shortage));
    }
    throw Error(std::move(message), std::make_shared<LoadFailed>(LoadFailed::Why::kOther, ""));
  }
  return DynamicLibrary(name, reinterpret_cast<void*>(h));
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : name_(std::move(other.name_)), handle_(other.handle_) {
  other.handle_ = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  // Without this check, assigning an object to itself would free its library and clear its handle.
  if (this != &other) {
    // Addresses obtained from the library held until now must no longer be used once this releases
    // its last reference.
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    name_ = std::move(other.name_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* DynamicLibrary::Symbol(const char* symbol) const {
  if (handle_ == nullptr) throw Error(name_ + " is not loaded");
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), symbol);
  if (address == nullptr) throw Error(name_ + " has no symbol " + symbol);
  void* out = nullptr;
  static_assert(sizeof out == sizeof address);
  // Copies the bits of the function pointer into a data pointer; the assertion ensures the sizes
  // match. Function() in the header does the reverse.
  std::memcpy(&out, &address, sizeof out);
  return out;
}

}  // namespace zindle::platform
