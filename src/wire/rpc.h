// The JSON-RPC 2.0 envelope: requests, responses, errors and the error codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace qm {

class FrameStretchFile;

namespace rpc_code {
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kInternalError = -32603;
inline constexpr int32_t kSharedAppServerFailed = -32000;
inline constexpr int32_t kNotFound = -32001;
inline constexpr int32_t kOperationFailed = -32003;
inline constexpr int32_t kNoLongerPending = -32004;
inline constexpr int32_t kNotOwner = -32005;
inline constexpr int32_t kNotConfirmed = -32006;
inline constexpr int32_t kChatRunNotFound = -32007;
inline constexpr int32_t kScheduledTaskFailed = -32008;
inline constexpr int32_t kDeviceFailed = -32060;
inline constexpr int32_t kBrowserFailed = -32061;
inline constexpr int32_t kBrowserGone = -32062;
inline constexpr int32_t kComputerFailed = -32071;
}  // namespace rpc_code

inline constexpr const char* kServerVersion = "0.9.61";

struct RpcRequest {
  std::string jsonrpc;
  std::optional<uint64_t> id;
  std::string method;
  Json params;  // null when absent
  // The frame's text, kept beside the value for a large frame (empty for
  // the others): a handler may store a member as the client wrote it when
  // that is the text dump_json would write (dumped_json_text_at).
  std::string frame;
  // A stretch of that frame copied to a file while it arrived, when the
  // reader saw one that a handler stores as a file (else null).
  std::shared_ptr<FrameStretchFile> stretch_file;
};

struct RpcError {
  int32_t code = 0;
  std::string message;
  std::optional<std::string> data;
};

// The error record a handler returns instead of a result.
struct HandlerError {
  std::string message;
  int32_t code = 0;
};

struct RpcResponse {
  std::string jsonrpc = "2.0";
  uint64_t id = 0;
  std::optional<Json> result;
  // The compact text of `result` with the members of fixed records in their
  // order; written in its place when set.
  std::optional<std::string> result_text;
  std::optional<RpcError> error;
};

// A handler's outcome: a result value or an error.
class RpcResult {
 public:
  static RpcResult success(Json value) { RpcResult r; r.value_ = std::move(value); return r; }
  // A result already written as compact JSON, the members of fixed records
  // in their order; the text goes on the wire as it stands and value()
  // reads it back only when someone asks.
  static RpcResult success_text(std::string text) {
    RpcResult r;
    r.text_ = std::move(text);
    r.parsed_ = false;
    return r;
  }
  static RpcResult failure(RpcError error) { RpcResult r; r.error_ = std::move(error); return r; }
  static RpcResult failure(int32_t code, std::string message,
                           std::optional<std::string> data = std::nullopt) {
    return failure(RpcError{code, std::move(message), std::move(data)});
  }
  static RpcResult failure(const HandlerError& e) { return failure(e.code, e.message); }

  bool ok() const { return !error_.has_value(); }
  const Json& value() const {
    if (!parsed_) {
      value_ = Json::parse(*text_, nullptr, false);
      parsed_ = true;
    }
    return value_;
  }
  Json& value() { return const_cast<Json&>(std::as_const(*this).value()); }
  const RpcError& error() const { return *error_; }
  const std::optional<std::string>& text() const { return text_; }
  // The text, moved out (the result is spent afterwards).
  std::optional<std::string> take_text() { return std::move(text_); }

 private:
  mutable Json value_;
  mutable bool parsed_ = true;  // false while only the text is there
  std::optional<std::string> text_;
  std::optional<RpcError> error_;
};

// Parses one frame's payload (object or array form). On failure returns
// nullopt with a text naming the problem and its position.
std::optional<RpcRequest> parse_rpc_request(std::string_view payload, std::string* error);
// The same for a payload already read as JSON (strictly).
std::optional<RpcRequest> rpc_request_from_json(Json&& payload, std::string* error);

std::string write_rpc_response(const RpcResponse& response);
// The same, writing the envelope of a result text in a buffer of the kept
// frame size (see frame_buffers.h) around it in that buffer: a text built
// with kRpcEnvelopeRoom bytes to spare becomes the frame's text without a
// copy into a new buffer.
std::string write_rpc_response(RpcResponse&& response);
inline constexpr size_t kRpcEnvelopeRoom = 64;
// Notification body: "jsonrpc", "method", "params" (params always written).
std::string write_rpc_message(std::string_view method, const Json& params);
// The same text as a whole frame (as framed_bytes lays it out), written in
// one buffer.
std::string framed_rpc_message(std::string_view method, const Json& params);
// The same frame with params that `write_params` appends, already written as
// compact JSON, to the frame's buffer (made `params_size` bytes larger at once).
std::string framed_rpc_message_written(std::string_view method, const std::function<void(std::string&)>& write_params,
                                       size_t params_size = 0);

RpcResponse make_success_response(uint64_t id, Json result);
RpcResponse make_error_response(uint64_t id, int32_t code, std::string message);
RpcResponse make_error_response_with_data(uint64_t id, int32_t code, std::string message,
                                          std::optional<std::string> data);
RpcResponse make_invalid_params_response(uint64_t id, std::string message,
                                         std::optional<std::string> data = std::nullopt);
RpcResponse make_git_error_response(uint64_t id, std::string git_error);
RpcResponse make_chat_error_response(uint64_t id, std::string message, std::string chat_error);
RpcResponse response_from_result(uint64_t id, const RpcResult& result);
// The same, moving the result's text or value into the response.
RpcResponse response_from_result(uint64_t id, RpcResult&& result);

RpcError new_rpc_error(int32_t code, std::string message, std::optional<std::string> data = std::nullopt);
RpcError new_invalid_params_error(std::string message, std::optional<std::string> data = std::nullopt);
HandlerError new_operation_failed_message(std::string message);
HandlerError new_invalid_params_message(std::string message);

// The answer to a response too large for one frame.
inline constexpr const char* kResponseTooLargeMessage =
    "The response is larger than the 32 MiB frame limit; request less data.";

}  // namespace qm
