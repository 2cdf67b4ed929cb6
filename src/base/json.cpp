/*
 * Turns JSON text into values and back, with strict reading and compact or indented writing. A
 * parse first tries the quick reader; when that declines, the library's event parser drives
 * StrictDomBuilder, which settles errors, repeated keys and depth. Writing walks the value
 * recursively and copies strings that need no escaping, handing the others to the library. The
 * UTF-8 and escaping helpers serve text written without building a value, and the typed member
 * lookups treat a missing and a mistyped member alike.
 */
#include "base/json.h"

#include "base/json_fast.h"
#include "base/json_keyed.h"
#include "base/json_scan.h"

#include <charconv>
#include <cmath>
#include <type_traits>
#include <vector>

namespace qm {
namespace {

using KeyedObjectTest = bool (*)(std::span<const JsonPathStep> path);

// Builds the value directly from SAX events so that a repeated key and the
// nesting depth are checked as they arrive, without a second pass.
template <typename J>
class StrictDomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  StrictDomBuilder(J& root, int max_depth, bool name_duplicate_keys, KeyedObjectTest keyed = nullptr)
      : root_(root), max_depth_(max_depth), name_duplicate_keys_(name_duplicate_keys), keyed_(keyed) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (static_cast<int>(stack_.size()) >= max_depth_) return depth_error();
    // The step is taken before `place`, while an array's size is still the index of the coming
    // element. The root has no parent and so no step.
    if (keyed_ && !stack_.empty()) path_.push_back(step_to_next());
    J* v = place(J(nlohmann::json::value_t::object));
    if (!v) return false;
    stack_.push_back(v);
    // Asked once per object, with the path that leads to it; the answer holds for its keys until
    // it closes.
    keeps_last_.push_back(keyed_ && keyed_(path_));
    return true;
  }
  bool key(string_t& k) {
    J* top = stack_.back();
    if (keyed_) pending_key_ = k;
    if (top->contains(k)) {
      // The old value stays until `place` overwrites it: `{"a":1,"a":2}` gives 2. A repeated
      // container starts as a new empty one and is not merged into the old.
      if (keeps_last_.back()) {
        pending_ = &(*top)[k];
        return true;
      }
      return fail(name_duplicate_keys_ ? "duplicate field `" + to_valid_utf8(k) + "`" : std::string("duplicate object key"));
    }
    // Indexing adds the member as null; the value event that follows fills it through `pending_`.
    pending_ = &(*top)[k];
    return true;
  }
  bool end_object() {
    close_container();
    return true;
  }
  bool start_array(std::size_t) {
    if (static_cast<int>(stack_.size()) >= max_depth_) return depth_error();
    if (keyed_ && !stack_.empty()) path_.push_back(step_to_next());
    J* v = place(J(nlohmann::json::value_t::array));
    if (!v) return false;
    stack_.push_back(v);
    keeps_last_.push_back(false);
    return true;
  }
  bool end_array() {
    close_container();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The library's message can quote the offending token; keep only the
    // kind and the byte position.
    std::string what = e.what();
    std::string kind = "syntax error";
    // The order counts: "unexpected end of input" contains "expected end of input", so testing for
    // the latter first would report cut-off text as trailing characters.
    if (what.find("unexpected end of input") != std::string::npos) kind = "unexpected end of input";
    else if (what.find("invalid string") != std::string::npos) kind = "invalid string";
    else if (what.find("invalid number") != std::string::npos) kind = "invalid number";
    else if (what.find("invalid literal") != std::string::npos) kind = "invalid literal";
    else if (what.find("expected end of input") != std::string::npos) kind = "trailing characters";
    return fail(kind + " at byte " + std::to_string(position));
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  bool depth_error() { return fail("nesting deeper than " + std::to_string(max_depth_) + " levels"); }
  bool put(J&& v) { return place(std::move(v)) != nullptr; }
  // Where the value about to be placed sits in its parent.
  JsonPathStep step_to_next() const {
    const J* top = stack_.back();
    if (top->is_array()) return JsonPathStep{{}, true, top->size()};
    return JsonPathStep{pending_key_, false, 0};
  }
  void close_container() {
    stack_.pop_back();
    keeps_last_.pop_back();
    if (keyed_ && !stack_.empty()) path_.pop_back();  // the root has no step
  }
  // The first value becomes the root. Later ones go to the end of the innermost array or to the
  // member that `key` prepared. The pointer given back is what a new container puts on `stack_`.
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  J& root_;
  int max_depth_;
  bool name_duplicate_keys_;
  KeyedObjectTest keyed_;
  // The open containers, outermost first. The pointers stay good because only the innermost one
  // grows, and it has no open child then.
  std::vector<J*> stack_;
  std::vector<bool> keeps_last_;  // per open container: a repeated key replaces the earlier value
  std::vector<JsonPathStep> path_;
  std::string pending_key_;
  J* pending_ = nullptr;
  std::string error_;
};

template <typename J>
std::optional<J> read_fast_for(std::string_view text, int max_depth) {
  if constexpr (std::is_same_v<J, Json>) {
    return read_json_fast(text, max_depth);
  } else {
    return read_ordered_json_fast(text, max_depth);
  }
}

template <typename J>
std::optional<J> parse_strict_impl(std::string_view text, std::string* error, int max_depth,
                                   bool name_duplicate_keys = false, KeyedObjectTest keyed = nullptr) {
  // The quick reader takes what it is sure of; errors, repeated keys (which
  // `keyed` may accept) and the rare rest are read below.
  if (auto quick = read_fast_for<J>(text, max_depth)) return quick;
  J root;
  StrictDomBuilder<J> builder(root, max_depth, name_duplicate_keys, keyed);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return root;
  // `error` is left alone on success. The general text covers an exception that ended the parse
  // before the builder noted a reason.
  if (error) *error = builder.error().empty() ? std::string("invalid JSON") : builder.error();
  return std::nullopt;
}

}  // namespace

