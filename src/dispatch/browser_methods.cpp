// The browser. methods: headless Chromium sessions. One handler serves every
// name of the family and reads the full name; the browser router answers the
// runtime and policy methods and forwards the rest to the browser host.
#include <algorithm>
#include <functional>
#include <mutex>

#include "dispatch/browser_methods.h"
#include "dispatch/method_families.h"
#include "dispatch/server_state.h"

namespace qm {

namespace {

// The runtime's status and install answer at once; every other browser
// method waits on Chromium and runs on the worker.
constexpr std::string_view kInlineBrowserMethods[] = {"browser.runtime.status", "browser.runtime.install"};

MethodPlace browser_method_place(std::string_view method) {
  const bool inline_name = std::find(std::begin(kInlineBrowserMethods), std::end(kInlineBrowserMethods), method) !=
                           std::end(kInlineBrowserMethods);
  return inline_name ? kRunsInline : kRunsOnWorker;
}

bool contains_ascii_lowered(const std::string& text, std::string_view word) {
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(word) != std::string::npos;
}

// The daemon's execution context id, read under its lock.
std::function<std::string()> execution_context_of(ServerState& state) {
  return [&state] {
    std::lock_guard<std::mutex> guard(state.agents->lock);
    return state.agents->execution_context_id;
  };
}

// The host's result goes to the caller as the host wrote it.
RpcResult handle_browser_method(const RequestContext& ctx) {
  auto outcome = browser::route_browser_request_text(ctx.method(), ctx.params(), execution_context_of(ctx.state));
  if (auto* result = std::get_if<browser::BrowserResultText>(&outcome)) {
    return RpcResult::success_text(std::move(result->text));
  }
  return RpcResult::failure(browser_error_code(std::get<std::string>(outcome)), std::get<std::string>(outcome));
}

constexpr MethodRow kBrowserMethods[] = {
    {"browser.", kBrowserNameRule, kRunsOnWorker, handle_browser_method, OwnershipCheck::kNone, nullptr,
     browser_method_place},
};

}  // namespace

browser::BrowserRouteOutcome route_daemon_browser_request(ServerState& state, const std::string& method,
                                                          Json params) {
  return browser::route_browser_request(method, std::move(params), execution_context_of(state));
}

int32_t browser_error_code(const std::string& message) {
  for (std::string_view gone : {"not running", "has stopped", "live page state was lost"}) {
    if (contains_ascii_lowered(message, gone)) return rpc_code::kBrowserGone;
  }
  return rpc_code::kBrowserFailed;
}

std::span<const MethodRow> browser_methods() { return kBrowserMethods; }

}  // namespace qm
