#include "bridge/linereader.h"

#include <gtest/gtest.h>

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
