#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "exits/error.h"
#include "platform/dynlib.h"

namespace zindle::platform {

namespace {

std::string LastDlError() {
  const char* why = dlerror();
  return why != nullptr ? why : "unknown reason";
}

// The loader keeps the system's error to itself (dlerror gives only
// text, and errno is not set reliably), so after a failure this process is
// asked directly whether it can open one more file.
std::string DescriptorShortage() {
  const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return "";
  }
  const int err = errno;
  if (err != EMFILE && err != ENFILE && err != ENOMEM) return "";
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  std::string text = strerror_r(err, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

DynamicLibrary DynamicLibrary::Open(const std::string& name) {
  dlerror();
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so
  // loading it can never change which definitions the program itself uses.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::string message = "cannot load " + name + ": " + LastDlError();
    std::string shortage = DescriptorShortage();
    const auto why = shortage.empty() ? LoadFailed::Why::kOther : LoadFailed::Why::kNoResources;
    throw Error(std::move(message), std::make_shared<LoadFailed>(why, std::move(shortage)));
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