std::optional<Json> parse_json_strict(std::string_view text, std::string* error, int max_depth) {
  return parse_strict_impl<Json>(text, error, max_depth);
}

std::optional<Json> parse_json_strict_naming_keys(std::string_view text, std::string* error) {
  return parse_strict_impl<Json>(text, error, kMaxJsonDepth, true);
}

std::optional<Json> parse_json_strict_keyed(std::string_view text, bool (*keeps_last)(std::span<const JsonPathStep>),
                                            std::string* error) {
  return parse_strict_impl<Json>(text, error, kMaxJsonDepth, false, keeps_last);
}

std::optional<OrderedJson> parse_ordered_json_strict(std::string_view text, std::string* error,
                                                     int max_depth) {
  return parse_strict_impl<OrderedJson>(text, error, max_depth);
}

namespace {

// The library's own writing of one value (compact, U+FFFD for bad UTF-8).
template <typename J>
std::string library_dump(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool json_string_written_verbatim(std::string_view text) {
  return plain_json_run(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true) == text.size();
}

namespace {

// `strict`: text that is not UTF-8 throws the library's exception instead of
// becoming U+FFFD.
void append_json_string(const std::string& text, std::string& out, bool strict = false) {
  // One character that needs escaping sends the whole string through the library. In strict mode
  // bad UTF-8 throws there, before this call has added anything to `out`.
  if (!json_string_written_verbatim(text)) {
    out += strict ? Json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) : library_dump(Json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

template <typename Integer>
void append_decimal(Integer n, std::string& out) {
  // The longest number, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room and its error code is not looked at.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, written.ptr);
}

// The same text as the library writes, with strings that need no escaping
// copied as they are.
template <typename J>
void append_json(const J& value, std::string& out) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.cbegin(); it != value.cend(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(it.key(), out);
        out += ':';
        append_json(it.value(), out);
      }
      out += '}';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_json(element, out);
      }
      out += ']';
      return;
    }
    case value_t::string:
      append_json_string(value.template get_ref<const std::string&>(), out);
      return;
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::null:
      out += "null";
      return;
    case value_t::number_unsigned:
    case value_t::number_integer:
      // Written in place: a log or cookie list holds thousands of numbers,
      // and the library's writer sets itself up afresh for each.
      if (value.type() == value_t::number_unsigned) {
        // Each kind is read as its own type: 18446744073709551615 taken as int64_t would be
        // written as -1.
        append_decimal(value.template get<uint64_t>(), out);
      } else {
        append_decimal(value.template get<int64_t>(), out);
      }
      return;
    case value_t::number_float: {
      // The library's own shortest round-trip form; it writes null for NaN
      // and the infinities.
      const double x = value.template get<double>();
      if (!std::isfinite(x)) {
        out += "null";
        return;
      }
      char digits[64];
      // A whole number keeps its fraction, 1 as `1.0`, and so reads back as a float.
      out.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, x));
      return;
    }
    default:
      out += library_dump(value);
      return;
  }
}

// About the length of the text (exact for strings written verbatim), so the
// text is written into one buffer instead of growing into several.
template <typename J>
size_t estimated_length(const J& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::object: {
      size_t n = 2;
      // The 4 covers two quotes, a colon and a comma. `{"a":1}` gives 2 + 1 + 4 + 24 = 31 for 7
      // characters.
      for (auto it = value.cbegin(); it != value.cend(); ++it) n += it.key().size() + 4 + estimated_length(it.value());
      return n;
    }
    case value_t::array: {
      size_t n = 2;
      for (const auto& element : value) n += 1 + estimated_length(element);
      return n;
    }
    case value_t::string:
      return value.template get_ref<const std::string&>().size() + 2;
    default:
      return 24;
  }
}

