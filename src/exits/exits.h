// Exit statuses: an error that decides how the program ends carries an
// `ExitStatus` detail.
#pragma once

#include <string>

#include "exits/error.h"

namespace zindle::exits {

enum Status : int {
  kOK = 0,
  kFailure = 1,
  kUsage = 2,
  kNotSignedIn = 3,
  kUnreachable = 4,
  kForbidden = 5,
  kNotFound = 6,
  kConflict = 7,
  kRateLimited = 8,
  kUnavailable = 9,
};

class ExitStatus : public ErrorDetail {
 public:
  explicit ExitStatus(int code) : code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// An error whose text is `message` and which ends the program with `code`.
Error New(std::string message, int code);

// An error whose text is `message`, which ends the program with `code`
// whatever status `cause` carries, and which keeps `cause` (and its typed
// details) reachable underneath.
Error WrapAs(const Error& cause, std::string message, int code);

// The exit status of an error: the code of the first `ExitStatus` found by
// unwrapping it, or 1 when there is none.
int Code(const Error& err);

// Whether the error carries an exit status of its own.
bool HasCode(const Error& err);

// The exit status for an HTTP status: 401→3, 403→5, 404→6, 409→7, 429→8,
// 503→9, anything else→1.
int ForStatus(int httpStatus);

}  // namespace zindle::exits
