/*
 * Carries one guest Mac's encrypted channel between the relay's queues and a connection to the
 * local daemon. serve goes through the hello, the cloud admission, the key derivation and the
 * daemon connection in that order, then loops over one event queue fed by small helper tasks for
 * inbound packets, timers, renewals and the daemon's end. Requests pass through the loop, where
 * they are opened, filtered and forwarded; the daemon's output skips it and is sealed and sent by
 * its own helper. All of them share one ChannelSessionState, and after a wait the helpers look at
 * its `ended` flag, because the session may have finished meanwhile.
 */
#include "cloud_bridge/relay/cloud_channel.h"

#include <openssl/rand.h>
#include <unistd.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>

#include "base/encoding.h"
#include "cloud_bridge/cloud_api.h"
#include "cloud_bridge/crypto/channel_keys.h"
#include "cloud_bridge/crypto/hmac.h"
#include "cloud_bridge/relay/channel_filter.h"
#include "wire/unix_socket.h"

namespace qm::cloud_bridge {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using local_socket = asio::local::stream_protocol::socket;

constexpr std::string_view kProtocol = "cloud-bridge-v2";
// The first byte of an opened packet tells its kind: this one is followed by bytes of the RPC
// stream, the next by one JSON renewal request.
constexpr char kRpcKind = 0x00;
constexpr char kRenewalKind = 0x01;
// The hex escape ends at `{`, which is no hex digit, so the text starts with the single byte of
// kRenewalKind.
constexpr std::string_view kRenewedReply = "\x01{\"type\":\"renewed\"}";
constexpr int kRefusedCode = -32005;

// One thing the session loop handles, from whichever source came first.
struct ChannelEvent {
  // `kind` decides which of the other fields means anything; the helpers leave the rest empty.
  enum Kind { kInbound, kHelloDeadline, kRenewal, kExpired, kDaemonEnded } kind = kInbound;
  std::optional<std::string> payload;  // kInbound: nullopt once the queue closed
  std::optional<TextResult<Json>> renewal;
  TextError error;                     // kDaemonEnded: nothing at end of stream
};

// What the session and its helper tasks share; it lives until the last of
// them has seen the end.
struct ChannelSessionState {
  // The id, the generation and the queue pointers are copied out of the channel, so the helper
  // tasks, which may outlast serve, do not have to reach into it. The runtime is held by reference
  // and must outlive them all.
  ChannelSessionState(RelayRuntime& r, RelayChannel& c)
      : runtime(r),
        channel_id(c.channel),
        generation(c.generation),
        inbound(c.inbound),
        outgoing(c.outgoing),
        events(r.io.get_executor(), 1),
        daemon(r.io),
        hello_timer(r.io),
        expiry(r.io) {}

  RelayRuntime& runtime;
  ChannelId channel_id;
  uint64_t generation;
  std::shared_ptr<InboundQueue> inbound;
  std::shared_ptr<OutgoingQueue> outgoing;
  // Room for one event: a helper with a second one waits until the loop has taken the first, so a
  // slow daemon also slows the intake of packets.
  RelayQueue<ChannelEvent> events;
  local_socket daemon;
  asio::steady_timer hello_timer;
  asio::steady_timer expiry;
  // Holds nothing usable until serve has derived the keys, so no sealed send may come before that.
  CloudChannelKeys keys;
  // The last inbound packet opened; its storage serves the next one.
  std::string opened;
  // The inbound helper took a payload and has not handed it over yet.
  bool inbound_holding = false;
  bool ended = false;
  // The daemon's output, for our own answers to go between its frames.
  FrameBoundaryTracker daemon_frames;
  std::deque<std::string> held_answers;

