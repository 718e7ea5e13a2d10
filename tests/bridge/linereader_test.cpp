#include "bridge/linereader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exits/error.h"
#include "platform/stream.h"

namespace zindle::bridge {
namespace {

// Hands out its data a few bytes at a time, as a pipe may.
class TrickleReader : public platform::Reader {
 public:
  TrickleReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::size_t Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// A TrickleReader that records how much room each read was offered.
class RecordingReader : public TrickleReader {
 public:
  using TrickleReader::TrickleReader;
  std::size_t Read(char* buf, std::size_t n) override {
    offered_.push_back(n);
    return TrickleReader::Read(buf, n);
  }
  const std::vector<std::size_t>& offered() const { return offered_; }

 private:
  std::vector<std::size_t> offered_;
};

std::vector<std::string> ReadLines(LineReader& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.Next(line)) lines.emplace_back(line);
  return lines;
}

TEST(LineReaderTest, SplitsAtLineFeedsDroppingOneCarriageReturn) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},  // the last line needs no line feed
      {"a\r\r\n", {"a\r"}},    // only one carriage return is dropped
      {"\n\n", {"", ""}},
      {"last\r", {"last"}},
      {"x\ry\n", {"x\ry"}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1u, 3u, 1000u}) {
      TrickleReader in(c.in, step);
      LineReader reader(in, 16, 1024);
      EXPECT_EQ(ReadLines(reader), c.want) << c.in << " step " << step;
    }
  }
}

TEST(LineReaderTest, GrowsForLongLinesAndShrinksAfterwards) {
  const std::string longLine(5000, 'x');
  TrickleReader in("a\n" + longLine + "\nb\n" + longLine + "\n", 700);
  LineReader reader(in, 16, 8192);
  EXPECT_EQ(ReadLines(reader), (std::vector<std::string>{"a", longLine, "b", longLine}));

  // The room the reader offers the stream shows the buffer's size: grown
  // for a long line, back to the initial 16 bytes after a run of short
  // ones.
  std::string input = longLine + "\n";
  std::vector<std::string> want{longLine};
  for (int i = 0; i < 100; ++i) {
    input += "s\n";
    want.push_back("s");
  }
  RecordingReader recording(input + "end\n", 7);
  LineReader shrinking(recording, 16, 8192);
  want.push_back("end");
  EXPECT_EQ(ReadLines(shrinking), want);
  const std::vector<std::size_t>& offered = recording.offered();
  ASSERT_FALSE(offered.empty());
  EXPECT_GE(*std::max_element(offered.begin(), offered.end()), 4096u);
  EXPECT_LE(offered.back(), 16u);
}

TEST(LineReaderTest, LineAtTheLimitIsReadAndALongerOneEndsReading) {
  {
    TrickleReader in(std::string(64, 'x') + "\nnext\n", 10);
    LineReader reader(in, 16, 64);
    EXPECT_EQ(ReadLines(reader), (std::vector<std::string>{std::string(64, 'x'), "next"}));
  }
  {
    TrickleReader in("ok\n" + std::string(65, 'x') + "\nnever\n", 10);
    LineReader reader(in, 16, 64);
    std::string_view line;
    ASSERT_TRUE(reader.Next(line));
    EXPECT_EQ(line, "ok");
    try {
      reader.Next(line);
      FAIL() << "expected the line to be refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "read input: a line is longer than 64 bytes");
    }
  }
  {
    // Without a final line feed too.
    TrickleReader in(std::string(65, 'x'), 100);
    LineReader reader(in, 16, 64);
    std::string_view line;
    EXPECT_THROW(reader.Next(line), Error);
  }
}

}  // namespace
}  // namespace zindle::bridge
