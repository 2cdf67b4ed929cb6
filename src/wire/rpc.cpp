/*
 * Turns JSON into requests, and results, errors and notifications into JSON text. Requests are
 * checked member by member and their params moved out of the parsed value. Envelopes are put
 * together by hand as strings around a body, so a result that is already text goes in without
 * being parsed or escaped again. Large result texts are framed inside their own buffer, and the
 * framed notification writers leave four bytes in front that they fill with the length at the end.
 */
#include "wire/rpc.h"

#include <utility>
#include "wire/frame.h"
#include "wire/frame_buffers.h"

namespace qm {
namespace {

// A null id reads like a missing one: the request has no id. Zero is a real id, while -1, 1.5 and
// "1" are errors.
bool read_id(const Json& v, std::optional<uint64_t>& id, std::string* error) {
  if (v.is_null()) {
    id.reset();
    return true;
  }
  if (v.is_number_unsigned()) {
    id = v.get<uint64_t>();
    return true;
  }
  if (error) *error = "invalid type for `id`: expected an unsigned 64-bit integer";
  return false;
}

void append_error(std::string& out, const RpcError& e) {
  out += "{\"code\":";
  out += std::to_string(e.code);
  out += ",\"message\":";
  // Going through dump_json adds the quotes and escapes, so the message may hold any characters
  // JSON must escape; data is likewise written as a JSON string.
  out += dump_json(Json(e.message));
  if (e.data) {
    out += ",\"data\":";
    out += dump_json(Json(*e.data));
  }
  out += '}';
}

}  // namespace

std::optional<RpcRequest> parse_rpc_request(std::string_view payload, std::string* error) {
  auto parsed = parse_json_strict(payload, error);
  if (!parsed) return std::nullopt;
  return rpc_request_from_json(std::move(*parsed), error);
}

// Takes an object, or an array in the order jsonrpc, id, method, params. The jsonrpc text has to
// be a string but is not compared with "2.0" here. The request's frame and stretch_file stay
// empty. `error` may be null.
std::optional<RpcRequest> rpc_request_from_json(Json&& v, std::string* error) {
  RpcRequest req;
  if (v.is_object()) {
    auto jsonrpc = v.find("jsonrpc");
    if (jsonrpc == v.end()) {
      if (error) *error = "missing field `jsonrpc`";
      return std::nullopt;
    }
    if (!jsonrpc->is_string()) {
      if (error) *error = "invalid type for `jsonrpc`: expected a string";
      return std::nullopt;
    }
    req.jsonrpc = jsonrpc->get<std::string>();
    auto id = v.find("id");
    if (id != v.end() && !read_id(*id, req.id, error)) return std::nullopt;
    auto method = v.find("method");
    if (method == v.end()) {
      if (error) *error = "missing field `method`";
      return std::nullopt;
    }
    if (!method->is_string()) {
      if (error) *error = "invalid type for `method`: expected a string";
      return std::nullopt;
    }
    req.method = method->get<std::string>();
    auto params = v.find("params");
    // Moved to spare a deep copy of large params; the caller's value is hollowed out by this.
    if (params != v.end()) req.params = std::move(*params);
    return req;
  }
  if (v.is_array()) {
    // The id's place cannot be left out in this form: a request without an id is ["2.0", null,
    // "name"], with the params as an optional fourth element.
    if (v.size() < 3 || v.size() > 4) {
      if (error) *error = "invalid length " + std::to_string(v.size()) + ", expected 3 or 4 elements";
      return std::nullopt;
    }
    // Tested before the get calls below, which throw on a value of another type.
    if (!v[0].is_string() || !v[2].is_string()) {
      if (error) *error = "invalid type in request array: expected strings for jsonrpc and method";
      return std::nullopt;
    }
    req.jsonrpc = v[0].get<std::string>();
    if (!read_id(v[1], req.id, error)) return std::nullopt;
    req.method = v[2].get<std::string>();
    if (v.size() == 4) req.params = std::move(v[3]);
    return req;
  }
  if (error) *error = "invalid type: expected a request object or array";
  return std::nullopt;
}

namespace {

// `{"jsonrpc":...,"id":N` and, when there is a result, `,"result":`.
std::string response_head(const RpcResponse& r, bool with_result) {
  std::string out;
  out.reserve(64);
  out += "{\"jsonrpc\":";
  out += dump_json(Json(r.jsonrpc));
  out += ",\"id\":";
  out += std::to_string(r.id);
  if (with_result) out += ",\"result\":";
  return out;
}

// Closes the object that response_head opened, with the error member first if there is one.
void append_response_tail(const RpcResponse& r, std::string& out) {
  if (r.error) {
    out += ",\"error\":";
    append_error(out, *r.error);
  }
  out += '}';
}

}  // namespace

std::string write_rpc_response(const RpcResponse& r) {
  // The head needs to know whether a result follows; without one, the error member or the closing
  // brace comes straight after the id.
  std::string out = response_head(r, r.result_text || r.result);
  if (r.result_text) {
    // The extra byte is for the closing brace, so that a long text is not moved again for that one
    // character.
    out.reserve(out.size() + r.result_text->size() + 1);
    out += *r.result_text;
  } else if (r.result) {
    append_json_to(*r.result, out);
  }
  append_response_tail(r, out);
  return out;
}

std::string write_rpc_response(RpcResponse&& r) {
  // A text in a buffer of the kept size, however long, is framed in it.
  if (!r.result_text || r.result_text->capacity() < kPooledFrameBufferMinimum) return write_rpc_response(r);
  // Takes over the text's storage, which leaves the response without its result. The named `r` in
  // the call above is an lvalue and so picks the const overload, not this one again.
  std::string out = std::move(*r.result_text);
  r.result_text.reset();
  const std::string head = response_head(r, true);
  // In place when the buffer has the room: the text moves up once, within
  // pages it already has.
  out.reserve(head.size() + out.size() + 1 + (r.error ? 256 : 0));
  // With id 7 the head is 33 bytes, and the longest id, 20 digits, makes it 52. With the closing
  // brace that is 53, within the 64 of kRpcEnvelopeRoom, so a text built with that room to spare
  // stays in its buffer.
  out.insert(0, head);
  append_response_tail(r, out);
  return out;
}

namespace {

// Leaves the object open: the caller has to append one JSON value for params and then the brace.
void append_rpc_message_head(std::string_view method, std::string& out) {
  out += "{\"jsonrpc\":\"2.0\",\"method\":";
  out += dump_json(Json(std::string(method)));
  out += ",\"params\":";
}

void append_rpc_message(std::string_view method, const Json& params, std::string& out) {
  append_rpc_message_head(method, out);
  append_json_to(params, out);
  out += '}';
}

}  // namespace

std::string write_rpc_message(std::string_view method, const Json& params) {
  std::string out;
  append_rpc_message(method, params, out);
  return out;
}

std::string framed_rpc_message(std::string_view method, const Json& params) {
  std::string out(4, '\0');
  append_rpc_message(method, params, out);
  // The length counts the body without its own four bytes: 54 bytes in all are announced as 50.
  put_frame_length(out.data(), static_cast<uint32_t>(out.size() - 4));
  return out;
}

std::string framed_rpc_message_written(std::string_view method,
                                      const std::function<void(std::string&)>& write_params, size_t params_size) {
  std::string out;
  // The fixed text around the method and params takes 39 bytes, quotes included; 48 leaves a
  // little for escapes in the method.
  out.reserve(4 + 48 + method.size() + params_size);
  out.assign(4, '\0');
  append_rpc_message_head(method, out);
  // The callback shares the buffer with the length bytes and the head, so it must only append.
  write_params(out);
  out += '}';
  // Filled in last, since the size is known only once the params are written.
  put_frame_length(out.data(), static_cast<uint32_t>(out.size() - 4));
  return out;
}

RpcResponse make_success_response(uint64_t id, Json result) {
  RpcResponse r;
  r.id = id;
  // A null result still counts as set and is written as "result":null.
  r.result = std::move(result);
  return r;
}

RpcResponse make_error_response(uint64_t id, int32_t code, std::string message) {
  return make_error_response_with_data(id, code, std::move(message), std::nullopt);
}

RpcResponse make_error_response_with_data(uint64_t id, int32_t code, std::string message,
                                          std::optional<std::string> data) {
  RpcResponse r;
  r.id = id;
  r.error = RpcError{code, std::move(message), std::move(data)};
  return r;
}

RpcResponse make_invalid_params_response(uint64_t id, std::string message, std::optional<std::string> data) {
  return make_error_response_with_data(id, rpc_code::kInvalidParams, std::move(message), std::move(data));
}

RpcResponse make_git_error_response(uint64_t id, std::string git_error) {
  // The message is always the same; git's own text travels in data.
  return make_error_response_with_data(id, rpc_code::kOperationFailed, "Git error", std::move(git_error));
}

RpcResponse make_chat_error_response(uint64_t id, std::string message, std::string chat_error) {
  // Chosen by comparing the whole text, so a change in that wording turns the code into
  // kNotConfirmed.
  const int32_t code = chat_error == "structured chat run was not found" ? rpc_code::kChatRunNotFound
                                                                          : rpc_code::kNotConfirmed;
  return make_error_response_with_data(id, code, std::move(message), std::move(chat_error));
}

RpcResponse response_from_result(uint64_t id, const RpcResult& result) {
  // The text is looked at before value(), which would parse it. This overload copies the text,
  // value or error and leaves the result usable.
  if (result.ok() && result.text()) {
    RpcResponse r;
    r.id = id;
    r.result_text = result.text();
    return r;
  }
  if (result.ok()) return make_success_response(id, result.value());
  RpcResponse r;
  r.id = id;
  r.error = result.error();
  return r;
}

RpcResponse response_from_result(uint64_t id, RpcResult&& result) {
  if (result.ok() && result.text()) {
    RpcResponse r;
    r.id = id;
    // Spends the result, which is why text() is tested first.
    r.result_text = result.take_text();
    return r;
  }
  if (result.ok()) return make_success_response(id, std::move(result.value()));
  // Only errors come this far; the const overload copies them.
  return response_from_result(id, std::as_const(result));
}

RpcError new_rpc_error(int32_t code, std::string message, std::optional<std::string> data) {
  return RpcError{code, std::move(message), std::move(data)};
}

RpcError new_invalid_params_error(std::string message, std::optional<std::string> data) {
  return RpcError{rpc_code::kInvalidParams, std::move(message), std::move(data)};
}

// A HandlerError has no data field, so a failure made from it carries only the code and the
// message.
HandlerError new_operation_failed_message(std::string message) {
  return HandlerError{std::move(message), rpc_code::kOperationFailed};
}

HandlerError new_invalid_params_message(std::string message) {
  return HandlerError{std::move(message), rpc_code::kInvalidParams};
}

}  // namespace qm
