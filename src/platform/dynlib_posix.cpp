#include <dlfcn.h>

#include <memory>

#include "exits/error.h"
#include "platform/dynlib.h"
#include "platform/process.h"

namespace zindle::platform {

namespace {

std::string LastDlError() {
  const char* why = dlerror();
  return why != nullptr ? why : "unknown reason";
}

}  // namespace

DynamicLibrary DynamicLibrary::Open(const std::string& name) {
  dlerror();
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so
  // loading it can never change which definitions the program itself uses.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::string message = "cannot load " + name + ": " + LastDlError();
    // The loader keeps the system's error to itself (dlerror gives only
    // text, and errno is not set reliably), so the process is asked
    // directly whether it can open one more file.
    if (auto shortage = DescriptorShortage()) {
      throw Error(std::move(message),
                  std::make_shared<LoadFailed>(LoadFailed::Why::kNoResources, *shortage));
    }
    throw Error(std::move(message), std::make_shared<LoadFailed>(LoadFailed::Why::kOther, ""));
  }
  return DynamicLibrary(name, handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : name_(std::move(other.name_)), handle_(other.handle_) {
  other.handle_ = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    name_ = std::move(other.name_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* DynamicLibrary::Symbol(const char* symbol) const {
  if (handle_ == nullptr) throw Error(name_ + " is not loaded");
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (address == nullptr) throw Error(name_ + " has no symbol " + symbol);
  return address;
}

}  // namespace zindle::platform
