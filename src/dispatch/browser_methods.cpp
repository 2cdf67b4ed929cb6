// The browser. methods: headless Chromium sessions. One handler serves every
// name of the family and reads the full name; the browser router answers the
// runtime and policy methods and forwards the rest to the browser host.
#include <algorithm>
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

RpcResult handle_browser_method(const RequestContext& ctx) {
  // The host's answer goes on as the text it wrote: a snapshot of a large
  // page is not built and written once more here.
  auto outcome = route_daemon_browser_request(ctx.state, ctx.method(), ctx.params(), true);
  if (auto* text = std::get_if<browser::BrowserResultText>(&outcome)) return RpcResult::success_text(std::move(text->text));
  if (auto* result = std::get_if<Json>(&outcome)) return RpcResult::success(std::move(*result));
  return RpcResult::failure(browser_error_code(std::get<std::string>(outcome)), std::get<std::string>(outcome));
}

constexpr MethodRow kBrowserMethods[] = {
    {"browser.", kBrowserNameRule, kRunsOnWorker, handle_browser_method, OwnershipCheck::kNone, nullptr,
     browser_method_place},
};

}  // namespace

browser::BrowserRouteOutcome route_daemon_browser_request(ServerState& state, const std::string& method,
                                                          Json params, bool result_as_text) {
  return browser::route_browser_request(
      method, std::move(params),
      [&state] {
        std::lock_guard<std::mutex> guard(state.agents->lock);
        return state.agents->execution_context_id;
      },
      result_as_text);
}

int32_t browser_error_code(const std::string& message) {
  for (std::string_view gone : {"not running", "has stopped", "live page state was lost"}) {
    if (contains_ascii_lowered(message, gone)) return rpc_code::kBrowserGone;
  }
  return rpc_code::kBrowserFailed;
}

std::span<const MethodRow> browser_methods() { return kBrowserMethods; }

}  // namespace qm
