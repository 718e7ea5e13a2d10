// The stdio loop: what reaches standard output for each kind of line, and
// that every accepted request is answered before Serve returns.
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge_testing.h"
#include "platform/stream.h"

namespace zindle::bridge {
namespace {

using namespace testing;

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolated_.env().Set("ZINDLE_URL", upstream_.url());
    isolated_.env().Set("ZINDLE_API_KEY", "key-1");
    upstream_.On("initialize", JSONResult(R"({"instructions":"Use the vault."})"));
  }

  support::IsolatedEnv isolated_;
  Upstream upstream_;
  CapturedLog log_;
};

TEST_F(LoopTest, LocalAnswersAreExactLines) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"Ping"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/cal"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: tools/cal"}})"},
      // The request's jsonrpc value is not checked; the answer says 2.0.
      {R"({"jsonrpc":"1.0","id":3,"method":"ping","params":{"_meta":{}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"{\"id\":4,\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
  };
  for (const auto& c : cases) {
    RunResult r = RunBridge(c.in + "\n");
    EXPECT_EQ(r.out, c.out + "\n") << c.in;
    EXPECT_FALSE(r.error.has_value());
  }
  EXPECT_TRUE(upstream_.calls().empty());
}

TEST_F(LoopTest, UndecodableLinesGetOneParseErrorEach) {
  const std::string parseError =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  const char* cases[] = {
      "nonsense",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
      "[]",
      R"({"jsonrpc":"2.0","id":1,"method":7})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","error":"x"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"} {"id":2})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping")",
      "\"ping\"",
      // Not UTF-8, wherever it stands: a stray byte, an overlong form, a
      // surrogate, a cut-off sequence.
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xc0\xaf\",\"method\":\"ping\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"\xed\xa0\x80\"}}",
      "{\"jsonrpc\":\"2.0\",\"id\":[\"\xe2\x82\"],\"method\":\"ping\"}",
  };
  for (const char* line : cases) {
    RunResult r = RunBridge(std::string(line) + "\n");
    EXPECT_EQ(r.out, parseError + "\n") << line;
  }
}

TEST_F(LoopTest, SilentLines) {
  // Blank lines, notifications and the host's own responses get nothing.
  RunResult r = RunBridge(
      "\n   \n\t\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"roots\":[]}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"\"}\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(upstream_.calls().empty());
}

TEST_F(LoopTest, ARequestWithAnIdButNoMethodNameIsInvalid) {
  // A method member that names nothing still makes the message a request:
  // the host waits for its answer.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":6,"method":""})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":"n","method":null,"params":{}})",
       R"({"jsonrpc":"2.0","id":"n","error":{"code":-32600,"message":"Invalid Request"}})"},
  };
  for (const auto& c : cases) {
    RunResult r = RunBridge(c.in + "\n");
    EXPECT_EQ(r.out, c.out + "\n") << c.in;
  }
  EXPECT_TRUE(upstream_.calls().empty());
}

TEST_F(LoopTest, NonASCIIIdsThatAreUTF8AreEchoed) {
  const std::string id = "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\"";  // é, 日, an emoji
  RunResult r = RunBridge(Request(id, "ping"));
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":)" + id +
                       R"(,"result":{}})"
                       "\n");
}

TEST_F(LoopTest, IdsOfEveryTypeAreEchoedByteForByte) {
  const char* ids[] = {
      "0",
      "-0",
      "1.50",
      "1e3",
      "-12345678901234567890123",
      R"("a")",
      R"("\u00e9\/\"")",
      R"("")",
      "null",
      R"({"nested":[1,{"x":null}]})",
      "[1,2]",
      "true",
  };
  std::string input;
  for (const char* id : ids) input += Request(id, "ping");
  RunResult r = RunBridge(input);
  ASSERT_EQ(r.lines.size(), std::size(ids));
  for (const char* id : ids) {
    EXPECT_EQ(r.byID(id), std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})");
  }
}

