#include "exits/error.h"

namespace zindle {

Error Error::Wrap(const std::string& context) const {
  return WrapAs(context + ": " + message_);
}

Error Error::WrapAs(std::string message) const {
  Error outer(std::move(message));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

}  // namespace zindle
