// The one-shot client through which command-line tools reach the daemon:
// one connection, one hello, one request, one response.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "wire/rpc.h"

namespace qm {

struct DaemonRpcError {
  std::string message;
  int64_t code = rpc_code::kOperationFailed;
};

using DaemonRpcOutcome = std::variant<Json, DaemonRpcError>;

// QUILLMORET_SOCKET_PATH when set, valid text and not empty; else the default.
std::string daemon_client_socket_path();

// `timeout_seconds` of params as a positive unsigned integer, capped at 3600 s.
std::optional<std::chrono::seconds> read_timeout_seconds(const Json& params);
// read_timeout_seconds raised to at least 60 s (60 s when absent).
std::chrono::seconds compute_client_wait_timeout(const Json& params);
// action "coordination" with method "artifact.share".
bool is_artifact_share_request(const Json& params);

// The send and receive timeout of one call, by method family.
std::chrono::milliseconds daemon_call_timeout(std::string_view method, const Json& params,
                                              std::optional<std::chrono::milliseconds> explicit_timeout);

DaemonRpcOutcome call_daemon_rpc(const std::string& method, const Json& params,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// call_daemon_rpc without an explicit timeout; the error reduced to its text.
std::variant<Json, std::string> send_daemon_request(const std::string& method, const Json& params);

}  // namespace qm
