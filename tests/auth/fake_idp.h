// A stand-in identity provider for the sign-in tests, and the sign-in
// seams (clock, poll wait, browser opener, deadline) under test control.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/standin.h"

namespace zindle::auth::testing {

// One answer of the stand-in.
struct Answer {
  int status = 200;
  std::string body;
  std::string location;  // sent as Location when not empty
};

// A Keycloak-shaped provider on 127.0.0.1: the realm "test" with its device
// authorization and token endpoints. Each endpoint answers through a
// handler that tests may replace at any time; the default answers 404.
class FakeIdP {
 public:
  using Handler = std::function<Answer(const std::string& formBody)>;
  // Whether the provider serves from construction, or only from `Start`
  // (a test that forks starts no thread before its children exist).
  enum class Serving { Now, Later };

  explicit FakeIdP(Serving serving = Serving::Now);
  // Starts serving (once; the port is already bound and listening).
  void Start();
  std::string issuer() const { return standIn_.url() + "/realms/test"; }

  void OnDevice(Handler h);
  void OnToken(Handler h);

  // Requests received by each endpoint, in order.
  std::vector<zindle::testing::ReceivedRequest> deviceRequests() const;
  std::vector<zindle::testing::ReceivedRequest> tokenRequests() const;

 private:
  std::vector<zindle::testing::ReceivedRequest> requestsTo(const std::string& path) const;

  mutable std::mutex mu_;
  Handler device_;
  Handler token_;
  // Last, so the server stops before the handlers it calls go away.
  zindle::testing::StandIn standIn_;
};

// A handler that gives the answers in order and repeats the last one.
FakeIdP::Handler InOrder(std::vector<Answer> answers);

// The value of one field of a form body ("" when absent).
std::string FormValue(const std::string& body, const std::string& name);

// The sign-in seams for one test: a fake clock standing at `kStart` that
// only the poll wait moves (each wait is recorded and advances it), a
// browser opener that records URLs, and the default request deadline.
// Everything is restored when the object goes away.
class SignInSeams {
 public:
  static constexpr std::int64_t kStart = 1700000000;  // seconds since the epoch

  SignInSeams();
  ~SignInSeams();
  SignInSeams(const SignInSeams&) = delete;
  SignInSeams& operator=(const SignInSeams&) = delete;

  std::vector<std::chrono::nanoseconds> waits() const;
  std::vector<std::string> opened() const;
  // Moves the fake clock by `d` (also what each poll wait does).
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  // Stands the clock at `kStart` + `offset`.
  void SetOffset(std::chrono::nanoseconds offset) {
    now_ = std::chrono::nanoseconds(std::chrono::seconds(kStart)).count() + offset.count();
  }
  // The fake clock's time as seconds since the epoch.
  double NowSeconds() const { return static_cast<double>(now_.load()) / 1e9; }

 private:
  std::atomic<std::int64_t> now_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::vector<std::string> opened_;
};

}  // namespace zindle::auth::testing
