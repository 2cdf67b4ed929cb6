// Element verbs of a page: getters and state tests, role and text search
// over a snapshot, locators that hand out element references, and form and
// keyboard actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "browser_host/page.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {

// The outcome of "browser.get.*", "browser.is.*", "browser.find.*" and the
// form and keyboard verbs on the common action path, or nullopt for a name
// of another family.
std::optional<PageResult> route_element_verb(BrowserPage& page, const std::string& method, const Json& params);

// The Windows virtual key code Chromium expects for `key`: the named keys,
// the upper-case code of a one-byte key, else 0.
int virtual_key_code(const std::string& key);

// The DevTools modifier bits of params "modifiers": alt 1, ctrl 2, meta 4,
// shift 8.
int modifier_bits(const Json& params);

}  // namespace qm::browser
