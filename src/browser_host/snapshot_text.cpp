#include "browser_host/snapshot_text.h"

namespace qm::browser {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of a decimal digit run, or nullopt when it does not fit.
std::optional<uint64_t> parse_ordinal(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void append_rewritten_line(std::string& out, std::string_view line,
                           const std::unordered_map<uint64_t, std::string>& refs_by_ordinal) {
  size_t digits = line.size();
  while (digits > 0 && is_digit(line[digits - 1])) --digits;
  const bool token = digits < line.size() && digits >= 2 && line.substr(digits - 2, 2) == "@e" &&
                     (digits == 2 || line[digits - 3] == ' ');
  if (token) {
    if (auto ordinal = parse_ordinal(line.substr(digits))) {
      if (auto it = refs_by_ordinal.find(*ordinal); it != refs_by_ordinal.end()) {
        out.append(line.substr(0, digits - 2));
        out.append(it->second);
        return;
      }
    }
  }
  out.append(line);
}

// A whole number of zero or more, however the JSON reader typed it.
uint64_t ordinal_of(const Json& entry) {
  const Json* value = json_member(entry, "ordinal");
  if (!value) return 0;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return 0;
}

// The member, moved out of the entry, or null.
Json take_member(Json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(name);
  return it == entry.end() ? Json(nullptr) : std::move(*it);
}

// An entry as the snapshot script writes it: an object of exactly "name",
// "ordinal", "role" and "selector".
bool is_script_entry(const Json& entry) {
  if (!entry.is_object() || entry.size() != 4) return false;
  auto it = entry.begin();
  for (const char* key : {"name", "ordinal", "role", "selector"}) {
    if (it.key() != key) return false;
    ++it;
  }
  return true;
}

}  // namespace

std::variant<Json, std::string> read_snapshot_value(Json value) {
  if (value.is_string()) {
    std::string reason;
    auto parsed = parse_json_strict(value.get_ref<const std::string&>(), &reason);
    if (!parsed) return "Invalid snapshot: " + reason;
    value = std::move(*parsed);
  }
  const Json* entries = json_member(value, "entries");
  if (!entries || !entries->is_array()) return std::string("Snapshot returned no elements");
  return value;
}

std::string rewrite_snapshot_tree(std::string_view tree,
                                  const std::unordered_map<uint64_t, std::string>& refs_by_ordinal) {
  std::string out;
  out.reserve(tree.size() + tree.size() / 8);
  size_t start = 0;
  for (;;) {
    const size_t end = tree.find('\n', start);
    append_rewritten_line(out, tree.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                          refs_by_ordinal);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

NumberedSnapshot number_snapshot_entries(Json& snapshot, uint64_t& next_ref_number) {
  NumberedSnapshot out;
  std::unordered_map<uint64_t, std::string> refs_by_ordinal;
  Json* entries = snapshot.is_object() ? &snapshot["entries"] : nullptr;
  if (entries && entries->is_array()) {
    out.refs.reserve(entries->size());
    refs_by_ordinal.reserve(entries->size());
    for (Json& entry : *entries) {
      std::string ref = "@e" + std::to_string(next_ref_number++);
      // The first entry of an ordinal keeps it.
      refs_by_ordinal.emplace(ordinal_of(entry), ref);
      Json described;
      if (is_script_entry(entry)) {
        // The script's own shape: the entry less its ordinal is the description.
        entry.erase("ordinal");
        described = std::move(entry);
      } else {
        described = Json::object();
        described["name"] = take_member(entry, "name");
        described["role"] = take_member(entry, "role");
        described["selector"] = take_member(entry, "selector");
      }
      out.refs.emplace_back(std::move(ref), std::move(described));
    }
  }
  if (entries) snapshot.erase("entries");
  const Json* tree = json_member(snapshot, "tree");
  out.tree = tree && tree->is_string() ? rewrite_snapshot_tree(tree->get_ref<const std::string&>(), refs_by_ordinal)
                                       : std::string();
  return out;
}

}  // namespace qm::browser
