/*
 * Sends single requests to the browser host over its Unix socket: every call connects, writes one
 * length-prefixed JSON frame, reads one reply and closes. The text variants hand back the result
 * as unparsed JSON so that large results need no parse, and the Json variants are built on them
 * with one parse at the end. Failures of any stage come back as a string in the outcome. The
 * health probe stands apart, with its own short limits and a protocol version check.
 */
#include "browser_remote/host_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "browser_host/frames.h"
#include "wire/frame.h"
#include "wire/frame_buffers.h"
#include "wire/rpc.h"
#include "wire/unix_socket.h"

namespace qm::browser {

namespace {

using namespace std::chrono_literals;

std::optional<std::string> set_timeout(int fd, int option, std::chrono::seconds limit) {
  // A limit of zero would switch the timeout off. The limit applies to each read or write, not to
  // the exchange as a whole.
  timeval t{static_cast<time_t>(limit.count()), 0};
  if (::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t) != 0) return os_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> set_timeouts(int fd, std::chrono::seconds read, std::chrono::seconds write) {
  if (auto failed = set_timeout(fd, SO_RCVTIMEO, read)) return failed;
  return set_timeout(fd, SO_SNDTIMEO, write);
}

}  // namespace

BrowserHostOutcome probe_browser_host(const std::string& socket_path) {
  int e = 0;
  ScopedFd fd(connect_unix_socket(socket_path, &e));
  if (!fd.ok()) return os_error_text(e);
  // Two seconds each way, so a host that accepts but does not answer fails the probe quickly
  // instead of after the 150 s of an ordinary command.
  if (auto failed = set_timeouts(fd.get(), 2s, 2s)) return *failed;
  IoError io;
  if (!write_frame(fd.get(), R"({"id":1,"method":"browser.hostStatus","params":{}})", &io)) return io.text;
  FrameReadResult frame = read_frame(fd.get());
  // A clean close and a read error are told apart first; what remains in the variant is the
  // frame's text.
  if (std::holds_alternative<EndOfStream>(frame)) return std::string("Browser host closed during its health probe");
  if (auto* failed = std::get_if<IoError>(&frame)) return failed->text;
  std::string error;
  auto reply = parse_json_strict(std::get<std::string>(frame), &error);
  if (!reply) return error;
  const Json* result = reply->is_object() ? json_member(*reply, "result") : nullptr;
  if (!result) return std::string("Browser host returned no health result");
  const Json* version = result->is_object() ? json_member(*result, "protocol_version") : nullptr;
  // A missing version, one of the wrong type and a different number all count as an incompatible
  // host.
  if (!version || !version->is_number_unsigned() || version->get<uint64_t>() != kBrowserHostProtocol) {
    return std::string(kIncompatibleBrowserHostText);
  }
  return *result;
}

// Exact names get 1000 s, the rest 150 s. None of the long ones is in the viewer endpoint's
// command table, so a viewer's request waits under the shorter limit.
std::chrono::seconds browser_host_read_timeout(const std::string& method) {
  for (const char* creating :
       {"browser.open", "browser.open_split", "browser.tab.new", "browser.session.start", "browser.session.restore"}) {
    if (method == creating) return 1000s;
  }
  return 150s;
}

namespace {

// Replies at least this large are read into a kept frame buffer.
constexpr size_t kLargeHostReply = 256 * 1024;

// Reads the host's reply frame, as read_browser_frame_text does. A large one
// goes into a kept frame buffer with room for the envelope of the daemon's
// own answer: its result's text then goes on to the client in pages that
// are there already, and the buffer back to the kept ones once written. At
// most the smallest kept size is taken for a length only announced; a
// longer reply grows its buffer as it arrives.
std::optional<std::string> read_host_reply(int fd, std::string& payload) {
  unsigned char header[4];
  size_t got = 0;
  while (got < sizeof header) {
    // A stream socket may deliver the four length bytes in pieces, so reading goes on from `got`
    // until all are there.
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error_from_errno(errno).text;
    if (n == 0) {
      // No byte at all means the host closed without replying; the other text means it stopped
      // inside the length.
      if (got == 0) return std::string("failed to fill whole buffer");
      return std::string("EOF while reading frame length");
    }
    got += static_cast<size_t>(n);
  }
  // Big-endian: the bytes 00 04 00 00 give 262144, exactly kLargeHostReply, so that reply already
  // uses a kept buffer. The casts come before the shifts because a byte of 0x80 or more shifted by
  // 24 would overflow an int.
  const uint32_t len = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) |
                       uint32_t(header[3]);
  // Checked before the length is used to choose or fill a buffer.
  if (len == 0 || len > kMaxFrameLength) return std::string("Invalid browser frame size");
  payload.clear();
  if (len >= kLargeHostReply) {
    const size_t wanted = len + kRpcEnvelopeRoom;
    payload = take_kept_frame_buffer(std::max(wanted, kPooledFrameBufferMinimum));
    // No kept buffer was big enough, but the smallest kept size would be, so one of that size is
    // taken. A longer reply keeps whatever it got and grows as bytes arrive, so an announced
    // length alone does not reserve that much memory.
    if (payload.capacity() < wanted && wanted <= kPooledFrameBufferMinimum) {
      payload = take_frame_buffer(kPooledFrameBufferMinimum);
    }
  }
  if (auto failed = read_frame_payload(fd, len, payload)) return failed->text;
  return std::nullopt;
}

// The one exchange on a connected socket. The host writes a success as
// {"id":<the request's id>,"result":<result>} (members in ascending order),
// so the result's text is the frame without that frame around it; any other
// reply is read in full.
BrowserHostTextOutcome exchange_with_browser_host(int fd, const std::string& method, const Json& params) {
  if (auto failed = set_timeouts(fd, browser_host_read_timeout(method), 10s)) return *failed;
  // A fresh id per request makes the expected start of the reply unique to this exchange.
  const std::string id = new_uuid_v4();
  Json request = Json::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  if (auto failed = write_browser_frame(fd, request)) return *failed;
  std::string payload;
  if (auto failed = read_host_reply(fd, payload)) return *failed;
  const std::string head = "{\"id\":" + dump_json(Json(id)) + ",\"result\":";
  // For {"id":"a","result":{"ok":true}} the head is 19 characters; dropping the last brace and
  // then the head leaves {"ok":true}. The size test demands at least one character of result
  // between them.
  if (payload.size() > head.size() + 1 && payload.starts_with(head) && payload.back() == '}') {
    // Both cuts are made in place and the string is then moved, so the frame buffer goes on to the
    // caller. The result is not parsed here, so malformed JSON in it surfaces when someone parses
    // the text.
    payload.pop_back();
    payload.erase(0, head.size());
    return BrowserResultText{std::move(payload)};
  }
  auto read = parse_browser_json(payload);
  if (auto* failed = std::get_if<std::string>(&read)) return *failed;
  const Json& reply = std::get<Json>(read);
  // An error member takes precedence over a result. A message that is missing or not a string
  // gives the general text.
  if (const Json* failure = json_member(reply, "error")) {
    const Json* message = json_member(*failure, "message");
    return message && message->is_string() ? message->get<std::string>() : std::string("Browser command failed");
  }
  // Written out again as text so that both paths return the same type.
  if (const Json* result = json_member(reply, "result")) return BrowserResultText{dump_json(*result)};
  return std::string("Browser host returned no result");
}

}  // namespace