  // May be called more than once. The flag is set before anything is woken, so a helper that
  // resumes because of the closed queue, a cancelled timer or the closed socket finds `ended` true
  // and leaves without reporting an error.
  void end() {
    if (ended) return;
    ended = true;
    events.close();
    hello_timer.cancel();
    expiry.cancel();
    boost::system::error_code ignored;
    daemon.close(ignored);
  }
};
using SessionPtr = std::shared_ptr<ChannelSessionState>;

// A filled TextError means failure and an empty one success, which is why the callers write `if
// (sent)` for the failing case.
TextError failure(std::string text) { return TextError(std::move(text)); }

// Sends a built data frame of the channel. Whatever is sealed just before is
// pushed without a pause in between, so packets reach the queue in the
// order of their sequence numbers.
asio::awaitable<TextError> send_frame(SessionPtr s, std::string frame) {
  // Waits while the outgoing queue is full, which holds back whoever is sending. A false result
  // means the queue was closed.
  OutgoingFrame out{std::move(frame), s->generation};
  const bool taken = co_await s->outgoing->async_push(std::move(out), use_awaitable);
  if (!taken) co_return failure("Relay closed");
  co_return std::nullopt;
}

// Sends the payload unsealed; serve uses it for the hello reply, before there are keys.
asio::awaitable<TextError> send_payload(SessionPtr s, std::string payload) {
  co_return co_await send_frame(s, build_relay_frame(kDataFrame, s->channel_id, payload));
}

// The data frame of `plaintext` sealed, the packet written straight after
// the frame's header.
TextResult<std::string> sealed_data_frame(ChannelSessionState& s, std::string_view plaintext) {
  std::string frame;
  // Reserves the header, the text and the packet's overhead at once, so the frame is built in one
  // buffer. The header is one kind byte followed by the channel id, and the sealing starts at the
  // offset where it ends.
  frame.reserve(kRelayFrameHeader + plaintext.size() + kCloudPacketOverhead);
  frame += static_cast<char>(kDataFrame);
  frame.append(reinterpret_cast<const char*>(s.channel_id.data()), s.channel_id.size());
  if (TextError failed = seal_cloud_frame(s.keys, plaintext, frame, frame.size())) {
    return TextResult<std::string>::failure(std::move(*failed));
  }
  return frame;
}

// Apart from the welcome, callers put the kind byte at the front of `plaintext` themselves.
asio::awaitable<TextError> send_sealed(SessionPtr s, std::string plaintext) {
  auto frame = sealed_data_frame(*s, plaintext);
  if (!frame.ok()) co_return failure(frame.error());
  co_return co_await send_frame(s, std::move(frame.value()));
}

// Answers waiting for the daemon's current frame to finish go out once it has.
asio::awaitable<TextError> flush_held_answers(SessionPtr s) {
  // Each answer is taken off the list before its send, because the session loop may add more while
  // the send waits. The conditions are then tested again, as the session may also have ended.
  while (!s->ended && s->daemon_frames.at_boundary() && !s->held_answers.empty()) {
    std::string answer = std::move(s->held_answers.front());
    s->held_answers.pop_front();
    TextError sent = co_await send_sealed(s, std::move(answer));
    if (sent) co_return sent;
  }
  co_return std::nullopt;
}

asio::awaitable<void> pump_inbound(SessionPtr s) {
  for (;;) {
    std::optional<std::string> payload = co_await s->inbound->async_pop(use_awaitable);
    if (s->ended) co_return;
    // The close is passed on as an event of its own, behind the payloads that came before it, so
    // the loop handles those first.
    const bool closed = !payload.has_value();
    // Set before the push, which may wait for room. In that time the payload is in neither queue,
    // and await_hello_payload needs the flag to know that it exists.
    s->inbound_holding = true;
    ChannelEvent event{ChannelEvent::kInbound, std::move(payload), std::nullopt, std::nullopt};
    const bool taken = co_await s->events.async_push(std::move(event), use_awaitable);
    s->inbound_holding = false;
    if (!taken || closed) co_return;
  }
}

asio::awaitable<void> pump_hello_deadline(SessionPtr s, std::chrono::milliseconds limit) {
  s->hello_timer.expires_after(limit);
  boost::system::error_code ec;
  co_await s->hello_timer.async_wait(redirect_error(use_awaitable, ec));
  // Cancelling the timer once the first payload is in sets `ec`, and the task leaves without an
  // event.
  if (ec || s->ended) co_return;
  ChannelEvent event{ChannelEvent::kHelloDeadline, std::nullopt, std::nullopt, std::nullopt};
  co_await s->events.async_push(std::move(event), use_awaitable);
}

// Waits for the expiry timer, which a renewal may move later meanwhile.
asio::awaitable<void> pump_expiry(SessionPtr s) {
  for (;;) {
    boost::system::error_code ec;
    co_await s->expiry.async_wait(redirect_error(use_awaitable, ec));
    if (s->ended) co_return;
    // Moving the timer cancels the wait in progress, so waking up does not prove that the time has
    // come. If a renewal moves the end from second 60 to second 120, the task wakes at the
    // renewal, finds the clock short of the new end and waits again.
    if (std::chrono::steady_clock::now() < s->expiry.expiry()) continue;
    ChannelEvent event{ChannelEvent::kExpired, std::nullopt, std::nullopt, std::nullopt};
    co_await s->events.async_push(std::move(event), use_awaitable);
    co_return;
  }
}

// Runs beside the session loop, so traffic goes on while the cloud is asked. The parameters are
// taken by value because the task can outlive the caller's variables.
asio::awaitable<void> run_renewal(SessionPtr s, Config relay, std::string workspace_id, std::string ticket) {
  auto admit = [relay = std::move(relay), id = std::move(workspace_id), ticket = std::move(ticket)] {
    return admit_renewal_ticket_task(relay, id, ticket);
  };
  TextResult<Json> answer = co_await run_blocking<TextResult<Json>>(s->runtime, std::move(admit));
  if (s->ended) co_return;
  ChannelEvent event{ChannelEvent::kRenewal, std::nullopt, std::move(answer), std::nullopt};
  co_await s->events.async_push(std::move(event), use_awaitable);
}

// The daemon's output goes to the Mac as it comes, one packet per read.
asio::awaitable<void> pump_daemon_output(SessionPtr s) {
  // The spare byte in front is for the kind: a read of n bytes lands at positions 1 to n, and the
  // first n + 1 bytes are then sealed as one piece without a copy.
  std::string buffer(kDaemonReadSize + 1, '\0');
  TextError outcome;
  for (;;) {
    boost::system::error_code ec;
    const size_t n =
        co_await s->daemon.async_read_some(asio::buffer(buffer.data() + 1, kDaemonReadSize), redirect_error(use_awaitable, ec));
    // Tested before the error code, since end() closes the socket and the failed read it causes is
    // no outcome to report.
    if (s->ended) co_return;
    // A plain end of stream leaves `outcome` empty, so the channel finishes without an error.
    if (ec == asio::error::eof) break;
    if (ec) {
      outcome = ec.message();
      break;
    }
    buffer[0] = kRpcKind;
    const std::string_view read(buffer.data(), n + 1);
    // Has to come before the send. The loop can run while that send waits, and must already see
    // whether this read stopped in the middle of a daemon frame. The tracker gets the daemon's
    // bytes without our kind byte.
    s->daemon_frames.consume(read.substr(1));
    auto frame = sealed_data_frame(*s, read);
    TextError sent;
    if (frame.ok()) {
      sent = co_await send_frame(s, std::move(frame.value()));
    } else {
      sent = failure(frame.error());
    }
    if (!sent) {
      // This read may have completed the frame that refusals were waiting for.
      TextError flushed = co_await flush_held_answers(s);
      sent = std::move(flushed);
    }
    if (sent) {
      outcome = std::move(sent);
      break;
    }
    if (s->ended) co_return;
  }
  if (s->ended) co_return;
  ChannelEvent event{ChannelEvent::kDaemonEnded, std::nullopt, std::nullopt, std::move(outcome)};
  co_await s->events.async_push(std::move(event), use_awaitable);
}

// Turns exceptions of the cloud call into a failure, so both callers have one kind of error to
// handle.
TextResult<Json> admit_ticket(const Config& relay, const std::string& workspace_id, const std::string& ticket) {
  try {
    return call_cloud_api(relay, workspace_id, "POST", "admit", Json{{"ticket", ticket}});
  } catch (const std::exception& e) {
    return TextResult<Json>::failure(e.what());
  }
}

// Accepts whole numbers stored as signed or unsigned; fractions, texts and negative numbers fail.
bool is_non_negative_integer(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

TextResult<uint64_t> unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a huge time and make every admission look
  // expired.
  if (since.count() < 0) return TextResult<uint64_t>::failure("System clock is before the Unix epoch");
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string daemon_socket_path() {
  const char* value = std::getenv("QUILLMORET_DAEMON_SOCKET_PATH");
  if (value && to_valid_utf8(value) == value) return value;
  return default_socket_path();
}

// Layout: the kind byte, the JSON's length in four bytes with the highest first, then the JSON.
// For 300 bytes the length is 00 00 01 2C.
std::string rpc_kind_frame(const std::string& json) {
  std::string out(5, '\0');
  out[0] = kRpcKind;
  const uint32_t n = static_cast<uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return out + json;
}

// The request's id is returned as it came, so the Mac can match the refusal to its call.
std::string refusal_answer(const Json& id, const std::string& text) {
  Json answer{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", kRefusedCode}, {"message", text}}}};
  return rpc_kind_frame(dump_json(answer));
}

// Everything the session keeps between events once the channel is open.
struct OpenChannel {
  // This struct lives in serve's frame and the handlers take it by reference; that holds because
  // serve awaits each handler before going on.
  RelayChannel& channel;
  // Kept for its `ephemeral_key`, which each renewal has to repeat.
  Json hello;
  // Replaced by each successful renewal, so later requests are filtered by the newest answer.
  Json admission;
  std::string client_id;
  RpcAssembler assembly;
  bool rpc_hello_seen = false;
  bool renewal_pending = false;
};

asio::awaitable<TextError> forward_to_daemon(SessionPtr s, const Json& message) {
  const std::string json = dump_json(message);
  // The daemon's socket takes the length and the JSON without the kind byte, which belongs to the
  // encrypted channel.
  const std::string frame = rpc_kind_frame(json).substr(1);
  boost::system::error_code ec;
  co_await asio::async_write(s->daemon, asio::buffer(frame), redirect_error(use_awaitable, ec));
  if (ec) co_return failure(ec.message());
  co_return std::nullopt;
}

// The first message must be the transport hello and bypasses the filter; each later one goes
// through it. A refused request does not end the channel: the Mac gets an error answer, or nothing
// if the message had no `id`. A returned error does end it.
asio::awaitable<TextError> handle_rpc_message(SessionPtr s, OpenChannel& open, Json message) {
  if (!open.rpc_hello_seen) {
    if (!message.is_object() || !message.contains("transport") || message["transport"] != "quillmoret-rpc") {
      co_return failure("Missing RPC hello");
    }
    // Overwrites any id the Mac gave itself with the one the cloud admitted.
    message["clientId"] = open.client_id;
    open.rpc_hello_seen = true;
    co_return co_await forward_to_daemon(s, message);
  }
  TextError refused = filter_channel_request(message, open.admission, open.channel.workspace, *open.channel.state);
  if (!refused) {
    TextError forwarded = co_await forward_to_daemon(s, message);
    co_return forwarded;
  }
  if (!message.is_object() || !message.contains("id")) co_return std::nullopt;
  std::string answer = refusal_answer(message["id"], *refused);
  // An answer sent in the middle of a daemon frame would break the stream for the Mac. It also
  // queues behind answers already waiting, to keep their order.
  if (!s->daemon_frames.at_boundary() || !s->held_answers.empty()) {
    s->held_answers.push_back(std::move(answer));
    co_return std::nullopt;
  }
  co_return co_await send_sealed(s, std::move(answer));
}

asio::awaitable<TextError> handle_rpc_bytes(SessionPtr s, OpenChannel& open, std::string_view bytes) {
  // One packet may hold part of a message or several. The remainder stays in `assembly` for the
  // next packet, and the loop below handles each message that is complete.
  if (TextError full = open.assembly.append(bytes)) co_return full;
  for (;;) {
    Json message;
    TextError bad;
    const bool whole = open.assembly.next(message, bad);
    if (bad) co_return bad;
    if (!whole) co_return std::nullopt;
    TextError handled = co_await handle_rpc_message(s, open, std::move(message));
    if (s->ended) co_return handled;
    if (handled) co_return handled;
  }
}

// Starts the cloud call and returns at once; the answer comes back later as a kRenewal event. A
// malformed request, or a second one while the first is pending, is an error and ends the channel.
TextError start_renewal(SessionPtr s, OpenChannel& open, std::string_view body) {
  auto request = parse_json_strict(body);
  if (!request) return failure("Invalid renewal");
  if (!request->is_object() || !request->contains("ticket") || !(*request)["ticket"].is_string()) {
    return failure("Missing renewal ticket");
  }
  if (open.renewal_pending) return failure("Cloud renewal already pending");
  open.renewal_pending = true;
  const Config& relay = open.channel.relay;
  std::string ticket = (*request)["ticket"].get<std::string>();
  asio::co_spawn(s->runtime.io, run_renewal(s, relay, open.channel.workspace.id, std::move(ticket)), asio::detached);
  return std::nullopt;
}

// The deadline of an admission answer, or the refusal of it.
TextResult<uint64_t> admission_remaining(const Json& answer, const char* missing, const char* expired) {
  if (!answer.is_object() || !answer.contains("expires_at") || !is_non_negative_integer(answer["expires_at"])) {
    return TextResult<uint64_t>::failure(missing);
  }
  auto now = unix_seconds_now();
  if (!now.ok()) return now;
  const uint64_t expires_at = answer["expires_at"].get<uint64_t>();
  // A deadline equal to the present second counts as expired, so the result is at least 1: with
  // the clock at 1000, an `expires_at` of 1060 gives 60 and 1000 is refused.
  if (expires_at <= now.value()) return TextResult<uint64_t>::failure(expired);
  return expires_at - now.value();
}

asio::awaitable<TextError> finish_renewal(SessionPtr s, OpenChannel& open, TextResult<Json> answer) {
  open.renewal_pending = false;
  if (!answer.ok()) co_return failure(answer.error());
  const Json& renewed = answer.value();
  const Json& client = json_member_or_null(renewed, "client_id");
  // A renewal may extend the channel but not hand it to another client or key: both must equal
  // those the channel was opened with.
  if (!client.is_string() || client.get<std::string>() != open.client_id ||
      json_member_or_null(renewed, "ephemeral_key") != open.hello["ephemeral_key"]) {
    co_return failure("Renewal changed the cloud channel identity");
  }
  auto remaining = admission_remaining(renewed, "Missing renewal deadline", "Cloud renewal expired");
  if (!remaining.ok()) co_return failure(remaining.error());
  // Moving the timer also wakes pump_expiry, which then waits for the new time.
  s->expiry.expires_after(channel_expiry_delay(remaining.value(), s->runtime.timings.channel_renewal));
  // `renewed` and `client` refer into `answer`, so this move has to follow their last use.
  open.admission = std::move(answer.value());
  std::string reply(kRenewedReply);
  co_return co_await send_sealed(s, std::move(reply));
}

asio::awaitable<TextError> handle_inbound(SessionPtr s, OpenChannel& open, const std::string& payload) {
  // The buffer is overwritten by the next packet. The views taken from it below stay good because
  // the loop opens no other packet until this handler is done.
  std::string& bytes = s->opened;
  if (TextError refused = open_cloud_frame(s->keys, payload, bytes)) co_return refused;
  if (bytes.empty() || (bytes[0] != kRpcKind && bytes[0] != kRenewalKind)) {
    co_return failure("Unknown encrypted cloud packet");
  }
  const std::string_view body = std::string_view(bytes).substr(1);
  if (bytes[0] == kRenewalKind) co_return start_renewal(s, open, body);
  co_return co_await handle_rpc_bytes(s, open, body);
}

// Steps 1 to 7: the first payload, parsed and checked.
struct ChannelHello {
  Json value;
  X25519Key ephemeral{};
  ChannelNonce nonce{};
  std::string ticket;
};

asio::awaitable<TextResult<std::string>> await_hello_payload(SessionPtr s) {
  using Payload = TextResult<std::string>;
  for (;;) {
    std::optional<ChannelEvent> event = co_await s->events.async_pop(use_awaitable);
    if (!event) co_return Payload::failure("Cloud client closed");
    if (event->kind == ChannelEvent::kInbound) {
      if (!event->payload) co_return Payload::failure("Cloud client closed");
      co_return std::move(*event->payload);
    }
    // The deadline is the one event besides a payload that matters at this stage.
    if (event->kind != ChannelEvent::kHelloDeadline) continue;
    // A payload that came at the same moment as the deadline is taken: let
    // the completions already queued run, then look again.
    co_await asio::post(s->runtime.io, use_awaitable);
    // The payload is on its way, so the next round picks it up as an ordinary inbound event.
    if (s->inbound_holding || s->inbound->size() > 0) continue;
    co_return Payload::failure("Cloud hello timed out");
  }
}

TextResult<ChannelHello> parse_channel_hello(const std::string& payload) {
  using Hello = TextResult<ChannelHello>;
  // The size is checked first, so an oversized hello is not parsed. The protocol comes next, ahead
  // of the other fields, so a client with another protocol is told to upgrade instead of hearing
  // about a missing field.
  if (payload.size() > kMaxChannelHello) return Hello::failure("Cloud hello too large");
  auto value = parse_json_strict(payload);
  if (!value) return Hello::failure("Invalid cloud hello");
  ChannelHello hello;
  hello.value = std::move(*value);
  const Json& protocol = json_member_or_null(hello.value, "protocol");
  if (!protocol.is_string() || protocol.get<std::string>() != kProtocol) {
    return Hello::failure("Cloud bridge protocol upgrade required");
  }
  const Json& key = json_member_or_null(hello.value, "ephemeral_key");
  if (!key.is_string()) return Hello::failure("Missing ephemeral key");
  auto ephemeral = decode_x25519_public_key(key.get<std::string>());
  if (!ephemeral.ok()) return Hello::failure(ephemeral.error());
  hello.ephemeral = ephemeral.value();
  const Json& nonce = json_member_or_null(hello.value, "nonce");
  if (!nonce.is_string()) return Hello::failure("Missing channel nonce");
  // The nonce goes through the key decoder, so it has to come in the same text form as a public
  // key.
  auto decoded_nonce = decode_x25519_public_key(nonce.get<std::string>());
  if (!decoded_nonce.ok()) return Hello::failure(decoded_nonce.error());
  hello.nonce = decoded_nonce.value();
  const Json& ticket = json_member_or_null(hello.value, "ticket");
  if (!ticket.is_string()) return Hello::failure("Missing cloud admission");
  hello.ticket = ticket.get<std::string>();
  return hello;
}

// An empty result means a regular end, by expiry or because the daemon closed its side; a text
// tells why the channel failed. The daemon is contacted after the admission, the key exchange and
// the welcome have all succeeded, so a peer that fails one of them does not reach it.
asio::awaitable<TextError> serve(SessionPtr s, RelayChannel& channel) {
  // Runs from here to the end of the session. Payloads that arrive during the admission wait in
  // the queues until the loop below takes them.
  asio::co_spawn(s->runtime.io, pump_inbound(s), asio::detached);
  asio::co_spawn(s->runtime.io, pump_hello_deadline(s, s->runtime.timings.channel_hello), asio::detached);
  TextResult<std::string> first = co_await await_hello_payload(s);
  s->hello_timer.cancel();
  if (!first.ok()) co_return failure(first.error());
  TextResult<ChannelHello> parsed = parse_channel_hello(first.value());
  if (!parsed.ok()) co_return failure(parsed.error());
  ChannelHello& hello = parsed.value();

  // The admission: no deadline of ours, the call has its own.
  auto admit = [relay = channel.relay, id = channel.workspace.id, ticket = hello.ticket] {
    return admit_channel_ticket_task(relay, id, ticket);
  };
  TextResult<Json> admitted = co_await run_blocking<TextResult<Json>>(s->runtime, std::move(admit));
  if (!admitted.ok()) co_return failure(admitted.error());
  Json& admission = admitted.value();
  // Ties the ticket to this peer: the key the cloud admitted must be the one in the hello.
  if (json_member_or_null(admission, "ephemeral_key") != hello.value["ephemeral_key"]) {
    co_return failure("Cloud admission names another key");
  }
  const Json& client = json_member_or_null(admission, "client_id");
  if (!client.is_string()) co_return failure("Missing admitted client");
  auto remaining = admission_remaining(admission, "Missing admission deadline", "Cloud admission expired");
  if (!remaining.ok()) co_return failure(remaining.error());

  ChannelNonce host_nonce{};
  // RAND_bytes returns 1 on success; any other result leaves the nonce unusable.
  if (RAND_bytes(host_nonce.data(), static_cast<int>(host_nonce.size())) != 1) {
    co_return failure("Could not draw a host nonce");
  }
  // Goes out unsealed, because the Mac needs `host_nonce` before it can derive the same keys.
  const Json reply{{"protocol", kProtocol}, {"host_nonce", encode_base64(byte_view(host_nonce))}};
  std::string reply_text = dump_json(reply);
  TextError replied = co_await send_payload(s, std::move(reply_text));
  if (replied) co_return replied;

  auto keys = derive_cloud_channel_keys(channel.private_key, hello.ephemeral, hello.nonce, host_nonce, hello.ticket);
  if (!keys.ok()) co_return failure(keys.error());
  s->keys = std::move(keys.value());
  // Both directions start from the same number, and it has to be set before the welcome below, the
  // first packet to be sealed.
  s->keys.send_sequence = s->runtime.first_channel_sequence;
  s->keys.receive_sequence = s->runtime.first_channel_sequence;

  // Copied, since `client` refers into `admission`, which is moved into `open` further down.
  const std::string client_id = client.get<std::string>();
  const Json welcome{{"v", 2}, {"client_id", client_id}, {"workspace_id", channel.workspace.id}};
  std::string welcome_text = dump_json(welcome);
  TextError welcomed = co_await send_sealed(s, std::move(welcome_text));
  if (welcomed) co_return welcomed;

  // The daemon: one more client of its socket. The socket is made
  // close-on-exec here, as Asio would not.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return failure(std::strerror(errno));
  boost::system::error_code ec;
  s->daemon.assign(asio::local::stream_protocol(), fd, ec);
  // After a failed assign the socket object does not own the descriptor, so it is closed by hand;
  // after a successful one, end() closes it.
  if (ec) {
    ::close(fd);
    co_return failure(ec.message());
  }
  const asio::local::stream_protocol::endpoint daemon_at(daemon_socket_path());
  co_await s->daemon.async_connect(daemon_at, redirect_error(use_awaitable, ec));
  if (ec) co_return failure(ec.message());

  OpenChannel open{channel, std::move(hello.value), std::move(admission), client_id, {}, false, false};
  // Set before pump_expiry starts, because waiting on a timer that was given no time completes at
  // once.
  s->expiry.expires_after(channel_expiry_delay(remaining.value(), s->runtime.timings.channel_renewal));
  asio::co_spawn(s->runtime.io, pump_expiry(s), asio::detached);
  asio::co_spawn(s->runtime.io, pump_daemon_output(s), asio::detached);

  for (;;) {
    std::optional<ChannelEvent> event = co_await s->events.async_pop(use_awaitable);
    if (!event) co_return failure("Cloud client closed");
    TextError outcome;
    switch (event->kind) {
      case ChannelEvent::kInbound: {
        if (!event->payload) co_return failure("Cloud client closed");
        TextError handled = co_await handle_inbound(s, open, *event->payload);
        outcome = std::move(handled);
        break;
      }
      case ChannelEvent::kRenewal: {
        TextResult<Json> answer = std::move(*event->renewal);
        TextError finished = co_await finish_renewal(s, open, std::move(answer));
        outcome = std::move(finished);
        break;
      }
      case ChannelEvent::kExpired:
        co_return std::nullopt;
      case ChannelEvent::kDaemonEnded:
        co_return std::move(event->error);
      // The timer may fire just as the first payload arrives, so its event can turn up here after
      // the hello was accepted. It no longer means anything.
      case ChannelEvent::kHelloDeadline:
        break;
    }
    if (outcome) co_return outcome;
  }
}

}  // namespace

TextResult<Json> admit_channel_ticket_task(const Config& relay, const std::string& workspace_id,
                                           const std::string& ticket) {
  return admit_ticket(relay, workspace_id, ticket);
}

TextResult<Json> admit_renewal_ticket_task(const Config& relay, const std::string& workspace_id,
                                           const std::string& ticket) {
  return admit_ticket(relay, workspace_id, ticket);
}

// Limits the delay to `longest` without overflow, as large values return before the
// multiplication. With `longest` at 90500 ms the ceiling is 90 + 1 = 91: 91 seconds or more give
// 90500 ms, and 90 seconds give the smaller 90000 ms.
std::chrono::milliseconds channel_expiry_delay(uint64_t remaining_seconds, std::chrono::milliseconds longest) {
  const uint64_t longest_seconds_ceiling = static_cast<uint64_t>(longest.count()) / 1000 + 1;
  if (remaining_seconds >= longest_seconds_ceiling) return longest;
  return std::min(longest, std::chrono::milliseconds(remaining_seconds * 1000));
}

// `runtime` and `channel` must outlive the call. Exceptions from serve become the outcome's text,
// so both ways reach the end() below, without which the helpers would go on waiting. They hold the
// session by shared pointer, so it can outlast this function until the last one leaves.
asio::awaitable<TextError> serve_cloud_channel(RelayRuntime& runtime, RelayChannel& channel) {
  auto session = std::make_shared<ChannelSessionState>(runtime, channel);
  TextError outcome;
  try {
    TextError served = co_await serve(session, channel);
    outcome = std::move(served);
  } catch (const std::exception& e) {
    outcome = std::string(e.what());
  }
  // Both sides' buffers and the daemon connection go with the session.
  session->end();
  co_return outcome;
}

}  // namespace qm::cloud_bridge
