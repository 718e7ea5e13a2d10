/*
 * Checks the conversion between one line of JSON-RPC text and a message struct, in both
 * directions. The decode tests compare id, params, result and error data as raw JSON text, while
 * method and the error's message are compared as decoded strings. The encode test compares three
 * ways of producing an answer against one expected line, so they cannot drift apart. The last test
 * covers sortedObject, which builds object text from name and value pairs.
 */
#include "bridge/message.h"

#include <gtest/gtest.h>

namespace zindle::bridge {
namespace {

TEST(MessageTest, DecodesMembersKeepingRawValuesExact) {
  message m;
  ASSERT_TRUE(decodeMessage(
      R"( {"jsonrpc":"2.0","id":1.50,"method":"tools\/call","params":{"b" : [1, 2],"a":"\u00e9"},)"
      R"("extra":{"ignored":true}} )",
      m));
  EXPECT_EQ(m.jsonrpc, "2.0");
  // The id is kept as text: read as a number, 1.50 would come back as 1.5.
  EXPECT_EQ(m.id, "1.50");
  EXPECT_EQ(m.method, "tools/call");
  EXPECT_EQ(m.params, R"({"b" : [1, 2],"a":"\u00e9"})");
  EXPECT_TRUE(m.result.empty());
  EXPECT_FALSE(m.error.has_value());
}

TEST(MessageTest, NullMembers) {
  message m;
  ASSERT_TRUE(decodeMessage(R"({"id":null,"method":null,"error":null,"params":null})", m));
  EXPECT_EQ(m.id, "null");  // an id of null still counts as an id
  // A null method reads as an empty string and a null error as no error, but null params keep the
  // text "null".
  EXPECT_EQ(m.method, "");
  EXPECT_EQ(m.params, "null");
  EXPECT_FALSE(m.error.has_value());
}

TEST(MessageTest, DecodesAnErrorWithData) {
  message m;
  ASSERT_TRUE(decodeMessage(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad \"x\"","data":{"k":[1]}}})",
      m));
  ASSERT_TRUE(m.error.has_value());
  EXPECT_EQ(m.error->code, -32602);
  EXPECT_EQ(m.error->message, "bad \"x\"");
  EXPECT_EQ(m.error->data, R"({"k":[1]})");
  // Text() joins code and message only; the data stays out of it.
  EXPECT_EQ(m.error->Text(), "-32602: bad \"x\"");
}

// An error code must be written as a plain integer that fits: 1e3 is refused although it equals
// 1000, and so is a value of twenty nines.
TEST(MessageTest, RefusesWhatIsNotOneMessage) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",  // a batch
      R"("a string")",
      "42",
      R"({"id":1,"method":"ping"} trailing)",
      R"({"id":1,"method":"ping"})"
      R"({"id":2,"method":"ping"})",
      R"({"id":1,"method":"ping")",
      R"({"id":1,"method":42})",
      R"({"id":1,"method":["ping"]})",
      R"({"jsonrpc":2,"id":1,"method":"ping"})",
      R"({"id":1,"error":"boom"})",
      R"({"id":1,"error":{"code":"1","message":"m"}})",
      R"({"id":1,"error":{"code":1.5,"message":"m"}})",
      R"({"id":1,"error":{"code":1e3,"message":"m"}})",
      R"({"id":1,"error":{"code":99999999999999999999,"message":"m"}})",
      R"({"id":1,"error":{"code":1,"message":false}})",
  };
  for (const char* text : cases) {
    message m;
    // Declared inside the loop, so a reason left by an earlier case cannot satisfy the check.
    std::string why;
    EXPECT_FALSE(decodeMessage(text, m, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

// The initialisers give jsonrpc, id, method, params, result and error in that order; empty strings
// and an empty optional leave their member out of the line.
TEST(MessageTest, EncodesMembersInTableOrderOnOneLine) {
  struct Case {
    message m;
    std::string want;
  } cases[] = {
      {{"2.0", "7", "", "", "{}", std::nullopt}, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {{"2.0", "null", "", "", "", rpcError{-32700, "Parse error", ""}},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {{"2.0", R"("a")", "", "", "", rpcError{-32601, "Method not found: Ping", ""}},
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {{"2.0", "3", "", "", "", rpcError{-1, "m", R"({"x":1})"}},
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"m","data":{"x":1}}})"},
      {{"2.0", "1", "notify", R"({"a":1})", "", std::nullopt},
       R"({"jsonrpc":"2.0","id":1,"method":"notify","params":{"a":1}})"},
      // A raw value with line breaks loses its white space, and only that.
      {{"2.0", "1", "", "", "{\n  \"a b\": [1,\r\n 2.50]\n}", std::nullopt},
       R"({"jsonrpc":"2.0","id":1,"result":{"a b":[1,2.50]}})"},
      // Raw values without line breaks stay byte for byte.
      {{"2.0", "1", "", "", R"({ "z" :1,  "a":"\u00e9\/"})", std::nullopt},
       R"({"jsonrpc":"2.0","id":1,"result":{ "z" :1,  "a":"\u00e9\/"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeMessage(c.m), c.want + "\n");
    // encodeResult takes only an id and a result, so requests and errors are skipped here.
    if (!c.m.error && c.m.method.empty()) {
      EXPECT_EQ(encodeResult(c.m.id, c.m.result), c.want + "\n");
      // In pieces: the same line, or a refusal where the result needs
      // re-encoding.
      std::string head;
      std::string tail;
      const bool pieces = encodeResultAround(c.m.id, c.m.result, head, tail);
      // The result goes between head and tail untouched, so a line feed inside it would break the
      // message into several lines.
      EXPECT_EQ(pieces, c.m.result.find('\n') == std::string::npos) << c.want;
      if (pieces) {
        EXPECT_EQ(head + c.m.result + tail, c.want + "\n");
      }
    }
  }
}

TEST(MessageTest, SortedObjectOrdersMembersByName) {
  EXPECT_EQ(sortedObject({{"serverInfo", "{}"},
                          {"protocolVersion", R"("v")"},
                          {"instructions", R"("i")"},
                          {"capabilities", "{}"}}),
            R"({"capabilities":{},"instructions":"i","protocolVersion":"v","serverInfo":{}})");
  EXPECT_EQ(sortedObject({}), "{}");
  // Names sort by byte value: B is 0x42, _ is 0x5F and b is 0x62.
  EXPECT_EQ(sortedObject({{"b", "1"}, {"B", "2"}, {"_meta", "3"}}), R"({"B":2,"_meta":3,"b":1})");
}

}  // namespace
}  // namespace zindle::bridge
