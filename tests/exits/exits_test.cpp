/*
 * Checks how an error chain yields an exit status. HTTP statuses are mapped to exit codes, and
 * Code, HasCode and Find search from the outermost error inwards and settle on the first match.
 * The cases build chains with Wrap, which puts text in front, and WrapAs, which replaces it, then
 * query the outer error or its cause.
 */
#include "exits/exits.h"

#include <gtest/gtest.h>

#include <memory>

namespace zindle::exits {
namespace {

TEST(ForStatus, MapsTheFixedTable) {
  // 503 has an exit code of its own, while 500 and 502 share the general 1 with statuses that are
  // no failure at all, such as 200 and 302.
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
  const Error inner = New("No memory \"x\"", kNotFound);
  const Error outer = WrapAs(inner, "the answer could not be used", kConflict);
  EXPECT_EQ(Code(outer), kConflict);
  EXPECT_EQ(Code(outer.Wrap("zindle")), kConflict);
  EXPECT_EQ(outer.message(), "the answer could not be used");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(Code(*outer.cause()), kNotFound);
  EXPECT_EQ(outer.cause()->message(), "No memory \"x\"");

  // A new text without a status of its own leaves the inner status in force.
  EXPECT_EQ(Code(inner.WrapAs("outer text")), kNotFound);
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

TEST(Find, MeetsTheOutermostDetailFirst) {
  auto deep = std::make_shared<Marker>();
  auto near = std::make_shared<Marker>();
  near->value = 7;
  // From the outside the chain is top with 7, then a, then base with 42. A search from err stops
  // at 7; started at err.cause() it skips the top layer and reaches 42.
  const Error err = Error("base", deep).Wrap("a").WrapAs("top", near);
  ASSERT_NE(Find<Marker>(err), nullptr);
  EXPECT_EQ(Find<Marker>(err)->value, 7);
  EXPECT_EQ(Find<Marker>(*err.cause())->value, 42);
}

}  // namespace
}  // namespace zindle::exits
