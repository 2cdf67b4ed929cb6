/*
 * Sends one opening frame at a time through a local socket pair to the server side of the
 * transport handshake and checks the outcome together with what was written back. A refusal must
 * give an error text and write nothing, while an accepted client gets its context and one
 * acknowledgement frame. Tokens come from a registry handed in by the test, so the last test can
 * compare tokens within one registry and across two.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "wire/frame.h"
#include "wire/handshake.h"
#include "base/json.h"

namespace qm {
namespace {

// Runs the server side of a handshake on one frame (or none) and gives the
// outcome and whatever the server wrote back.
struct HelloRun {
  std::variant<ClientContext, std::string> outcome;
  std::string written;
};

// Both ends are driven from one thread, so the order matters: the frame must already be in the
// socket buffer, and the client side shut for writing, before the server side reads. With no frame
// the server then meets end of stream instead of waiting.
HelloRun run_hello(std::optional<std::string> frame, SessionTokenRegistry& registry) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  if (frame) write_frame(fds[1], *frame);
  ::shutdown(fds[1], SHUT_WR);
  // The same descriptor serves as input and output because a socket pair works in both directions.
  HelloRun run{accept_transport_hello(fds[0], fds[0], registry, std::chrono::system_clock::now()), {}};
  ::shutdown(fds[0], SHUT_WR);
  // Shutting the server's write side first lets this read end when nothing was sent. Then written
  // stays empty, which is how a refusal shows.
  auto reply = read_frame(fds[1]);
  if (auto* s = std::get_if<std::string>(&reply)) run.written = *s;
  ::close(fds[0]);
  ::close(fds[1]);
  return run;
}

std::string hello(const std::string& members) {
  return R"({"transport":"quillmoret-rpc","version":1,)" + members + "}";
}

TEST(Handshake, Refusals) {
  struct Case {
    std::optional<std::string> frame;
    std::string prefix;
  };
  const Case cases[] = {
      {std::nullopt, "Connection closed before transport handshake"},
      {"{", "Invalid transport handshake: "},
      {hello(R"("clientId":"a","channelRole":null)"), "Invalid transport handshake: "},
      {hello(R"("clientId":"a","channelRole":"Control")"), "Invalid transport handshake: "},
      {hello(R"("clientId":"a","channelRole":"admin")"), "Invalid transport handshake: "},
      {R"({"transport":"quillmoret-rpc","version":1})", "Invalid transport handshake: "},
      {R"({"transport":"quillmoret-rpc","version":-1,"clientId":"a"})", "Invalid transport handshake: "},
      {R"({"transport":"quillmoret-rpc","version":1.0,"clientId":"a"})", "Invalid transport handshake: "},
      {R"({"transport":"quillmoret-rpc","version":1,"clientId":"a","clientId":"b"})", "Invalid transport handshake: "},
      {R"({"transport":"quillmoret-rpc ","version":1,"clientId":"a"})",
       "Unsupported transport 'quillmoret-rpc ', expected 'quillmoret-rpc'"},
      {R"({"transport":"quillmoret-rpc","version":2,"clientId":"a"})", "Mismatched transport version 2 (expected 1)"},
      {hello(R"("clientId":"   ")"), "Missing clientId in transport handshake"},
      {hello(R"("clientId":"\t\u00a0\u3000\u2009")"), "Missing clientId in transport handshake"},
  };
  SessionTokenRegistry registry;
  for (const auto& c : cases) {
    auto run = run_hello(c.frame, registry);
    ASSERT_TRUE(std::holds_alternative<std::string>(run.outcome)) << c.prefix;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(std::get<std::string>(run.outcome).rfind(c.prefix, 0), 0u) << std::get<std::string>(run.outcome);
    EXPECT_TRUE(run.written.empty()) << "a refused client receives no frame";
  }
}

TEST(Handshake, AckAndRoles) {
  SessionTokenRegistry registry;
  // No channelRole means the control role, and the unknown member is tolerated.
  auto run = run_hello(hello(R"("clientId":"app","extra":true)"), registry);
  ASSERT_TRUE(std::holds_alternative<ClientContext>(run.outcome));
  EXPECT_EQ(std::get<ClientContext>(run.outcome).role, ChannelRole::kControl);
  // regex_match covers the whole reply, so member order and the absence of spaces are fixed too.
  EXPECT_TRUE(std::regex_match(run.written,
                               std::regex(R"(\{"transport":"quillmoret-rpc","version":1,"serverVersion":"0\.9\.61",)"
                                          R"("sessionToken":"session-[0-9]+-[0-9]+"\})")))
      << run.written;

  auto bulk = run_hello(hello(R"("clientId":" app ","channelRole":"bulk")"), registry);
  ASSERT_TRUE(std::holds_alternative<ClientContext>(bulk.outcome));
  EXPECT_EQ(std::get<ClientContext>(bulk.outcome).role, ChannelRole::kBulk);
  // The id keeps its spaces; only an id made of nothing but blanks is refused.
  EXPECT_EQ(std::get<ClientContext>(bulk.outcome).client_id, " app ");
}

TEST(SessionTokens, OnePerExactClientIdForTheLifeOfTheRegistry) {
  SessionTokenRegistry registry;
  const std::string a = session_token_for_client(registry, "app");
  EXPECT_EQ(session_token_for_client(registry, "app"), a);
  EXPECT_NE(session_token_for_client(registry, "App"), a);
  EXPECT_NE(session_token_for_client(registry, " app"), a);
  // A second registry in the same process must still give a new token for the same id.
  SessionTokenRegistry restarted;
  EXPECT_NE(session_token_for_client(restarted, "app"), a);
  EXPECT_EQ(a.rfind("session-" + std::to_string(::getpid()) + "-", 0), 0u);
  // The shortest form is "session-" (8) plus a digit, a dash and a digit, which makes 11. The
  // upper bound of 39 leaves 30 digits for the two numbers together.
  EXPECT_GE(a.size(), 11u);
  EXPECT_LE(a.size(), 39u);
}

}  // namespace
}  // namespace qm
