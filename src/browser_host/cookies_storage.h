// Page verbs that read and change the browser's cookies and the page's Web
// Storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "browser_host/cdp.h"
#include "browser_host/frames.h"
#include "browser_host/page.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {

// "browser.cookies.get", ".set", ".clear" and "browser.storage.get", ".set",
// ".clear" on the common action path, or nullopt for a name of another
// family.
std::optional<PageResult> route_cookie_storage_verb(BrowserPage& page, const std::string& method, const Json& params);

// The answer of browser.cookies.get to a Network.getAllCookies reply: the
// cookies whose "name" and "domain" equal the params' (when given as text).
PageResult cookie_list_result(CdpResult reply, const Json& params);

// The same answer written straight from the reply message, as dump_json
// writes cookie_list_result's; nullopt for a message it leaves to the
// parsed path.
std::optional<std::string> write_cookie_list_text(std::string_view message, const Json& params);

// browser.cookies.get answered as text: write_cookie_list_text, or the
// parsed path written out.
std::variant<BrowserResultText, std::string> cookie_list_text(std::string_view message, const Json& params);
// The same for the page's browser, after the steps of the action path.
std::variant<BrowserResultText, std::string> cookie_list_text(BrowserPage& page, const Json& params);

// Network.getAllCookies as send_page_command answers it, with the reply
// read on the calling thread rather than on the browser's reader thread.
PageResult read_all_cookies(BrowserPage& page);

}  // namespace qm::browser
