// Page verbs that read and change the browser's cookies and the page's Web
// Storage.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "browser_host/page.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {

// "browser.cookies.get", ".set", ".clear" and "browser.storage.get", ".set",
// ".clear" on the common action path, or nullopt for a name of another
// family.
std::optional<PageResult> route_cookie_storage_verb(BrowserPage& page, const std::string& method, const Json& params);

}  // namespace qm::browser
