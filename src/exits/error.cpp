/*
 * Wrapping ends in the two-argument WrapAs, which stores a shared copy of this error as the new
 * one's cause, so the original may go away.
 */
#include "exits/error.h"

namespace zindle {

Error Error::Wrap(const std::string& context) const {
  return WrapAs(context + ": " + message_);
}

Error Error::WrapAs(std::string message) const {
  return WrapAs(std::move(message), nullptr);
}

Error Error::WrapAs(std::string message, std::shared_ptr<const ErrorDetail> detail) const {
  Error outer(std::move(message), std::move(detail));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

}  // namespace zindle