template <typename J>
std::string dump_compact(const J& value) {
  std::string out;
  out.reserve(estimated_length(value));
  append_json(value, out);
  return out;
}

}  // namespace

std::string dump_json(const Json& value) { return dump_compact(value); }

size_t estimated_json_length(const Json& value) { return estimated_length(value); }

void append_json_to(const Json& value, std::string& out) {
  out.reserve(out.size() + estimated_length(value));
  append_json(value, out);
}

namespace {

// `indent` is that of the line the value starts on: members go two further in and the closing
// bracket returns to it. `{"a":[1]}` puts `"a"` at 2, `1` at 4 and the closing brackets at 2 and
// 0. No line break follows the last bracket.
void append_pretty_json(const Json& value, size_t indent, std::string& out) {
  const bool is_object = value.is_object();
  if (!is_object && !value.is_array()) {
    if (value.is_string()) {
      // Unlike the compact writers, this throws on text that is not UTF-8; keys do the same.
      append_json_string(value.get_ref<const std::string&>(), out, true);
    } else {
      append_json_to(value, out);
    }
    return;
  }
  if (value.empty()) {
    out += is_object ? "{}" : "[]";
    return;
  }
  out += is_object ? "{\n" : "[\n";
  bool first = true;
  for (auto it = value.cbegin(); it != value.cend(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out.append(indent + 2, ' ');
    if (is_object) {
      append_json_string(it.key(), out, true);
      out += ": ";
    }
    append_pretty_json(*it, indent + 2, out);
  }
  out += '\n';
  out.append(indent, ' ');
  out += is_object ? '}' : ']';
}

}  // namespace

std::string pretty_json_text(const Json& value) {
  std::string out;
  append_pretty_json(value, 0, out);
  return out;
}

std::string dump_json(const OrderedJson& value) { return dump_compact(value); }

// Well-formed sequences are copied; a broken one becomes a single U+FFFD for the bytes that still
// fitted. E2 82 41 gives U+FFFD and `A`: 82 continues E2, 41 does not, and reading resumes there.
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
    // C0, C1 and F5 to FF cannot begin a valid sequence, and a continuation byte cannot stand
    // alone; each falls to the last branch as one U+FFFD.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else { out += kReplacement; ++i; continue; }
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = static_cast<unsigned char>(bytes[i + j]);
      if ((cc & 0xC0) != 0x80) break;
      // The second byte is enough to reveal these. ED A0 80, a surrogate, stops at A0, and the A0
      // and 80 left over are then replaced one by one: three U+FFFD in all.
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

bool is_valid_utf8(std::string_view bytes) {
  for (unsigned char c : bytes) {
    // Repairing leaves valid text unchanged, so equality proves it valid; a U+FFFD already in the
    // text passes. Pure ASCII does not get here and costs no copy.
    if (c >= 0x80) return to_valid_utf8(bytes) == bytes;
  }
  return true;
}

// Here `out` comes first, which sets this apart from the file-local function that takes the text
// first. Bad text is repaired once; the repaired copy passes the test, so the call goes no deeper.
void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    append_json_string(out, to_valid_utf8(text));
    return;
  }
  out += '"';
  append_json_string_content(out, text);
  out += '"';
}

// Adds no quotes. Bytes from 0x80 up are copied untouched, so the text must already be valid UTF-8
// for the result to be valid JSON.
void append_json_string_content(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Plain bytes only lengthen the run, which is copied in one go at the next escape or at the
    // end. For `a"b` the quote at 1 copies `a` and sets `run` to 2, and the last append adds `b`.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text.substr(run));
}

// nullptr means no such member or not an object; a member that is null gives a pointer to that
// null. The pointer leads into `object` and lasts no longer than the member does.
const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

const Json& json_member_or_null(const Json& object, std::string_view key) {
  // One shared null for all calls, so the reference outlives the call. A missing member and a null
  // one look the same to the caller.
  static const Json kNull;
  const Json* value = json_member(object, key);
  return value ? *value : kNull;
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
  // The library's parser stores integers from zero up as unsigned, so -1 and 1.0 give nullopt, and
  // so does a value set in code from a signed int.
  if (v && v->is_number_unsigned()) return v->get<uint64_t>();
  return std::nullopt;
}

std::optional<int64_t> json_i64(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (!v) return std::nullopt;
  // Must come before the integer test, which is true for unsigned numbers as well: above
  // INT64_MAX, 9223372036854775808 for one, the value has no int64_t form.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

}  // namespace qm