// An error string passes through unchanged; a result that does not parse turns into an error here.
BrowserHostOutcome parse_browser_host_outcome(BrowserHostTextOutcome outcome) {
  if (auto* failed = std::get_if<std::string>(&outcome)) return std::move(*failed);
  return parse_browser_json(std::get<BrowserResultText>(outcome).text);
}

BrowserHostTextOutcome call_browser_host_text(const std::string& socket_path, const std::string& method,
                                              const Json& params) {
  int e = 0;
  ScopedFd fd(connect_unix_socket(socket_path, &e));
  if (!fd.ok()) return "Cannot connect to browser host: " + os_error_text(e);
  return exchange_with_browser_host(fd.get(), method, params);
}

std::optional<BrowserHostTextOutcome> call_browser_host_text_if_listening(const std::string& socket_path,
                                                                          const std::string& method,
                                                                          const Json& params) {
  int e = 0;
  ScopedFd fd(connect_unix_socket(socket_path, &e));
  // nullopt covers a failed connect and nothing else. Once connected, a timeout or a broken reply
  // comes back as an error outcome, so the caller can tell an absent host from a failing one.
  if (!fd.ok()) return std::nullopt;
  return exchange_with_browser_host(fd.get(), method, params);
}

BrowserHostOutcome call_browser_host(const std::string& socket_path, const std::string& method, const Json& params) {
  return parse_browser_host_outcome(call_browser_host_text(socket_path, method, params));
}

std::optional<BrowserHostOutcome> call_browser_host_if_listening(const std::string& socket_path,
                                                                 const std::string& method, const Json& params) {
  auto outcome = call_browser_host_text_if_listening(socket_path, method, params);
  // Keeps that distinction for the Json form: no outcome at all when the connect failed, a parsed
  // result or an error otherwise.
  if (!outcome) return std::nullopt;
  return parse_browser_host_outcome(std::move(*outcome));
}

}  // namespace qm::browser
