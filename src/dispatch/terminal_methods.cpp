// The terminal methods: parameter reading, locks, error codes and answers on
// top of the terminal module.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "agent_session/chat_control.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "dispatch/method_families.h"
#include "dispatch/params.h"
#include "dispatch/server_state.h"
#include "terminal/listening_ports.h"
#include "terminal/terminal_create.h"
#include "terminal/terminal_output.h"
#include "terminal/terminal_ops.h"

namespace qm {

namespace {

using terminal::TerminalRegistry;

// Shared by write, getBuffer and getDelta. The error code beside it differs: write uses
// `kNoLongerPending`, the two readers use `kNotFound`.
constexpr const char* kTerminalNotFound = "Terminal not found";

// Used by both create and resize. A missing field takes its default, not the terminal's present
// value, so a resize that gives just `rows` 40 asks for 80 by 40 with pixel sizes of 0.
terminal::WindowSize window_size_params(const Json& params) {
  terminal::WindowSize size;
  size.cols = read_u16_param(params, {"cols"}).value_or(80);
  size.rows = read_u16_param(params, {"rows"}).value_or(24);
  size.pixel_width = read_u16_param(params, {"pixelWidth", "width"}).value_or(0);
  size.pixel_height = read_u16_param(params, {"pixelHeight", "height"}).value_or(0);
  return size;
}

// Validates `env` entry by entry in key order; gives the first problem.
std::optional<std::string> read_env_param(const Json& params, terminal::EnvironmentMap& env) {
  const Json* value = json_member(params, "env");
  // A missing or null `env` is valid and adds nothing.
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_object()) return std::string("env must be an object of string values");
  for (auto it = value->begin(); it != value->end(); ++it) {
    const std::string& key = it.key();
    // The environment stores "NAME=value" text that ends at a NUL. A key "A=B" with value "c"
    // would be read back as A with value "B=c", and a NUL would cut the entry short.
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) {
      return "invalid env key '" + key + "'";
    }
    if (!it->is_string()) return "env." + key + " must be a string";
    const std::string& text = it->get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) return "env." + key + " contains a NUL byte";
    // Entries before a faulty one are already in the map when the error is returned, so the caller
    // has to drop the whole launch, as `handle_terminal_create` does.
    env[key] = text;
  }
  return std::nullopt;
}

// Fills the launch from the parameters, adds the daemon's own variables and then creates the
// terminal under the registry lock. Parameter errors are returned before a lock is taken.
RpcResult handle_terminal_create(const RequestContext& ctx) {
  const Json& params = ctx.params();
  terminal::TerminalLaunch launch;
  launch.shell = optional_string_param(params, "shell");
  if (auto cwd = optional_string_param(params, "cwd")) launch.cwd = expand_home_path(*cwd);
  terminal::WindowSize size = window_size_params(params);
  launch.cols = size.cols;
  launch.rows = size.rows;
  launch.pixel_width = size.pixel_width;
  launch.pixel_height = size.pixel_height;
  // The id is fixed before the shell starts so that the shell's
  // QUILLMORET_TERMINAL_ID is the terminal's real id.
  launch.terminal_id = string_param(params, "terminalId");
  if (launch.terminal_id.empty()) launch.terminal_id = new_uuid_v4();
  if (auto error = read_env_param(params, launch.env)) {
    return RpcResult::failure(rpc_code::kInvalidParams, "Invalid terminal env", *error);
  }
  // This and the other QUILLMORET_ variables are set after the caller's `env` has been read, so
  // they replace entries of the same name. Moving them up would let a request override its
  // terminal id, context id or client id.
  launch.env["QUILLMORET_TERMINAL_ID"] = launch.terminal_id;
  {
    // Read under the agent-session lock, which is released before the
    // registry lock is taken.
    std::lock_guard<std::mutex> agents(ctx.state.agents->lock);
    launch.env["QUILLMORET_EXECUTION_CONTEXT_ID"] = ctx.state.agents->execution_context_id;
  }
  launch.env["QUILLMORET_REMOTE_CLIENT_ID"] = ctx.client_id();
  launch.owner_client_id = ctx.client_id();

  // Held from here to the end of the handler, so the terminal is created with the registry closed
  // to others. The agent lock above is already free, which keeps the two from being nested in the
  // wrong order.
  auto registry = ctx.state.terminals->lock();
  auto created = terminal::create_terminal(*registry, launch);
  if (!created.ok()) {
    return RpcResult::failure(rpc_code::kOperationFailed, "Failed to create terminal", created.error());
  }
  log_line("terminal created: " + created.value() + " (client " + ctx.client_id() + ")");
  Json result = Json::object();
  result["terminalId"] = created.value();
  return RpcResult::success(std::move(result));
}

