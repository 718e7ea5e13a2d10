// Reading a JSON array element by element, whatever the read size.
#include "util/jsonstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zindle::util {
namespace {

// A source that hands out `text` at most `step` bytes at a time.
ArrayStream::Source sourceOf(const std::string& text, std::size_t step) {
  // All copies of the lambda read on from the same position because it sits behind a shared
  // pointer. A count captured by value would be const in this lambda and separate in each copy.
  auto pos = std::make_shared<std::size_t>(0);
  return [text, step, pos](char* buf, std::size_t n) {
    // The last term keeps the copy inside the text and the position from passing its end. Once the
    // text is used up it is 0, and a return of 0 is how the stream learns that the input has
    // ended.
    const std::size_t k = std::min({n, step, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return k;
  };
}

struct Outcome {
  std::vector<std::string> elements;
  // This has no initial value; the loop condition in readAll assigns it before anything reads it.
  ArrayStream::Step last;
  std::string error;
  std::uint64_t offset = 0;
};

// The default read size of 16 is well below the length of the object in the first test, so that
// element outgrows a read even when the source would hand out 1000 bytes.
Outcome readAll(const std::string& text, std::size_t step, std::size_t readSize = 16) {
  ArrayStream s(sourceOf(text, step), readSize);
  Outcome o;
  std::string_view e;
  while ((o.last = s.Next(e)) == ArrayStream::Step::kElement) o.elements.emplace_back(e);
  o.error = s.error();
  o.offset = s.errorOffset();
  // Sitting in the helper, this check covers streams that fail midway as well as those that end
  // properly.
  EXPECT_EQ(s.count(), o.elements.size());
  return o;
}

TEST(ArrayStreamTest, HandsOutEachElementExactlyAtEveryReadSize) {
  const std::string big(100, 'x');
  // Elements must come out as raw text: 1.50 keeps its zero, and the twenty-digit number would not
  // fit a signed 64-bit integer. The string holding an escaped quote and a bracket must not end
  // the array early.
  const std::string text = " [ {\"a\": 1.50, \"s\": \"" + big +
                           "\"} ,12345678901234567890,\"é\\\"]\",[],null ,{\"n\":[1,{}]}]\n ";
  for (std::size_t step : {1, 2, 3, 7, 16, 1000}) {
    SCOPED_TRACE(step);
    const Outcome o = readAll(text, step);
    EXPECT_EQ(o.last, ArrayStream::Step::kEnd) << o.error;
    EXPECT_EQ(o.elements, (std::vector<std::string>{"{\"a\": 1.50, \"s\": \"" + big + "\"}",
                                                    "12345678901234567890", "\"é\\\"]\"", "[]",
                                                    "null", "{\"n\":[1,{}]}"}));
  }
}

TEST(ArrayStreamTest, AnEmptyArrayHasNoElements) {
  for (const char* text : {"[]", " [ \n ] \n"}) {
    const Outcome o = readAll(text, 1);
    EXPECT_EQ(o.last, ArrayStream::Step::kEnd);
    EXPECT_TRUE(o.elements.empty());
  }
}

TEST(ArrayStreamTest, StopsAtTheFirstBadByte) {
  const struct {
    std::string text;
    // Elements before the fault are still handed out. In `[1,2` the end of input completes the 2,
    // so two elements arrive before the missing bracket fails.
    std::size_t elements;
    std::string error;
    // Counted from zero over the whole input, so the size of the reads must not change it. The x
    // in `[{"a":1}] x` is byte 10; when the input runs out, the offset is the length of the text.
    std::uint64_t offset;
  } cases[] = {
      {"", 0, "unexpected end of JSON input", 0},
      {"  {\"a\":1}", 0, "cannot decode object as an array", 2},
      {"x", 0, "invalid character 'x' looking for beginning of value", 0},
      {"[1,2", 2, "unexpected end of JSON input", 4},
      {"[{\"a\":1},{\"b\":tru", 1, "unexpected end of JSON input", 17},
      {"[{\"a\":1},{\"b\":trux}]", 1, "invalid character 'x' in literal true (expecting 'e')", 17},
      {"[1 2]", 1, "invalid character '2' after array element", 3},
      {"[1,]", 1, "invalid character ']' looking for beginning of value", 3},
      {"[{\"a\":1}] x", 1, "invalid character 'x' after top-level value", 10},
      {"[\"a\nb\"]", 0, "invalid character '\\n' in string literal", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (std::size_t step : {1, 5, 100}) {
      const Outcome o = readAll(c.text, step);
      EXPECT_EQ(o.last, ArrayStream::Step::kError);
      EXPECT_EQ(o.elements.size(), c.elements);
      EXPECT_EQ(o.error, c.error);
      EXPECT_EQ(o.offset, c.offset);
    }
  }
}

// The buffer holds the read size and the element being read, never the
// array: a long array of small elements reads through a small buffer.
TEST(ArrayStreamTest, ReadsALongArrayWithoutHoldingIt) {
  std::size_t served = 0;
  const std::size_t n = 20000;
  std::string pending = "[";
  std::size_t made = 0;
  auto source = [&](char* buf, std::size_t want) -> std::size_t {
    // Elements are made only as they are asked for. What exceeds the request stays in pending for
    // the next call, and after the last element pending drains until the source returns 0.
    while (pending.size() < want && made < n) {
      pending += (made == 0 ? "" : ",") + std::string("{\"content\":\"memory ") +
                 std::to_string(made) + "\"}";
      if (++made == n) pending += "]";
    }
    const std::size_t k = std::min(want, pending.size());
    std::memcpy(buf, pending.data(), k);
    pending.erase(0, k);
    served += k;
    return k;
  };
  ArrayStream s(source, 4096);
  std::string_view e;
  std::uint64_t seen = 0;
  ArrayStream::Step step;
  while ((step = s.Next(e)) == ArrayStream::Step::kElement) {
    EXPECT_EQ(e, "{\"content\":\"memory " + std::to_string(seen) + "\"}");
    ++seen;
  }
  EXPECT_EQ(step, ArrayStream::Step::kEnd) << s.error();
  EXPECT_EQ(seen, n);
  // The shortest element takes 22 bytes, so 20000 of them exceed 400000 bytes, nearly a hundred
  // times the read size.
  EXPECT_GT(served, 400000u);
}

}  // namespace
}  // namespace zindle::util

namespace zindle::util {
namespace {

// A number that ends where the input ends is handed out whole, although the
// read that found the end moved the buffer.
TEST(ArrayStreamTest, AnElementEndingAtTheEndOfInputIsHandedOutWhole) {
  for (std::size_t step : {1, 2, 16, 64}) {
    const Outcome o = readAll(" [22222222222222222", step);
    EXPECT_EQ(o.elements, std::vector<std::string>{"22222222222222222"}) << "step " << step;
    // The number was complete, but the array was not: the missing bracket fails the call after it.
    EXPECT_EQ(o.last, ArrayStream::Step::kError) << "step " << step;
  }
}

}  // namespace
}  // namespace zindle::util
