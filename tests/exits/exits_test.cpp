#include "exits/exits.h"

#include <gtest/gtest.h>

namespace zindle::exits {
namespace {

TEST(ForStatus, MapsTheFixedTable) {
  const struct {
    int http;
    int exit;
  } cases[] = {{401, 3}, {403, 5}, {404, 6}, {409, 7}, {429, 8}, {503, 9},
               {500, 1}, {502, 1}, {400, 1}, {422, 1}, {302, 1}, {200, 1}};
  for (const auto& c : cases) EXPECT_EQ(ForStatus(c.http), c.exit) << c.http;
}

TEST(Code, IsFoundThroughWrapping) {
  Error inner = New("No memory \"x\"", kNotFound);
  Error outer = inner.Wrap("show").Wrap("zindle");
  EXPECT_EQ(Code(outer), kNotFound);
  EXPECT_EQ(outer.message(), "zindle: show: No memory \"x\"");
  EXPECT_TRUE(HasCode(outer));
}

TEST(Code, IsOneWithoutAnExitStatus) {
  Error plain("something broke");
  EXPECT_EQ(Code(plain), kFailure);
  EXPECT_FALSE(HasCode(plain));
  EXPECT_EQ(Code(plain.Wrap("context")), kFailure);
}

TEST(Code, TheOutermostStatusWins) {
  Error inner = New("inner", kNotFound);
  Error outer = New("outer", kConflict);
  // WrapAs keeps the inner error reachable while giving the outer one its own text.
  Error wrapped = inner.WrapAs("outer text");
  EXPECT_EQ(Code(wrapped), kNotFound);
  EXPECT_EQ(Code(outer), kConflict);
}

struct Marker : ErrorDetail {
  int value = 42;
};

TEST(Find, LocatesATypedDetailAnywhereInTheChain) {
  Error base("base", std::make_shared<Marker>());
  Error outer = base.Wrap("a").Wrap("b");
  const Marker* m = Find<Marker>(outer);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->value, 42);
  EXPECT_EQ(Find<Marker>(Error("other")), nullptr);
}

}  // namespace
}  // namespace zindle::exits
