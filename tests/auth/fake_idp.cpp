/*
 * Runs an HTTP provider whose two endpoints answer through replaceable handlers, and puts the
 * sign-in code's clock, poll wait and browser opener under test control. A POST to either path
 * looks up the current handler under the mutex, calls it with the form body and sends its Answer;
 * the received requests can then be read back by path. SignInSeams installs hooks that point at
 * itself and removes them in its destructor, so it must outlive the sign-in calls of its test.
 */
#include "fake_idp.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "auth/auth.h"
#include "platform/clock.h"

namespace zindle::auth::testing {

namespace {

constexpr const char* kDevicePath = "/realms/test/protocol/openid-connect/auth/device";
constexpr const char* kTokenPath = "/realms/test/protocol/openid-connect/token";

void Send(const Answer& answer, httplib::Response& res) {
  res.status = answer.status;
  if (!answer.location.empty()) res.set_header("Location", answer.location);
  res.set_content(answer.body, "application/json");
}

}  // namespace

FakeIdP::FakeIdP(Serving serving) {
  // Takes a pointer to the member, not the handler itself, so a handler set after the routes were
  // registered is still used by the next request.
  auto serve = [this](Handler FakeIdP::*which) {
    return [this, which](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        h = this->*which;
      }
      // Called on a copy, outside the lock, so a slow handler blocks neither OnDevice nor OnToken.
      // An endpoint with no handler set answers 404.
      Send(h ? h(req.body) : Answer{404, "{\"error\":\"not_found\"}", ""}, res);
    };
  };
  // One request per connection: the sign-in client lives as long as the
  // process and would otherwise hold a kept-alive connection that the
  // server waits out when it stops.
  standIn_.server().set_keep_alive_max_count(1);
  standIn_.server().Post(kDevicePath, serve(&FakeIdP::device_));
  standIn_.server().Post(kTokenPath, serve(&FakeIdP::token_));
  if (serving == Serving::Now) Start();
}

void FakeIdP::Start() {
  standIn_.Start();
  // httplib's stop() does nothing until the serving thread has marked the
  // server running, so a test that never calls the provider could
  // otherwise leave that thread blocked in accept() for good.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!standIn_.server().is_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
}

void FakeIdP::OnDevice(Handler h) {
  std::lock_guard lock(mu_);
  device_ = std::move(h);
}

void FakeIdP::OnToken(Handler h) {
  std::lock_guard lock(mu_);
  token_ = std::move(h);
}

std::vector<zindle::testing::ReceivedRequest> FakeIdP::requestsTo(const std::string& path) const {
  std::vector<zindle::testing::ReceivedRequest> out;
  for (auto& r : standIn_.requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<zindle::testing::ReceivedRequest> FakeIdP::deviceRequests() const {
  return requestsTo(kDevicePath);
}

std::vector<zindle::testing::ReceivedRequest> FakeIdP::tokenRequests() const {
  return requestsTo(kTokenPath);
}

// The counter sits behind a shared pointer because each request copies the handler, and the copies
// must advance one count. With two answers, calls get index 0, 1, 1, 1. The list must hold at
// least one answer, as size() - 1 wraps round at zero.
FakeIdP::Handler InOrder(std::vector<Answer> answers) {
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  return [answers = std::move(answers), state](const std::string&) {
    std::lock_guard lock(state->first);
    const std::size_t i = std::min(state->second++, answers.size() - 1);
    return answers[i];
  };
}

// The value comes back percent-decoded. A field present but empty looks the same as an absent one.
std::string FormValue(const std::string& body, const std::string& name) {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

SignInSeams::SignInSeams() : now_(0) {
  SetOffset(std::chrono::nanoseconds(0));
  platform::SetClock([this] {
    return platform::TimePoint(std::chrono::duration_cast<platform::TimePoint::duration>(
        std::chrono::nanoseconds(now_.load())));
  });
  // Returns at once after moving the clock, so a polling loop takes no real time. The mutex guards
  // only the list; the clock is atomic.
  SetPollWait([this](std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    Advance(d);
  });
  SetBrowserOpener([this](const std::string& url) {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
  });
  SetRequestTimeout(std::chrono::milliseconds(0));
}

// The hooks capture this object, so they are removed here, before its members go away. Resetting
// the deadline undoes one that a test shortened.
SignInSeams::~SignInSeams() {
  SetRequestTimeout(std::chrono::milliseconds(0));
  SetBrowserOpener(nullptr);
  SetPollWait(nullptr);
  platform::ResetClock();
}

std::vector<std::chrono::nanoseconds> SignInSeams::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

std::vector<std::string> SignInSeams::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace zindle::auth::testing