TEST_F(LoopTest, AMegabyteLineIsHandledLikeAnyOther) {
  const std::string text(1 << 20, 'm');
  upstream_.On("tools/call", JSONResult(R"({"content":[{"type":"text","text":"stored"}]})"));
  RunResult r = RunBridge(
      Request("1", "tools/call", R"({"name":"remember","arguments":{"content":")" + text + "\"}}") +
      Request("2", "ping"));
  EXPECT_EQ(r.byID("1"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"stored"}]}})");
  EXPECT_EQ(r.byID("2"), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  const auto calls = upstream_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().params,
            R"({"arguments":{"content":")" + text + R"("},"name":"remember"})");
}

TEST_F(LoopTest, AMegabyteResultReachesTheHostAsOneLine) {
  // Large results are written from where they lie; one that the service
  // pretty-printed is still made one line.
  const std::string text(1 << 20, 'r');
  const std::string item = R"({"text":")" + text + R"(","type":"text"})";
  struct Case {
    std::string result;
  } cases[] = {{R"({"content":[)" + item + "]}"},
               {"{\n  \"content\": [\n    " + item + "\n  ]\n}"}};
  for (const auto& c : cases) {
    upstream_.On("tools/call", JSONResult(c.result));
    RunResult r =
        RunBridge(Request("7", "tools/call", R"({"name":"recall"})") + Request("8", "ping"));
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.byID("7"), R"({"jsonrpc":"2.0","id":7,"result":{"content":[)" + item + "]}}");
    EXPECT_EQ(r.byID("8"), R"({"jsonrpc":"2.0","id":8,"result":{}})");
  }
}

TEST_F(LoopTest, EndOfInputWaitsForEveryRequestInFlight) {
  // The stand-in holds every call until all of them have arrived, so they
  // run at once, and the input has long ended when they answer.
  constexpr int kCalls = 8;
  std::atomic<int> arrived{0};
  upstream_.On("tools/call", [&](const UpstreamCall& call, httplib::Response& res) {
    if (++arrived == kCalls) upstream_.Release();
    upstream_.Hang(JSONResult(R"({"content":[]})"))(call, res);
  });
  std::string input;
  for (int i = 1; i <= kCalls; ++i) {
    input += Request(std::to_string(i), "tools/call", R"({"name":"t"})");
  }
  RunResult r = RunBridge(input);
  EXPECT_EQ(arrived.load(), kCalls);
  ASSERT_EQ(r.lines.size(), static_cast<std::size_t>(kCalls));
  for (int i = 1; i <= kCalls; ++i) {
    EXPECT_EQ(r.byID(std::to_string(i)),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"content":[]}})");
  }
}

// Counts the bytes handed out, so a stand-in can wait until the reader is
// deep into a line.
class CountingReader : public platform::Reader {
 public:
  explicit CountingReader(std::string data) : inner_(std::move(data)) {}
  std::size_t Read(char* buf, std::size_t n) override {
    const std::size_t k = inner_.Read(buf, n);
    delivered += k;
    return k;
  }
  std::atomic<std::size_t> delivered{0};

 private:
  platform::StringReader inner_;
};

TEST_F(LoopTest, ALineOver64MiBEndsTheRunAfterRunningRequestsAnswer) {
  constexpr std::size_t kLimit = 64u << 20;
  CountingReader in(Request("1", "tools/call", R"({"name":"slow"})") +
                    std::string(kLimit + 1, 'x') + "\n" + Request("2", "ping"));
  // The call answers only once the reader has consumed the long line.
  upstream_.On("tools/call", [&](const UpstreamCall&, httplib::Response& res) {
    for (int i = 0; i < 2000 && in.delivered.load() < kLimit; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    JSONResult(R"({"content":[]})")({}, res);
  });
  platform::StringWriter out;
  std::string error;
  try {
    Serve("prod", in, out);
  } catch (const Error& e) {
    error = e.message();
  }
  EXPECT_EQ(error, "read input: a line is longer than 67108864 bytes");
  EXPECT_GE(in.delivered.load(), kLimit);
  // The running request answered; the ping after the long line was never read.
  EXPECT_EQ(out.str(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})"
                       "\n");
}

