/*
 * Checks the reader and writer classes, both those that work on a string in memory and those that
 * work on a file descriptor. Pipes stand in for real streams, so the tests can fill them, close
 * one end early or put them in place of standard output. Writers report failure by returning
 * false, while a failed descriptor read throws.
 */
#include "platform/stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "exits/error.h"

namespace zindle::platform {
namespace {

// Both ends of a pipe, closed on the way out.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  // Setting the descriptor to -1 lets a test close an end early and the destructor run later
  // without a second close, which could hit an unrelated descriptor that has since been given the
  // same number.
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST(StringWriterTest, CollectsWritesFromManyThreads) {
  StringWriter w;
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      // 40 letters and a newline make 41 bytes, so 4 threads with 500 lines each give 82000 bytes.
      // Each thread has its own letter, which makes mixed writes visible.
      const std::string line = std::string(40, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(w.Write(line));
    });
  }
  for (auto& t : threads) t.join();
  const std::string all = w.str();
  ASSERT_EQ(all.size(), std::size_t{kThreads * kLines * 41});
  // Every write arrived whole: each line is one letter repeated.
  for (std::size_t i = 0; i < all.size(); i += 41) {
    EXPECT_EQ(all.substr(i, 41), std::string(40, all[i]) + "\n");
  }
  // No descriptor stands behind a string, and -1 says so.
  EXPECT_EQ(w.Fd(), -1);
  w.clear();
  EXPECT_EQ(w.str(), "");
}

TEST(StringReaderTest, ReadsInChunksThenEnds) {
  StringReader r("hello world");
  char buf[4];
  EXPECT_EQ(r.Read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "hell");
  // ReadAll goes on from where the 4-byte read stopped; after that a read returns 0, the sign of
  // the end.
  EXPECT_EQ(ReadAll(r), "o world");
  EXPECT_EQ(r.Read(buf, sizeof buf), 0u);
  EXPECT_EQ(r.Fd(), -1);

  std::string big(200000, 'z');
  StringReader bigReader(big);
  EXPECT_EQ(ReadAll(bigReader), big);
}

TEST(FdStreamTest, MoreThanAPipeHoldsGoesThroughWhole) {
  Pipe p;
  std::string data;
  // Comes to 588890 bytes, well beyond the 64 KiB a Linux pipe holds by default.
  for (int i = 0; i < 100000; ++i) data += std::to_string(i) + ",";
  // The reader runs while the writer is blocked on a full pipe, so the
  // writer sees partial writes.
  std::string got;
  std::thread reader([&] {
    FdReader r(p.read());
    got = ReadAll(r);
  });
  FdWriter w(p.write());
  EXPECT_EQ(w.Fd(), p.write());
  EXPECT_TRUE(w.Write(data));
  EXPECT_TRUE(w.Write(""));
  // Must come before the join: the reader sees the end only when the write end is closed, and
  // would otherwise wait forever.
  p.CloseWrite();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(FdStreamTest, WriteToAClosedPipeFails) {
  // Without this the write would raise SIGPIPE and end the test program before it could return
  // false.
  sighandler_t old = signal(SIGPIPE, SIG_IGN);
  {
    Pipe p;
    p.CloseRead();
    FdWriter w(p.write());
    EXPECT_FALSE(w.Write("lost"));
  }
  signal(SIGPIPE, old);
}

TEST(FdStreamTest, ReadFailureThrows) {
  FdReader r(-1);
  char buf[8];
  try {
    r.Read(buf, sizeof buf);
    ADD_FAILURE() << "read of a bad descriptor succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read fd -1: Bad file descriptor");
  }
  FdWriter w(-1);
  EXPECT_FALSE(w.Write("x"));
}

TEST(StdStreamsTest, AreTheProcessDescriptors) {
  EXPECT_EQ(StdoutWriter().Fd(), 1);
  EXPECT_EQ(StderrWriter().Fd(), 2);
  EXPECT_EQ(StdinReader().Fd(), 0);

  // What they write reaches whatever the descriptor is now, here a pipe.
  const struct {
    Writer& writer;
    int fd;
  } streams[] = {{StdoutWriter(), 1}, {StderrWriter(), 2}};
  for (const auto& s : streams) {
    Pipe p;
    // Keeps a copy of the real stream, so that it can be put back after the pipe has taken its
    // number.
    const int saved = dup(s.fd);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p.write(), s.fd), s.fd);
    const bool written = s.writer.Write("through the descriptor\n");
    // Put back before the checks, so that a failure message goes to the real stream and not into
    // the pipe.
    dup2(saved, s.fd);
    close(saved);
    EXPECT_TRUE(written) << s.fd;
    p.CloseWrite();
    char buf[64] = {};
    // The text is 23 bytes with its newline; the zeroed 64-byte buffer leaves it terminated for
    // the string comparison.
    EXPECT_EQ(read(p.read(), buf, sizeof buf), 23) << s.fd;
    EXPECT_EQ(std::string(buf), "through the descriptor\n") << s.fd;
  }
}

}  // namespace
}  // namespace zindle::platform
