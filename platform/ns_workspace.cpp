/*
 * Journals the URL and reports success, whatever the URL is.
 */
#include "platform/ns_workspace.h"

#include "platform/double_control.h"

namespace qm::platform {

bool workspace_open_url(const std::string& url) {
  journal_call("openURL", {{"url", url}});
  return true;
}

}  // namespace qm::platform