TEST_F(LoopTest, InitializeIsAnsweredBeforeTheNextLineIsRead) {
  // Each read of the input records how many lines were written by then.
  class Recording : public platform::Reader {
   public:
    Recording(std::vector<std::string> chunks, platform::StringWriter& out)
        : chunks_(std::move(chunks)), out_(out) {}
    std::size_t Read(char* buf, std::size_t n) override {
      if (next_ == chunks_.size()) return 0;
      const std::string& c = chunks_[next_++];
      std::string written = out_.str();
      linesBefore.push_back(std::count(written.begin(), written.end(), '\n'));
      const std::size_t k = std::min(n, c.size());
      c.copy(buf, k);
      return k;
    }
    std::vector<long> linesBefore;

   private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    platform::StringWriter& out_;
  };
  platform::StringWriter out;
  Recording in({Request("1", "initialize", R"({"clientInfo":{"name":"host","version":"1"}})"),
                Request("2", "ping")},
               out);
  Serve("prod", in, out);
  ASSERT_GE(in.linesBefore.size(), 2u);
  EXPECT_EQ(in.linesBefore[0], 0);
  EXPECT_EQ(in.linesBefore[1], 1);  // the initialize answer was written first
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')),
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"completions":{},"prompts":{},)"
            R"("resources":{},"tools":{}},"instructions":"Use the vault.","protocolVersion":)"
            R"("2025-11-25","serverInfo":{"name":"zindle","version":")" ZINDLE_VERSION R"("}}})");
}

TEST_F(LoopTest, ManyConcurrentRequestsWriteWholeLines) {
  const std::string big(100000, 'b');
  const std::string result = R"({"content":[{"type":"text","text":")" + big + "\"}]}";
  upstream_.On("tools/call", JSONResult(result));
  std::string input;
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    input += Request(std::to_string(i), i % 2 == 0 ? "tools/call" : "ping", R"({"name":"t"})");
  }
  RunResult r = RunBridge(input);
  ASSERT_EQ(r.lines.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; i += 2) {
    EXPECT_EQ(r.byID(std::to_string(i)),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":)" + result + "}");
  }
}

// A writer whose text may be read while the bridge writes.
class SharedWriter : public platform::Writer {
 public:
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return true;
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A flood of slow calls: only so many run upstream at once, the rest wait
// their turn, a ping is answered meanwhile, and every call is answered
// once it is let through.
TEST(FloodTest, UpstreamCallsAreBoundedAndTheRestWait) {
  support::IsolatedEnv isolated;
  constexpr std::size_t kCalls = kMaxConcurrentCalls * 2;
  Upstream upstream({}, kCalls + 16);  // would serve every call at once
  isolated.env().Set("ZINDLE_URL", upstream.url());
  isolated.env().Set("ZINDLE_API_KEY", "key-1");
  CapturedLog log;
  upstream.On("initialize", JSONResult("{}"));

  std::mutex mu;
  std::condition_variable cv;
  std::size_t inFlight = 0;
  std::size_t most = 0;
  bool release = false;
  upstream.On("tools/call", [&](const UpstreamCall&, httplib::Response& res) {
    std::unique_lock lock(mu);
    most = std::max(most, ++inFlight);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    --inFlight;
    JSONResult(R"({"content":[]})")({}, res);
  });

  std::string input;
  for (std::size_t i = 1; i <= kCalls; ++i) {
    input += Request(std::to_string(i), "tools/call", R"({"name":"t"})");
  }
  input += Request("\"ping\"", "ping");
  platform::StringReader in(input);
  SharedWriter out;
  std::thread serve([&] { Serve("prod", in, out); });

  const std::string pong = R"({"jsonrpc":"2.0","id":"ping","result":{}})"
                           "\n";
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                            [&] { return inFlight == kMaxConcurrentCalls; }));
  }
  // Every thread of the bound is held; the ping does not wait for them.
  for (int i = 0; i < 2000 && out.str().find(pong) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(out.str().find(pong), std::string::npos);
  // Time for more calls to arrive, were they not held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(inFlight, kMaxConcurrentCalls);
    release = true;
    cv.notify_all();
  }
  serve.join();

  {
    // Written by the stand-in's threads, which the join does not order.
    std::lock_guard lock(mu);
    EXPECT_EQ(most, kMaxConcurrentCalls);
  }
  const std::string all = out.str();
  EXPECT_EQ(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')), kCalls + 1);
  for (std::size_t i = 1; i <= kCalls; ++i) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                             R"(,"result":{"content":[]}})"
                             "\n";
    EXPECT_NE(all.find(line), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace zindle::bridge
