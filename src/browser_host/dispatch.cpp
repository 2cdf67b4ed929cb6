#include "browser_host/dispatch.h"

#include <unistd.h>

#include "browser_host/host_service.h"

namespace qm::browser {

std::variant<Json, std::string> handle_browser_host_request(BrowserHostState& state, const std::string& method,
                                                            const Json& params) {
  if (method == "browser.hostStatus" || method == "browser.health") {
    Json status = Json::object();
    status["protocol_version"] = kBrowserHostProtocolVersion;
    status["pid"] = static_cast<uint64_t>(::getpid());
    status["capabilities"] = browser_capabilities_json();
    std::lock_guard<std::mutex> lock(state.pages_lock);
    status["sessions"] = state.pages.size();
    return status;
  }
  if (method == "browser.capabilities") return browser_capabilities_json();
  return std::string(kNoBrowserPageText);
}

}  // namespace qm::browser
