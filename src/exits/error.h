// The program's one error model.
//
// Every failure is a `zindle::Error`, thrown by value and caught by const
// reference. An error carries the complete text shown to the user, may wrap
// the error it was made from (so context can be added at module boundaries
// without losing what is underneath), and may carry one typed detail that
// callers look for by walking the chain (`Find<T>`), the way a Go program
// uses errors.As. The exit status of a failure is the `ExitStatus` detail
// found first in that chain, else 1.
//
// Errors are caught in exactly two kinds of places: `cli::Execute`, which
// prints "Error: …" once and maps the status, and the MCP bridge's request
// tasks, which turn every failure into an answer for the host.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace zindle {

// Base of the typed details an error may carry.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  // The complete text of this error (its cause's text is already part of it
  // when the error was made by `Wrap`).
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  const Error* cause() const noexcept { return cause_.get(); }
  const ErrorDetail* detail() const noexcept { return detail_.get(); }

  // A new error whose text is "<context>: <this text>" and which wraps this
  // one (Go's fmt.Errorf("context: %w", err)).
  Error Wrap(const std::string& context) const;
  // A new error with its own complete text that wraps this one.
  Error WrapAs(std::string message) const;
  // The same, with a detail of its own, which `Find` meets before any
  // detail of the same type further down the chain.
  Error WrapAs(std::string message, std::shared_ptr<const ErrorDetail> detail) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// The first detail of type T found in the error or any error it wraps.
template <class T>
const T* Find(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

template <class T>
bool Has(const Error& err) {
  return Find<T>(err) != nullptr;
}

}  // namespace zindle
