/*
 * Tests the wire from bytes up to messages: length-prefixed frames sent over a socket pair,
 * JSON-RPC requests parsed from payload text, responses and notifications written back to text,
 * and the repair of invalid UTF-8. A frame test writes at one end, closes it where the end of the
 * stream matters, and checks whether read_frame gives a payload, an IoError or EndOfStream. The
 * tests of written messages compare the exact text, so the order of members is part of what they
 * fix.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "wire/frame.h"
#include "base/json.h"
#include "wire/frame_buffers.h"
#include "wire/rpc.h"

namespace qm {
namespace {

// Owns both ends of a connected socket pair; -1 marks an end that is not open. close_writer resets
// w so that the destructor does not close the number again, which could by then belong to another
// file.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void close_writer() {
    ::close(w);
    w = -1;
  }
};

// Big-endian bytes of n, each cast keeping the low eight bits: 33554433 is 0x02000001 and gives 02
// 00 00 01.
std::string be32(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

TEST(Frame, RoundTripAndCleanEndBetweenFrames) {
  Pipe p;
  ASSERT_TRUE(write_frame(p.w, "{\"a\":1}"));
  ASSERT_TRUE(write_frame(p.w, "x"));
  p.close_writer();
  EXPECT_EQ(std::get<std::string>(read_frame(p.r)), "{\"a\":1}");
  EXPECT_EQ(std::get<std::string>(read_frame(p.r)), "x");
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(read_frame(p.r)));
}

TEST(Frame, ReadErrors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Two of the four length bytes, then three of ten payload bytes, then the lengths just outside
  // the range 1 to 33554432. The explicit size 2 keeps the zero bytes, at which a plain literal
  // would end.
  const Case cases[] = {
      {std::string("\0\0", 2), "EOF while reading frame length"},
      {be32(10) + "abc", "EOF while reading frame payload"},
      {be32(0), "Invalid frame length: 0"},
      {be32(33554433), "Invalid frame length: 33554433"},
  };
  for (const auto& c : cases) {
    Pipe p;
    ASSERT_TRUE(write_all(p.w, c.bytes));
    p.close_writer();
    auto r = read_frame(p.r);
    ASSERT_TRUE(std::holds_alternative<IoError>(r)) << c.text;
    EXPECT_EQ(std::get<IoError>(r).text, c.text);
  }
}

TEST(Frame, LargestFrameIsAccepted) {
  Pipe p;
  std::string payload(kMaxFrameLength, 'x');
  // A frame of 32 MiB can outgrow the socket's buffers, so the write may block until someone reads
  // and needs its own thread.
  std::thread writer([&] { EXPECT_TRUE(write_frame(p.w, payload)); });
  auto r = read_frame(p.r);
  writer.join();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r).size(), kMaxFrameLength);
}

TEST(Frame, WriteRefusesEmptyAndOversizedPayloadsBeforeWriting) {
  Pipe p;
  IoError err;
  EXPECT_FALSE(write_frame(p.w, "", &err));
  EXPECT_EQ(err.text, "Invalid payload length: 0");
  std::string big(kMaxFrameLength + 1, 'x');
  EXPECT_FALSE(write_frame(p.w, big, &err));
  EXPECT_EQ(err.text, "Invalid payload length: 33554433");
  p.close_writer();
  // EndOfStream shows that not one byte went out: a stray part of a header would give "EOF while
  // reading frame length".
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(read_frame(p.r)));
}

TEST(ParseRpcRequest, Readability) {
  struct Case {
    const char* payload;
    bool readable;
    std::optional<uint64_t> id;
  };
  // An id may be absent, null or a whole number from 0 to the largest uint64_t, but not negative,
  // fractional or text. jsonrpc has to be there, though "1.0" passes. Repeated members are
  // refused, even inside params. The array form is version, id, method and optional params, so two
  // or five elements fail. Trailing spaces pass, a trailing x does not.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"m"})", true, 0},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})", true, UINT64_MAX},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", true, std::nullopt},
      {R"({"method":"m","jsonrpc":"1.0"})", true, std::nullopt},
      {R"({"jsonrpc":"2.0","id":7,"method":"m","extra":{"x":[1]}})", true, 7},
      {R"({"jsonrpc":"2.0","id":-1,"method":"m"})", false, std::nullopt},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", false, std::nullopt},
      {R"({"jsonrpc":"2.0","id":"7","method":"m"})", false, std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", false, std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1,"a":2}})", false, std::nullopt},
      {R"({"id":1,"method":"m"})", false, std::nullopt},
      {R"({"jsonrpc":"2.0","id":1})", false, std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", false, std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"} x)", false, std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"}   )", true, 1},
      {R"(["2.0",3,"m",{"k":1}])", true, 3},
      {R"(["2.0",null,"m"])", true, std::nullopt},
      {R"(["2.0","m"])", false, std::nullopt},
      {R"(["2.0",1,"m",{},5])", false, std::nullopt},
      {R"("just text")", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto req = parse_rpc_request(c.payload, &error);
    EXPECT_EQ(req.has_value(), c.readable) << c.payload;
    if (req) {
      EXPECT_EQ(req->id, c.id) << c.payload;
    } else {
      EXPECT_FALSE(error.empty()) << c.payload;
    }
  }
}

TEST(ParseRpcRequest, ParamsDefaultToNullAndDeepNestingIsRefused) {
  auto req = parse_rpc_request(R"({"jsonrpc":"2.0","id":1,"method":"m"})", nullptr);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->params.is_null());
  // The 600 nested arrays are closed properly, so the depth is the only reason left for a refusal.
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + std::string(600, '[') +
                     std::string(600, ']') + "}";
  std::string error;
  EXPECT_FALSE(parse_rpc_request(deep, &error));
  EXPECT_NE(error.find("nesting"), std::string::npos);
}

TEST(ParseRpcRequest, ErrorTextNeverQuotesThePayload) {
  std::string error;
  // The missing colon stops the parser right after the name, where an error message could easily
  // quote the input.
  EXPECT_FALSE(parse_rpc_request(R"({"jsonrpc":"2.0","secret-token-abc" 1})", &error));
  EXPECT_EQ(error.find("secret-token-abc"), std::string::npos) << error;
}

TEST(RpcResponse, EnvelopeOrderAndAbsentMembers) {
  // The envelope keeps jsonrpc, id, result, while the members of a Json result come out sorted, so
  // b, a turns into a, b. A null result is still written; error takes the place of result, and
  // data appears only when given.
  EXPECT_EQ(write_rpc_response(make_success_response(0, Json{{"b", 1}, {"a", 2}})),
            R"({"jsonrpc":"2.0","id":0,"result":{"a":2,"b":1}})");
  EXPECT_EQ(write_rpc_response(make_success_response(5, nullptr)), R"({"jsonrpc":"2.0","id":5,"result":null})");
  EXPECT_EQ(write_rpc_response(make_error_response(3, -32601, "Method not found")),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(write_rpc_response(make_invalid_params_response(4, "Missing path")),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Missing path"}})");
  EXPECT_EQ(write_rpc_response(make_git_error_response(6, "fatal: x\n")),
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32003,"message":"Git error","data":"fatal: x\n"}})");
  EXPECT_EQ(write_rpc_message("fs/changed", nullptr), R"({"jsonrpc":"2.0","method":"fs/changed","params":null})");
}

TEST(RpcResponse, AResultWrittenAsTextKeepsItsMemberOrder) {
  const RpcResult written = RpcResult::success_text(R"({"id":"s","epoch":2,"active_client_id":null})");
  EXPECT_EQ(write_rpc_response(response_from_result(7, written)),
            R"({"jsonrpc":"2.0","id":7,"result":{"id":"s","epoch":2,"active_client_id":null}})");
  // Read back for callers in the process.
  EXPECT_EQ(written.value(), (Json{{"active_client_id", nullptr}, {"epoch", 2}, {"id", "s"}}));
}

// A large result text, or any text in a buffer of the kept size, becomes
// its frame in its own buffer when it left room for the envelope, and the
// same text either way.
TEST(RpcResponse, ALargeResultTextIsFramedInItsOwnBuffer) {
  for (const size_t length : {kPooledFrameBufferMinimum + 10, size_t{300 * 1024}}) {
    const std::string body = "\"" + std::string(length, 'x') + "\"";
    const std::string expected = R"({"jsonrpc":"2.0","id":18446744073709551615,"result":)" + body + "}";
    for (const bool room : {true, false}) {
      // The pool may round a size up, so a buffer taken without the envelope's room can still have
      // some; the address is therefore checked only when room was asked for.
      std::string text = take_frame_buffer(std::max(body.size() + (room ? kRpcEnvelopeRoom : 0), kPooledFrameBufferMinimum));
      text = body;
      const char* buffer = text.data();
      RpcResult result = RpcResult::success_text(std::move(text));
      RpcResponse response = response_from_result(UINT64_MAX, std::move(result));
      // Writing from an lvalue has to leave the response intact, because it is written again
      // below; only the moved one may give up its buffer.
      EXPECT_EQ(write_rpc_response(response), expected);
      const std::string framed = write_rpc_response(std::move(response));
      EXPECT_EQ(framed, expected) << room;
      if (room) EXPECT_EQ(framed.data(), buffer);
    }
  }
}

TEST(RpcResponse, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because the b is a hex digit and would otherwise be read as part of the
  // escape.
  auto r = make_success_response(1, Json(std::string("a\xff" "b")));
  EXPECT_EQ(write_rpc_response(r), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(RpcResponse, ChatErrorCode) {
  // The match is case-sensitive: a capital S already falls to -32006.
  EXPECT_EQ(make_chat_error_response(1, "m", "structured chat run was not found").error->code, -32007);
  EXPECT_EQ(make_chat_error_response(1, "m", "Structured chat run was not found").error->code, -32006);
  EXPECT_EQ(make_chat_error_response(1, "m", "other").error->code, -32006);
  EXPECT_EQ(make_chat_error_response(1, "m", "other").error->data, "other");
}

TEST(Utf8, ReplacementOfInvalidSequences) {
  // A cut-off sequence becomes one replacement as a whole, so E2 82 gives one and the x after it
  // is kept. In ED A0 80 the A0 cannot follow ED, so the bytes do not belong together and each is
  // replaced.
  EXPECT_EQ(to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(to_valid_utf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace qm
