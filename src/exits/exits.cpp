/*
 * Attaches exit codes to errors as typed details and reads them back through the cause chain,
 * outermost first.
 */
#include "exits/exits.h"

#include <memory>

namespace zindle::exits {

Error New(std::string message, int code) {
  return Error(std::move(message), std::make_shared<const ExitStatus>(code));
}

Error WrapAs(const Error& cause, std::string message, int code) {
  // The new detail sits on the outer error, so Code meets it first: a cause with status 4 wrapped
  // with 3 ends in 3.
  return cause.WrapAs(std::move(message), std::make_shared<const ExitStatus>(code));
}

int Code(const Error& err) {
  const auto* s = Find<ExitStatus>(err);
  return s != nullptr ? s->code() : kFailure;
}

bool HasCode(const Error& err) {
  return Has<ExitStatus>(err);
}

int ForStatus(int httpStatus) {
  switch (httpStatus) {
    case 401:
      return kNotSignedIn;
    case 403:
      return kForbidden;
    case 404:
      return kNotFound;
    case 409:
      return kConflict;
    case 429:
      return kRateLimited;
    case 503:
      return kUnavailable;
    default:
      return kFailure;
  }
}

}  // namespace zindle::exits
