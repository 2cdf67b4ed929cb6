// NSWorkspace's openURL: hands a URL to the application the system picks
// for it. The double records {"call": "openURL", "url"} in the journal and
// reports success.
#pragma once

#include <string>

namespace qm::platform {

bool workspace_open_url(const std::string& url);

}  // namespace qm::platform
