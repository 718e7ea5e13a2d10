// The gate's Windows form: Windows has no fork, so nothing here runs; the
// tests that fork skip before (ZINDLE_SKIP_ON_WINDOWS). Reaching these is
// a test's fault.
#include <stdexcept>

#include "support/gate.h"

namespace zindle::testing {

Gate::Gate() = default;

Gate::~Gate() = default;

void Gate::Wait() {
  throw std::logic_error("Gate has no Windows form");
}

void Gate::Open() {}

pid_t ForkAtGate(Gate&, unsigned, const std::function<int()>&) {
  throw std::logic_error("ForkAtGate has no Windows form");
}

ChildEnd WaitForChild(pid_t) {
  throw std::logic_error("WaitForChild has no Windows form");
}

}  // namespace zindle::testing
