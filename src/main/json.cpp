/*
 * Parses JSON strictly, writes it compactly and reads members without throwing on a missing or
 * mistyped one. Both parse functions share one template, whose parser callback rejects deep
 * nesting and repeated keys and whose handlers turn exceptions into an empty result with a short
 * reason. The member readers go through json_member, so they treat a non-object like an object
 * that lacks the key.
 */
#include "main/json.h"

#include <vector>
#include <unordered_set>

namespace qm {
namespace {

// Thrown from the parser callback to stop the parse at once. It does not derive from
// std::exception, so the general handler cannot take it and lose the reason.
struct StrictAbort {
  std::string reason;
};

template <typename J>
std::optional<J> parse_strict_impl(std::string_view text, std::string* error, int max_depth) {
  // One key set per open object, so a repeated key is caught at its depth.
  std::vector<std::unordered_set<std::string>> keys;
  std::vector<bool> is_object;
  typename J::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event,
                                               J& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // The outermost container has depth 0, so a max_depth of 2 accepts [[1]] and rejects
        // [[[1]]] at its third bracket.
        if (depth >= max_depth) {
          throw StrictAbort{"nesting deeper than " + std::to_string(max_depth) + " levels"};
        }
        is_object.push_back(event == E::object_start);
        if (event == E::object_start) keys.emplace_back();
        break;
      case E::key:
        // The insert fails for a key already in the innermost set: {"a":1,"a":2} stops here, while
        // {"a":{"a":1}} passes because the inner object has a set of its own.
        if (!keys.empty() && !keys.back().insert(parsed.template get<std::string>()).second) {
          throw StrictAbort{"duplicate object key"};
        }
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        if (!is_object.empty()) is_object.pop_back();
        break;
      case E::array_end:
        if (!is_object.empty()) is_object.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    J value = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
    return value;
  } catch (const StrictAbort& abort) {
    if (error) *error = abort.reason;
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message can quote the offending token; keep only the
    // kind and the byte position.
    if (error) {
      std::string what = e.what();
      std::string kind = "syntax error";
      // This test must come before the one for "expected end of input", whose text is contained in
      // "unexpected end of input": cut-off input would otherwise count as trailing characters.
      if (what.find("unexpected end of input") != std::string::npos) kind = "unexpected end of input";
      else if (what.find("invalid string") != std::string::npos) kind = "invalid string";
      else if (what.find("invalid number") != std::string::npos) kind = "invalid number";
      else if (what.find("invalid literal") != std::string::npos) kind = "invalid literal";
      else if (what.find("expected end of input") != std::string::npos) kind = "trailing characters";
      *error = kind + " at byte " + std::to_string(e.byte);
    }
  } catch (const std::exception& e) {
    if (error) *error = "invalid JSON";
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> parse_json_strict(std::string_view text, std::string* error, int max_depth) {
  return parse_strict_impl<Json>(text, error, max_depth);
}

std::optional<OrderedJson> parse_ordered_json_strict(std::string_view text, std::string* error,
                                                     int max_depth) {
  return parse_strict_impl<OrderedJson>(text, error, max_depth);
}

std::string dump_json(const Json& value) {
  // Compact, with non-ASCII text left unescaped. Invalid UTF-8 becomes U+FFFD, where the library's
  // default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  static const char kReplacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else { out += kReplacement; ++i; continue; }
    // Counts how many bytes fit the sequence. E2 82 41 leaves the loop with j at 2, gives one
    // replacement and goes on at 41, so that byte survives. E0 80 80 stops with j at 1, and each
    // 80 is then replaced on its own, three replacements in all.
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = static_cast<unsigned char>(bytes[i + j]);
      if ((cc & 0xC0) != 0x80) break;
      if (j == 1) {
        // Reject overlong forms, surrogates and code points past U+10FFFF early.
        if (c == 0xE0 && cc < 0xA0) break;
        if (c == 0xED && cc > 0x9F) break;
        if (c == 0xF0 && cc < 0x90) break;
        if (c == 0xF4 && cc > 0x8F) break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += j;  // resume at the first byte that did not continue the sequence
    }
  }
  return out;
}

// The pointer leads into `object` and is valid only while that member exists there. A member
// holding JSON null gives a non-null pointer, unlike an absent one.
const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::string json_string_or(const Json& object, std::string_view key, std::string fallback) {
  const Json* v = json_member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return fallback;
}

bool json_bool_or(const Json& object, std::string_view key, bool fallback) {
  const Json* v = json_member(object, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return fallback;
}

std::optional<uint64_t> json_u64(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  // The parser stores non-negative integers as unsigned. A negative or fractional number, or a
  // value stored as signed, gives no result.
  if (v && v->is_number_unsigned()) return v->get<uint64_t>();
  return std::nullopt;
}

std::optional<int64_t> json_i64(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (!v) return std::nullopt;
  // is_number_integer is true for unsigned values as well, so these go first: 9223372036854775808
  // gives no result instead of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

}  // namespace qm