RpcResult handle_terminal_write(const RequestContext& ctx) {
  const Json& params = ctx.params();
  const std::string id = string_param(params, "terminalId");
  // Decoded before the terminal is looked up, so bad data is reported even for an unknown id and
  // without touching the registry.
  auto bytes = decode_base64(string_param(params, "data"));
  if (!bytes) return RpcResult::failure(rpc_code::kInvalidParams, "Invalid base64 data", kInvalidBase64Message);
  terminal::TerminalHandle target;
  {
    auto registry = ctx.state.terminals->lock();
    auto found = terminal::find_terminal(*registry, id);
    if (!found.ok()) return RpcResult::failure(rpc_code::kNoLongerPending, kTerminalNotFound, found.error());
    // The handle is copied out under the registry lock and written to after its release. A write
    // that blocks on one terminal then does not hold up requests for the others.
    target = found.value();
  }
  auto written = terminal::write_to_terminal(*target, *bytes, unsigned_param(params, "inputSeq"), ctx.client_id());
  if (!written.ok()) return RpcResult::failure(rpc_code::kOperationFailed, "Write failed", written.error().message);
  Json result = Json::object();
  // Null when the write reports no input sequence to acknowledge.
  result["ackSeq"] = written.value() ? Json(*written.value()) : Json(nullptr);
  return RpcResult::success(std::move(result));
}

RpcResult handle_terminal_resize(const RequestContext& ctx) {
  const Json& params = ctx.params();
  const std::string id = string_param(params, "terminalId");
  terminal::WindowSize size = window_size_params(params);
  const bool force_signal = bool_param(params, "forceSignal");
  auto generation = unsigned_param(params, "generation");

  // Unlike write, resize keeps the registry locked until it returns, so the terminal cannot be
  // closed through the registry between lookup and resize.
  auto registry = ctx.state.terminals->lock();
  auto found = terminal::find_terminal(*registry, id);
  // An unknown id is reported as a failed operation here, not with the not-found code.
  if (!found.ok()) return RpcResult::failure(rpc_code::kOperationFailed, "Resize failed", found.error());
  if (auto error = terminal::resize_terminal(*found.value(), size, force_signal)) {
    return RpcResult::failure(rpc_code::kOperationFailed, "Resize failed", *error);
  }
  // The answer repeats the size that was asked for, after defaults, and does not read it back from
  // the terminal. `generation` is not used for the resize; it is echoed, or null, so the caller
  // can match answers to requests.
  Json result = Json::object();
  result["cols"] = size.cols;
  result["rows"] = size.rows;
  result["pixelWidth"] = size.pixel_width;
  result["pixelHeight"] = size.pixel_height;
  result["generation"] = generation ? Json(*generation) : Json(nullptr);
  return RpcResult::success(std::move(result));
}

// Works in two stages: close the terminal and stop its chats under both registry locks, then clear
// the scheduled tasks' references to it.
RpcResult handle_terminal_close(const RequestContext& ctx) {
  const std::string id = string_param(ctx.params(), "terminalId");
  {
    // Lock order: the agent-session lock before the registry lock.
    std::lock_guard<std::mutex> agents(ctx.state.agents->lock);
    auto registry = ctx.state.terminals->lock();
    // A failed close returns before anything else is touched, so the chats keep running and the
    // scheduled tasks keep their references.
    if (auto error = terminal::close_terminal(*registry, id)) {
      return RpcResult::failure(rpc_code::kOperationFailed, "Close failed", *error);
    }
    // Needs the agent lock, still held from above. Both changes are made before either lock is
    // released, so code that takes these locks does not meet a closed terminal whose chats have
    // not been stopped.
    agent_session::stop_terminal_chats(*ctx.state.agents, id);
  }
  // The store lock only once both registries are released.
  {
    auto& store = *ctx.state.scheduled_task_store;
    std::lock_guard<std::mutex> guard(store.lock);
    scheduled_tasks::clear_execution_terminal_refs(store, id);
  }
  log_line("terminal closed: " + id + " (client " + ctx.client_id() + ")");
  return RpcResult::success(Json::object());
}

RpcResult handle_terminal_list(const RequestContext& ctx) {
  Json result = Json::object();
  auto registry = ctx.state.terminals->lock();
  // The list is built completely while the lock is held and covers the calling client's terminals.
  result["terminals"] = terminal::list_terminals(*registry, ctx.client_id());
  return RpcResult::success(std::move(result));
}

