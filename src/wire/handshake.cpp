/*
 * Opens a connection: reads one hello frame, checks it, and answers with an ack that carries the
 * client's session token. parse_transport_hello checks only the JSON's shape, while
 * read_transport_hello also checks the transport name, the version and the client id before it
 * asks the registry for a token. Reading and acking are separate steps that accept_transport_hello
 * runs back to back. Refusals travel as plain text in the string side of the variants.
 */
#include "wire/handshake.h"

#include <unistd.h>

#include <cstdint>

#include "base/encoding.h"
#include "wire/frame.h"
#include "base/json.h"
#include "wire/rpc.h"
#include "base/text.h"

namespace qm {

std::string_view channel_role_wire_name(ChannelRole role) {
  switch (role) {
    case ChannelRole::kControl: return "control";
    case ChannelRole::kTerminal: return "terminal";
    case ChannelRole::kChat: return "chat";
    case ChannelRole::kBulk: return "bulk";
  }
  // Reached only for a value outside the enumerators, which then counts as control.
  return "control";
}

std::string_view channel_role_log_name(ChannelRole role) {
  switch (role) {
    case ChannelRole::kControl: return "Control";
    case ChannelRole::kTerminal: return "Terminal";
    case ChannelRole::kChat: return "Chat";
    case ChannelRole::kBulk: return "Bulk";
  }
  return "Control";
}

// The inverse of channel_role_wire_name. The match is exact, so "Control" or "chat " gives
// nullopt; a new role has to be added here and in both name switches.
std::optional<ChannelRole> parse_channel_role(std::string_view text) {
  if (text == "control") return ChannelRole::kControl;
  if (text == "terminal") return ChannelRole::kTerminal;
  if (text == "chat") return ChannelRole::kChat;
  if (text == "bulk") return ChannelRole::kBulk;
  return std::nullopt;
}

std::string SessionTokenRegistry::token_for(const std::string& client_id) {
  // Held across the lookup and the insertion, so two connections arriving at once with the same
  // new client id get the same token.
  std::lock_guard<std::mutex> guard(lock_);
  auto it = tokens_.find(client_id);
  if (it != tokens_.end()) return it->second;
  std::string token = "session-" + std::to_string(::getpid()) + "-" + std::to_string(secure_random_u64());
  tokens_.emplace(client_id, token);
  return token;
}

// The caller gets the raw pointer and decides how long the registry, and so the tokens, live.
SessionTokenRegistry* new_session_token_registry() { return new SessionTokenRegistry(); }

std::string session_token_for_client(SessionTokenRegistry& registry, const std::string& client_id) {
  return registry.token_for(client_id);
}

// Members are checked in a fixed order (transport, version, clientId, channelRole) and the first
// problem decides the error text. Unknown members are ignored, and `error` may be null.
std::optional<TransportHello> parse_transport_hello(std::string_view payload, std::string* error) {
  auto parsed = parse_json_strict(payload, error);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  if (!v.is_object()) {
    if (error) *error = "invalid type: expected struct TransportHello";
    return std::nullopt;
  }
  TransportHello hello;
  auto transport = v.find("transport");
  if (transport == v.end()) {
    if (error) *error = "missing field `transport`";
    return std::nullopt;
  }
  if (!transport->is_string()) {
    if (error) *error = "invalid type for `transport`: expected a string";
    return std::nullopt;
  }
  hello.transport = transport->get<std::string>();
  auto version = v.find("version");
  if (version == v.end()) {
    if (error) *error = "missing field `version`";
    return std::nullopt;
  }
  // Negative and fractional numbers fail the first test. The range test must come before the
  // narrowing cast: 4294967296 would otherwise turn into 0.
  if (!version->is_number_unsigned() || version->get<uint64_t>() > UINT32_MAX) {
    if (error) *error = "invalid type for `version`: expected u32";
    return std::nullopt;
  }
  hello.version = static_cast<uint32_t>(version->get<uint64_t>());
  auto client = v.find("clientId");
  if (client == v.end()) {
    if (error) *error = "missing field `clientId`";
    return std::nullopt;
  }
  if (!client->is_string()) {
    if (error) *error = "invalid type for `clientId`: expected a string";
    return std::nullopt;
  }
  hello.client_id = client->get<std::string>();
  auto role = v.find("channelRole");
  if (role != v.end()) {
    // A role that is present but null, a number or an unknown word is refused; only a missing
    // member leaves channel_role empty.
    std::optional<ChannelRole> parsed_role;
    if (role->is_string()) parsed_role = parse_channel_role(role->get<std::string>());
    if (!parsed_role) {
      if (error) *error = "unknown variant for `channelRole`, expected one of `control`, `terminal`, `chat`, `bulk`";
      return std::nullopt;
    }
    hello.channel_role = parsed_role;
  }
  return hello;
}

std::string write_transport_ack(std::string_view session_token) {
  OrderedJson ack;
  ack["transport"] = kTransportName;
  ack["version"] = kTransportVersion;
  ack["serverVersion"] = kServerVersion;
  ack["sessionToken"] = std::string(session_token);
  return dump_json(ack);
}

std::string write_transport_hello(std::string_view client_id, std::optional<ChannelRole> role) {
  OrderedJson hello;
  hello["transport"] = kTransportName;
  hello["version"] = kTransportVersion;
  hello["clientId"] = std::string(client_id);
  // Left out rather than written as null, since parse_transport_hello refuses a null role.
  if (role) hello["channelRole"] = std::string(channel_role_wire_name(*role));
  return dump_json(hello);
}

// The checks run from the frame to the JSON, then transport, version and client id, so a peer
// speaking another protocol is told that first. Nothing is written to the connection here.
std::variant<AcceptedHello, std::string> read_transport_hello(
    int read_fd, SessionTokenRegistry& registry, std::chrono::system_clock::time_point server_started_at) {
  FrameReadResult frame = read_frame(read_fd);
  if (auto* err = std::get_if<IoError>(&frame)) return "Failed to read handshake frame: " + err->text;
  if (std::holds_alternative<EndOfStream>(frame)) return std::string("Connection closed before transport handshake");
  std::string error;
  auto hello = parse_transport_hello(std::get<std::string>(frame), &error);
  if (!hello) return "Invalid transport handshake: " + error;
  if (hello->transport != kTransportName) {
    return "Unsupported transport '" + to_valid_utf8(hello->transport) + "', expected '" + kTransportName + "'";
  }
  if (hello->version != kTransportVersion) {
    return "Mismatched transport version " + std::to_string(hello->version) + " (expected 1)";
  }
  // Trimming serves this test only. The id is used as given, so "a" and " a" are two clients with
  // two tokens.
  if (trim_unicode_white_space(hello->client_id).empty()) return std::string("Missing clientId in transport handshake");
  AcceptedHello accepted;
  // Comes after all the checks, so a refused hello leaves no entry in the registry.
  accepted.ack = write_transport_ack(session_token_for_client(registry, hello->client_id));
  accepted.client.client_id = hello->client_id;
  accepted.client.server_started_at = server_started_at;
  // A hello without a role opens a control channel.
  accepted.client.role = hello->channel_role.value_or(ChannelRole::kControl);
  return accepted;
}

// `refusal` must not be null; it is written only when the send fails.
bool send_transport_ack(int write_fd, const std::string& ack, std::string* refusal) {
  IoError werr;
  if (write_frame(write_fd, ack, &werr)) return true;
  *refusal = "Failed to send transport handshake ack: " + werr.text;
  return false;
}

std::variant<ClientContext, std::string> accept_transport_hello(
    int read_fd, int write_fd, SessionTokenRegistry& registry,
    std::chrono::system_clock::time_point server_started_at) {
  auto hello = read_transport_hello(read_fd, registry, server_started_at);
  if (auto* refusal = std::get_if<std::string>(&hello)) return std::move(*refusal);
  AcceptedHello& accepted = std::get<AcceptedHello>(hello);
  std::string refusal;
  // When this fails the token stays registered, and a client that connects again with the same id
  // gets the same one.
  if (!send_transport_ack(write_fd, accepted.ack, &refusal)) return refusal;
  return std::move(accepted.client);
}

}  // namespace qm
