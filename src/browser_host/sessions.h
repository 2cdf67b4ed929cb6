// The session registry ("sessions.json") and the creation journal
// ("operations.json") in the browser home: readers, writers and the writer of
// both files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "browser_host/state.h"

namespace qm::browser {

using BrowserRegistry = std::map<std::string, BrowserSessionRecord>;
using BrowserJournal = std::map<std::string, Json>;

// Strict: a JSON object of records with all nine members of the right types.
// On failure `error` holds the parser's message (naming the member at fault).
std::optional<BrowserRegistry> parse_browser_registry(std::string_view text, std::string* error);
// Pretty-printed with two spaces, each record's members in declared order.
std::string serialize_browser_registry(const BrowserRegistry& registry);

// A JSON object of entries; entries are kept as they are.
std::optional<BrowserJournal> parse_browser_journal(std::string_view text, std::string* error);
std::string serialize_browser_journal(const BrowserJournal& journal);

BrowserSessionRecord browser_record_from_page(const BrowserPage& page);

// Writes both files (registry first), each through a private temporary file
// renamed over it. Gives the failure text.
std::optional<std::string> persist_browser_registry(BrowserHostState& state);

}  // namespace qm::browser
