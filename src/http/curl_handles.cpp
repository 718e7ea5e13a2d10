// The owners of libcurl's handles, the same whichever way libcurl is bound
// (loaded at run time or linked).
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "exits/error.h"
#include "http/curl_api.h"
#include "http/http.h"

namespace zindle::http::detail {

namespace {

// Keeps a handle that is left behind at exit reachable, so leak checkers
// see it as held on purpose rather than lost.
void Abandon(void* handle) {
  static std::mutex mu;
  static auto* abandoned = new std::vector<void*>();
  std::lock_guard lock(mu);
  abandoned->push_back(handle);
}

}  // namespace

// ---------------------------------------------------------------- handles

EasyHandle::EasyHandle(const CurlApi& api) : api_(&api), handle_(api.easyInit()) {
  if (handle_ == nullptr) {
    throw Error("out of memory (libcurl could not make a transfer handle)",
                std::make_shared<TransportError>(TransportError::Kind::kLocal, 0));
  }
}

EasyHandle& EasyHandle::operator=(EasyHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) api_->easyCleanup(handle_);
    api_ = other.api_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

EasyHandle::~EasyHandle() {
  if (handle_ == nullptr) return;
  if (ProcessExiting()) {
    Abandon(handle_);
  } else {
    api_->easyCleanup(handle_);
  }
}

ShareHandle::ShareHandle(const CurlApi& api) : api_(&api), handle_(api.shareInit()) {
  if (handle_ == nullptr) throw std::bad_alloc();
}

ShareHandle& ShareHandle::operator=(ShareHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) api_->shareCleanup(handle_);
    api_ = other.api_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

ShareHandle::~ShareHandle() {
  if (handle_ == nullptr) return;
  if (ProcessExiting()) {
    Abandon(handle_);
  } else {
    api_->shareCleanup(handle_);
  }
}

StringList& StringList::operator=(StringList&& other) noexcept {
  if (this != &other) {
    if (list_ != nullptr) api_->slistFreeAll(list_);
    api_ = other.api_;
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}

StringList::~StringList() {
  if (list_ != nullptr) api_->slistFreeAll(list_);
}

void StringList::Append(const std::string& line) {
  curl_slist* next = api_->slistAppend(list_, line.c_str());
  if (next == nullptr) throw std::bad_alloc();
  list_ = next;
}

}  // namespace zindle::http::detail
