// The browser. methods: headless Chromium sessions. One handler serves every
// name of the family and reads the full name.
#include <algorithm>

#include "dispatch/method_families.h"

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

// No handler yet: the family answers "Method not found".
constexpr MethodRow kBrowserMethods[] = {
    {"browser.", kBrowserNameRule, kRunsOnWorker, nullptr, OwnershipCheck::kNone, nullptr, browser_method_place},
};

}  // namespace

std::span<const MethodRow> browser_methods() { return kBrowserMethods; }

}  // namespace qm