RpcResult handle_terminal_get_buffer(const RequestContext& ctx) {
  const std::string id = string_param(ctx.params(), "terminalId");
  auto registry = ctx.state.terminals->lock();
  auto found = terminal::find_terminal(*registry, id);
  if (!found.ok()) return RpcResult::failure(rpc_code::kNotFound, kTerminalNotFound);
  Json result = Json::object();
  // Copying and encoding both happen under the registry lock, so the buffer belongs to a terminal
  // that is still registered.
  result["data"] = encode_base64(terminal::terminal_buffer(*found.value()));
  return RpcResult::success(std::move(result));
}

RpcResult handle_terminal_get_delta(const RequestContext& ctx) {
  const Json& params = ctx.params();
  const std::string id = string_param(params, "terminalId");
  // Without `sinceSeq` the read starts from 0.
  const uint64_t since = unsigned_param(params, "sinceSeq").value_or(0);
  std::optional<terminal::TerminalDelta> delta;
  {
    auto registry = ctx.state.terminals->lock();
    delta = terminal::read_terminal_delta(*registry, id, since);
  }
  // An empty optional means an unknown terminal. A known one with nothing new still gives a
  // success with an empty `chunks` array.
  if (!delta) return RpcResult::failure(rpc_code::kNotFound, kTerminalNotFound);
  Json chunks = Json::array();
  for (const auto& chunk : delta->chunks) {
    Json entry = Json::object();
    entry["sequence"] = chunk.sequence;
    // Encoding runs after the registry lock is released, so `read_terminal_delta` must return
    // chunks that stay readable without it.
    entry["data"] = encode_base64(*chunk.bytes);
    chunks.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["chunks"] = std::move(chunks);
  result["baseSeq"] = delta->base_seq;
  result["latestSeq"] = delta->latest_seq;
  result["wrapped"] = delta->wrapped;
  return RpcResult::success(std::move(result));
}

// Ports listened on by the processes of the caller's live terminals.
RpcResult handle_terminal_listening_ports(const RequestContext& ctx) {
  // Gets the registry itself and not its locked content, so no lock may be held here: the scan has
  // to take what it needs.
  auto scanned = terminal::client_listening_ports(*ctx.state.terminals, *ctx.state.listening_ports, ctx.client_id());
  if (!scanned.ok()) {
    return RpcResult::failure(rpc_code::kOperationFailed, "Failed to list terminal listening ports",
                              scanned.error().message);
  }
  Json ports = Json::array();
  for (const auto& port : scanned.value()) {
    ports.push_back(terminal::listening_port_to_json(port));
  }
  return RpcResult::success(Json{{"ports", std::move(ports)}});
}

// A terminal/write without an id.
void handle_terminal_write_notification(const RequestContext& ctx) {
  // Reuses the request handler, so both forms of terminal/write follow the same rules. Success is
  // silent, and the acknowledged sequence is dropped.
  RpcResult result = handle_terminal_write(ctx);
  if (result.ok()) return;
  const RpcError& error = result.error();
  std::string line = "terminal/write notification failed: " + error.message;
  // The detail follows the message: bad base64 gives "terminal/write notification failed: Invalid
  // base64 data: " and then the decoder's message.
  if (error.data) line += ": " + *error.data;
  line += '\n';
  // Nobody is waiting for an answer: the failure goes to standard error as
  // one plain line.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// Write, resize and close act on an existing terminal, which their handlers look up by id alone,
// so the ownership check in the row must stay with them. Create has no terminal to check yet.
// Write also names the handler for calls without an id.
constexpr MethodRow kTerminalMethods[] = {
    {"terminal/create", kExactMatch, kRunsInline, handle_terminal_create},
    {"terminal/write", kExactMatch, kRunsInline, handle_terminal_write, OwnershipCheck::kConversationControl,
     handle_terminal_write_notification},
    {"terminal/resize", kExactMatch, kRunsInline, handle_terminal_resize, OwnershipCheck::kConversationControl},
    {"terminal/close", kExactMatch, kRunsInline, handle_terminal_close, OwnershipCheck::kConversationControl},
    {"terminal/list", kExactMatch, kRunsInline, handle_terminal_list},
    {"terminal/listeningPorts", kExactMatch, kRunsInline, handle_terminal_listening_ports},
    {"terminal/getBuffer", kExactMatch, kRunsInline, handle_terminal_get_buffer},
    {"terminal/getDelta", kExactMatch, kRunsInline, handle_terminal_get_delta},
};

}  // namespace

std::span<const MethodRow> terminal_methods() { return kTerminalMethods; }

}  // namespace qm
