// The transport handshake (hello/ack) and the per-client session tokens.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace qm {

enum class ChannelRole { kControl, kTerminal, kChat, kBulk };

// "control", "terminal", "chat", "bulk".
std::string_view channel_role_wire_name(ChannelRole role);
// "Control", "Terminal", "Chat", "Bulk" (log lines).
std::string_view channel_role_log_name(ChannelRole role);
std::optional<ChannelRole> parse_channel_role(std::string_view text);

inline constexpr const char* kTransportName = "quillmoret-rpc";
inline constexpr uint32_t kTransportVersion = 1;

struct ClientContext {
  std::string client_id;  // as the hello gave it, not trimmed
  std::chrono::system_clock::time_point server_started_at;
  ChannelRole role = ChannelRole::kControl;
};

class SessionTokenRegistry {
 public:
  // The client id's token, created on first use ("session-<pid>-<random>").
  std::string token_for(const std::string& client_id);

 private:
  std::mutex lock_;
  std::unordered_map<std::string, std::string> tokens_;
};

SessionTokenRegistry* new_session_token_registry();
std::string session_token_for_client(SessionTokenRegistry& registry, const std::string& client_id);

struct TransportHello {
  std::string transport;
  uint32_t version = 0;
  std::string client_id;
  std::optional<ChannelRole> channel_role;
};

// Reads a hello from one JSON text; nullopt with the reader's error text.
std::optional<TransportHello> parse_transport_hello(std::string_view payload, std::string* error);
std::string write_transport_ack(std::string_view session_token);
std::string write_transport_hello(std::string_view client_id, std::optional<ChannelRole> role);

// A hello that was read and accepted, with the ack frame's payload still to
// be sent.
struct AcceptedHello {
  ClientContext client;
  std::string ack;
};

// Reads the hello frame from `read_fd` and checks it. Gives the context with
// its ack, or the refusal text. Lets a server make the client reachable
// before the ack tells the client it is connected.
std::variant<AcceptedHello, std::string> read_transport_hello(
    int read_fd, SessionTokenRegistry& registry, std::chrono::system_clock::time_point server_started_at);

// Sends the ack of `read_transport_hello`; false with the refusal text.
bool send_transport_ack(int write_fd, const std::string& ack, std::string* refusal);

// Both: reads the hello frame from `read_fd`, answers the ack on `write_fd`.
// Gives the context, or the refusal text.
std::variant<ClientContext, std::string> accept_transport_hello(
    int read_fd, int write_fd, SessionTokenRegistry& registry,
    std::chrono::system_clock::time_point server_started_at);

}  // namespace qm
