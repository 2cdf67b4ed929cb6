/*
 * Turns what the snapshot script returned into an answer whose elements carry references such as
 * "@e7", by one of two routes. The ordinary route parses the value, numbers the entries while
 * rewriting the tree, then builds the answer as a value or as text. The quick route locates the
 * script's strings in the raw reply and copies them, still escaped, into the answer; it gives up
 * on an unexpected shape. Both take numbers from a counter the caller owns and share the line
 * rewriter and the key sort. Their texts must agree byte for byte, so a change to member order,
 * escaping or numbering in one needs its match in the other.
 */
#include "browser_host/snapshot_text.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_keyed.h"
#include "wire/frame_buffers.h"

namespace qm::browser {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of a decimal digit run, or nullopt when it does not fit.
std::optional<uint64_t> parse_ordinal(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so the value cannot wrap: at 1844674407370955161 a next
    // digit of 5 still fits (it gives UINT64_MAX), while 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// `ref_of(ordinal)` is the reference of an ordinal, or null.
template <typename RefOf>
void append_rewritten_line(std::string& out, std::string_view line, const RefOf& ref_of) {
  // Walks back from the end, so `digits` becomes the index where the closing digit run starts, or
  // the line's size if it has none.
  size_t digits = line.size();
  while (digits > 0 && is_digit(line[digits - 1])) --digits;
  // The token must start the line or follow a space: "link @e12" qualifies, "user@e12" does not.
  // The size test comes first so that the substr and the index stay inside the line.
  const bool token = digits < line.size() && digits >= 2 && line.substr(digits - 2, 2) == "@e" &&
                     (digits == 2 || line[digits - 3] == ' ');
  if (token) {
    if (auto ordinal = parse_ordinal(line.substr(digits))) {
      if (const std::string* ref = ref_of(*ordinal)) {
        out.append(line.substr(0, digits - 2));
        out.append(*ref);
        return;
      }
    }
  }
  // Reached when there is no token, the number overflows or the ordinal has no reference; the line
  // is then kept unchanged.
  out.append(line);
}

// A whole number of zero or more, however the JSON reader typed it.
uint64_t ordinal_of(const Json& entry) {
  // A missing, negative, fractional or non-numeric ordinal counts as 0, so such an entry is still
  // numbered by number_snapshot_entries.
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
  // An object's members come in ascending key order, so with the size fixed at four one walk in
  // step with the sorted names proves the exact set.
  if (!entry.is_object() || entry.size() != 4) return false;
  auto it = entry.begin();
  for (const char* key : {"name", "ordinal", "role", "selector"}) {
    if (it.key() != key) return false;
    ++it;
  }
  return true;
}

// A text as dump_json writes it; most names and selectors need no escaping,
// which is checked a block at a time.
void append_text(std::string& out, std::string_view text) {
  if (!json_string_written_verbatim(text)) {
    append_json_string(out, text);
    return;
  }
  out += '"';
  out.append(text);
  out += '"';
}

// A description as dump_json writes it; the script's shape, three texts,
// without walking it as a value.
void append_description(std::string& out, const Json& described) {
  // The pointer is null when the description is not an object, which leads to the general writer
  // below.
  const Json::object_t* members = described.get_ptr<const Json::object_t*>();
  if (members && members->size() == 3) {
    auto it = members->begin();
    const Json& name = it->second;
    const Json& role = (++it)->second;
    const Json& selector = (++it)->second;
    // Members are sorted by key, so the three must be name, role and selector in that order. By
    // now `it` stands on the third, which is why the first two keys are fetched from begin()
    // again.
    if (members->begin()->first == "name" && std::next(members->begin())->first == "role" && it->first == "selector" &&
        name.is_string() && role.is_string() && selector.is_string()) {
      out += "{\"name\":";
      append_text(out, name.get_ref<const std::string&>());
      out += ",\"role\":";
      append_text(out, role.get_ref<const std::string&>());
      out += ",\"selector\":";
      append_text(out, selector.get_ref<const std::string&>());
      out += '}';
      return;
    }
  }
  append_json_to(described, out);
}

}  // namespace

std::variant<Json, std::string> read_snapshot_value(Json value) {
  if (value.is_string()) {
    std::string reason;
    // The parser reads the string held inside `value`, so `value` may be replaced only after
    // parsing has finished.
    auto parsed = parse_json_strict(value.get_ref<const std::string&>(), &reason);
    if (!parsed) return "Invalid snapshot: " + reason;
    value = std::move(*parsed);
  }
  // Only "entries" is checked here. A missing or non-string "tree" passes, and
  // number_snapshot_entries then leaves its tree empty.
  const Json* entries = json_member(value, "entries");
  if (!entries || !entries->is_array()) return std::string("Snapshot returned no elements");
  return value;
}

namespace {

// Splits at '\n' and puts each newline back, so the number of lines and a trailing newline
// survive. The extra eighth in the reservation allows for references longer than the ordinals they
// replace.
template <typename RefOf>
std::string rewrite_tree_lines(std::string_view tree, const RefOf& ref_of) {
  std::string out;
  out.reserve(tree.size() + tree.size() / 8);
  size_t start = 0;
  for (;;) {
    const size_t end = tree.find('\n', start);
    append_rewritten_line(out, tree.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                          ref_of);
    // The last line has no newline after it, so the loop ends before one is added; an empty tree
    // gives an empty result.
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string rewrite_snapshot_tree(std::string_view tree,
                                  const std::unordered_map<uint64_t, std::string>& refs_by_ordinal) {
  return rewrite_tree_lines(tree, [&](uint64_t ordinal) -> const std::string* {
    auto it = refs_by_ordinal.find(ordinal);
    return it == refs_by_ordinal.end() ? nullptr : &it->second;
  });
}

NumberedSnapshot number_snapshot_entries(Json& snapshot, uint64_t& next_ref_number) {
  NumberedSnapshot out;
  // The entry of each ordinal, the first one that has it: ordinals up to the
  // number of entries (all of the script's) in a table, others in a map.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> entry_of_ordinal;
  std::unordered_map<uint64_t, size_t> entry_of_other_ordinal;
  // Indexing creates a null "entries" if the object has none; the erase further down removes it
  // again.
  Json* entries = snapshot.is_object() ? &snapshot["entries"] : nullptr;
  if (entries && entries->is_array()) {
    out.refs.reserve(entries->size());
    // One slot more than there are entries, so ordinals 1 to n index the table directly and slot 0
    // takes entries without a usable ordinal.
    entry_of_ordinal.assign(entries->size() + 1, kNone);
    for (Json& entry : *entries) {
      // The position this entry is about to take in `out.refs`; the lookup tables hold positions,
      // not pointers.
      const size_t index = out.refs.size();
      const uint64_t ordinal = ordinal_of(entry);
      if (ordinal < entry_of_ordinal.size()) {
        // On a duplicate ordinal the first entry keeps the slot, and emplace on the map below
        // behaves the same way. The later entry still gets a reference, but the tree does not lead
        // to it.
        if (entry_of_ordinal[ordinal] == kNone) entry_of_ordinal[ordinal] = index;
      } else {
        entry_of_other_ordinal.emplace(ordinal, index);
      }
      // The counter belongs to the caller and carries on from one call to the next: starting at 7,
      // three entries become "@e7", "@e8" and "@e9", and 10 is left for the next call.
      std::string ref = "@e" + std::to_string(next_ref_number++);
      Json described;
      if (is_script_entry(entry)) {
        // The script's own shape: the entry less its ordinal is the description.
        entry.erase("ordinal");
        described = std::move(entry);
      } else {
        // For other shapes just these three members are taken, with null for a missing one, and
        // extra members are dropped.
        described = Json::object();
        described["name"] = take_member(entry, "name");
        described["role"] = take_member(entry, "role");
        described["selector"] = take_member(entry, "selector");
      }
      out.refs.emplace_back(std::move(ref), std::move(described));
    }
  }
  // The entries have been moved from, so their remains must not reach the answer. The pointer
  // `entries` is dangling after this and must not be used.
  if (entries) snapshot.erase("entries");
  const Json* tree = json_member(snapshot, "tree");
  if (tree && tree->is_string()) {
    // Runs after the loop because the lambda returns pointers into `out.refs`, which must no
    // longer grow. With the counter starting at 7, a line ending in " @e2" now ends in " @e8" if
    // the second entry has ordinal 2.
    out.tree = rewrite_tree_lines(tree->get_ref<const std::string&>(), [&](uint64_t ordinal) -> const std::string* {
      size_t index = kNone;
      if (ordinal < entry_of_ordinal.size()) {
        index = entry_of_ordinal[ordinal];
      } else if (auto it = entry_of_other_ordinal.find(ordinal); it != entry_of_other_ordinal.end()) {
        index = it->second;
      }
      return index == kNone ? nullptr : &out.refs[index].first;
    });
  }
  return out;
}

std::vector<size_t> refs_in_key_order(const NumberedSnapshot& numbered) {
  const size_t n = numbered.refs.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // "@e" and at most 20 digits, the references number_snapshot_entries
  // makes: their digits padded with zeros to 20 places order them, the
  // shorter first on a tie ("@e1" before "@e10"), with no text compared.
  struct Key {
    // Twenty decimal places can exceed 64 bits. "@e9" becomes 9 followed by 19 zeros and "@e10"
    // becomes 1 followed by 19 zeros, so "@e10" sorts first, as it does in text.
    unsigned __int128 padded;
    size_t digits;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& ref = numbered.refs[i].first;
    // The min keeps the subtraction from wrapping for a reference shorter than two characters.
    const size_t digits = ref.size() - std::min<size_t>(ref.size(), 2);
    if (!ref.starts_with("@e") || digits == 0 || digits > 20 ||
        ref.find_first_not_of("0123456789", 2) != std::string::npos) {
      // One reference of another form leaves `keys` short, and that makes the whole list fall back
      // to comparing text; the two orderings are never mixed.
      break;
    }
    unsigned __int128 padded = 0;
    for (size_t at = 2; at < ref.size(); ++at) padded = padded * 10 + static_cast<unsigned>(ref[at] - '0');
    for (size_t place = digits; place < 20; ++place) padded *= 10;
    keys.push_back(Key{padded, digits, i});
  }
  if (keys.size() < n) {
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return numbered.refs[a].first < numbered.refs[b].first; });
    return order;
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // "@e1" and "@e10" pad to the same number, and a text that is a prefix of another sorts before
    // it, so the digit count decides.
    return a.padded != b.padded ? a.padded < b.padded : a.digits < b.digits;
  });
  for (size_t i = 0; i < n; ++i) order[i] = keys[i].index;
  return order;
}

Json snapshot_answer_value(Json rest, NumberedSnapshot numbered, const SnapshotPageFacts& page) {
  Json refs = Json::object();
  // `numbered` is the function's own copy, so its references and descriptions can be moved out.
  for (auto& [ref, described] : numbered.refs) refs.emplace(std::move(ref), std::move(described));
  // Assignment replaces members of the same name in `rest`, among them the script's original tree
  // with its ordinals. snapshot_answer_text has to give its own members the same precedence.
  rest["tree"] = std::move(numbered.tree);
  rest["refs"] = std::move(refs);
  rest["browser_id"] = page.browser_id;
  rest["generation"] = page.generation;
  return rest;
}

std::string snapshot_answer_text(const Json& rest, const NumberedSnapshot& numbered, std::span<const size_t> key_order,
                                 const SnapshotPageFacts& page) {
  std::string out;
  out.reserve(numbered.tree.size() + numbered.tree.size() / 8 + numbered.refs.size() * 96 + 1024);
  // The answer's own members, ascending; a member of `rest` of the same name
  // gives way to them.
  constexpr std::string_view kOwn[] = {"browser_id", "generation", "refs", "tree"};
  // `which` is an index into kOwn, so the cases must follow the order of that array.
  auto write_own = [&](size_t which) {
    switch (which) {
      case 0:
        append_text(out, page.browser_id);
        return;
      case 1: {
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, page.generation);
        out.append(digits, written.ptr);
        return;
      }
      case 2: {
        out += '{';
        bool first = true;
        // The caller's order must list each index of `numbered.refs` once, in ascending key order;
        // it is followed here without a check.
        for (size_t i : key_order) {
          if (!first) out += ',';
          first = false;
          append_text(out, numbered.refs[i].first);
          out += ':';
          append_description(out, numbered.refs[i].second);
        }
        out += '}';
        return;
      }
      default:
        append_text(out, numbered.tree);
    }
  };
  // If `rest` is not an object, the answer consists of the four own members alone.
  static const Json::object_t kNoMembers;
  const Json::object_t& members = rest.is_object() ? *rest.get_ptr<const Json::object_t*>() : kNoMembers;
  out += '{';
  bool first = true;
  auto name = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    append_text(out, key);
    out += ':';
  };
  auto member = members.begin();
  size_t own = 0;
  // Merges two ascending lists. If `rest` holds title, tree and url, the output runs browser_id,
  // generation, refs, title, tree, url, with the tree taken from `numbered`.
  while (own < std::size(kOwn) || member != members.end()) {
    if (member != members.end() && (own == std::size(kOwn) || member->first < kOwn[own])) {
      name(member->first);
      append_json_to(member->second, out);
      ++member;
      continue;
    }
    // Steps over the member of `rest` that has this name; otherwise the key would be written
    // twice.
    if (member != members.end() && member->first == kOwn[own]) ++member;
    name(kOwn[own]);
    write_own(own);
    ++own;
  }
  out += '}';
  return out;
}

}  // namespace qm::browser

namespace qm::browser {

namespace {

using Span = SnapshotReply::Span;

// From this size on, the reply's text and the answer are each placed in a buffer from
// take_frame_buffer instead of a fresh string.
constexpr size_t kLargeAnswer = 256 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `at`, or -1.
long hex4(std::string_view s, size_t at) {
  // Too few characters left gives the same -1 as a bad digit, so callers need a single test.
  if (at + 4 > s.size()) return -1;
  long v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int digit = hex_value(s[i]);
    if (digit < 0) return -1;
    v = v * 16 + digit;
  }
  return v;
}

// Writes one to four bytes and moves `out` past them; the caller provides the room and joins
// surrogate pairs first. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void put_utf8(char*& out, uint32_t code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The first quote, backslash or control character of `s` from `at` on, or
// its size; a block at a time, since the script's strings are mostly plain.
size_t special_at(std::string_view s, size_t at) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; at + 16 <= s.size(); at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    // The unsigned maximum with 0x1F equals 0x1F just for bytes up to 0x1F. Bytes above ASCII are
    // therefore not flagged, unlike in unescape_string, which has to notice them.
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(block, control), control);
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)), low);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    // The lowest set bit belongs to the earliest byte of the block.
    if (mask != 0) return at + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  // Handles the last bytes that do not fill a block, or the whole text when SSE2 is not available.
  for (; at < s.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return at;
}

// The JSON string starting after the quote at `at` of `s`, unescaped into
// `out`; `at` ends past its closing quote. False on a malformed string, a
// lone surrogate or a raw control character. `raw_high` tells whether
// bytes above ASCII came through as they were (to be checked as UTF-8).
bool unescape_string(std::string_view s, size_t& at, std::string& out, bool& raw_high) {
  // Never longer than the escaped text; room for a block written whole.
  out.resize(s.size() - at + 16);
  char* w = out.data();
  const char* const begin = w;
  // Reading uses a copy of the position, so `at` keeps its value on failure. `out` may then hold
  // partial data at its enlarged size.
  size_t i = at;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
#endif
  for (;;) {
#if defined(__SSE2__)
    // Plain bytes a block at a time: the block is copied whole and the
    // output advances to its first special byte (the signed compare counts
    // bytes above ASCII as special too).
    while (i + 16 <= s.size()) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                           _mm_cmplt_epi8(block, space));
      // Storing 16 bytes is within bounds because the output never runs ahead of the input and has
      // 16 spare bytes. Whatever lies past the first special byte is overwritten later or cut off
      // by the final resize.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), block);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask == 0) {
        i += 16;
        w += 16;
        continue;
      }
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
      i += plain;
      w += plain;
      break;
    }
#endif
    // The input ran out before a closing quote.
    if (i >= s.size()) return false;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != '"' && c != '\\') {
      if (c < 0x20) return false;
      // Bytes above ASCII end a block early and come through here one at a time, which is how they
      // get recorded.
      raw_high |= c >= 0x80;
      *w++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '"') break;
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': *w++ = '"'; break;
      case '\\': *w++ = '\\'; break;
      case '/': *w++ = '/'; break;
      case 'b': *w++ = '\b'; break;
      case 'f': *w++ = '\f'; break;
      case 'n': *w++ = '\n'; break;
      case 'r': *w++ = '\r'; break;
      case 't': *w++ = '\t'; break;
      case 'u': {
        long code = hex4(s, i);
        if (code < 0) return false;
        i += 4;
        // A low surrogate may only appear as the second half of a pair, which the next branch
        // consumes whole.
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
          const long low = hex4(s, i + 2);
          // This also catches the -1 that hex4 returns for bad digits.
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i += 6;
          // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(w, static_cast<uint32_t>(code));
        break;
      }
      default:
        return false;
    }
  }
  out.resize(static_cast<size_t>(w - begin));
  at = i + 1;
  return true;
}

// Reads the script's text: the fixed members and strings whose escapes
// are all ones dump_json writes the same way.
class ScriptTextReader {
 public:
  explicit ScriptTextReader(std::string_view text) : s_(text) {}

  // Moves on only when the whole word matches, so a failed try costs nothing; the entry loop uses
  // this to test for a comma.
  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool peek(char c) const { return at_ < s_.size() && s_[at_] == c; }
  bool at_end() const { return at_ == s_.size(); }

  // A string (its opening quote already read) and its closing quote.
  std::optional<Span> string() {
    const size_t start = at_;
    // Jumps from one special character to the next; the plain text between them stays in place and
    // is covered by the span.
    while ((at_ = special_at(s_, at_)) < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        Span span{start, at_ - start};
        ++at_;
        return span;
      }
      if (c < 0x20) return std::nullopt;
      if (at_ + 1 >= s_.size()) return std::nullopt;
      switch (s_[at_ + 1]) {
        // The span is later copied into an answer as it is, so an escape the JSON writer would
        // spell differently, such as "\/", must be refused.
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          at_ += 2;
          break;
        case 'u': {
          // Only a control character without a short form, in lower case.
          if (s_.substr(at_ + 2, 2) != "00" || at_ + 6 > s_.size()) return std::nullopt;
          const int high = hex_value(s_[at_ + 4]);
          const int low = hex_value(s_[at_ + 5]);
          if (high < 0 || high > 1 || low < 0 || (s_[at_ + 5] >= 'A' && s_[at_ + 5] <= 'F')) return std::nullopt;
          const int code = high * 16 + low;
          if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return std::nullopt;
          at_ += 6;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // `"name":"<string>` as a member of the script's shape.
  std::optional<Span> member(std::string_view head) {
    // `head` includes the value's opening quote, so string() starts on the first character inside
    // it.
    if (!literal(head)) return std::nullopt;
    return string();
  }

 private:
  std::string_view s_;
  // Spans are offsets taken from this position rather than pointers, so they remain valid when the
  // reply that owns the text is moved.
  size_t at_ = 0;
};

// The text a span of the script's JSON text stands for.
std::string unescaped(std::string_view escaped) {
  // Expects text that ScriptTextReader::string has accepted: each backslash then has its complete
  // escape after it, and no bounds are checked here.
  if (escaped.find('\\') == std::string_view::npos) return std::string(escaped);
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') {
      out += escaped[i];
      continue;
    }
    const char e = escaped[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        // The code is below 0x20, so it fits one byte. `i` stands on the 'u'; adding 4 puts it on
        // the last hex digit, and the loop's own step leaves that.
        out += static_cast<char>(hex4(escaped, i + 1));
        i += 4;
        break;
      default: out += e;
    }
  }
  return out;
}

}  // namespace

std::optional<SnapshotReply> read_snapshot_reply(std::string_view message) {
  // {"id":<n>,"result":{"result":{"type":"string","value":"<text>"}}[,"sessionId":"<id>"]}
  constexpr std::string_view kId = "{\"id\":";
  constexpr std::string_view kValue = ",\"result\":{\"result\":{\"type\":\"string\",\"value\":\"";
  if (!message.starts_with(kId)) return std::nullopt;
  size_t at = kId.size();
  const size_t digits = at;
  while (at < message.size() && is_digit(message[at])) ++at;
  // The id needs at least one digit and no leading zero: 0 and 10 pass, 07 does not.
  if (at == digits || (message[digits] == '0' && at > digits + 1) || message.substr(at, kValue.size()) != kValue) {
    return std::nullopt;
  }
  at += kValue.size();
  SnapshotReply reply;
  // A large text goes into a kept frame buffer (see SnapshotReply).
  if (message.size() >= kLargeAnswer) reply.text = take_frame_buffer(std::max(message.size() + 16, kPooledFrameBufferMinimum));
  bool raw_high = false;
  if (!unescape_string(message, at, reply.text, raw_high)) return std::nullopt;
  std::string_view tail = message.substr(at);
  if (tail != "}}}") {
    constexpr std::string_view kSession = "}},\"sessionId\":\"";
    if (!tail.starts_with(kSession) || !tail.ends_with("\"}")) return std::nullopt;
    const std::string_view session = tail.substr(kSession.size(), tail.size() - kSession.size() - 2);
    for (char c : session) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) {
        return std::nullopt;
      }
    }
  }
  if (raw_high && !is_valid_utf8(reply.text)) return std::nullopt;

  // The reader looks into `reply.text`, which must not change from here on.
  ScriptTextReader r(reply.text);
  auto title = r.member("{\"title\":\"");
  // Each member is read only if the one before it succeeded, so the single test of `tree` below
  // covers all three.
  auto url = title ? r.member(",\"url\":\"") : std::nullopt;
  auto tree = url ? r.member(",\"tree\":\"") : std::nullopt;
  if (!tree || !r.literal(",\"entries\":[")) return std::nullopt;
  reply.title = *title;
  reply.url = *url;
  reply.tree = *tree;
  if (!r.peek(']')) {
    for (;;) {
      SnapshotReply::Entry entry;
      auto role = r.member("{\"role\":\"");
      auto name = role ? r.member(",\"name\":\"") : std::nullopt;
      auto selector = name ? r.member(",\"selector\":\"") : std::nullopt;
      if (!selector || !r.literal(",\"ordinal\":")) return std::nullopt;
      char expected[24];
      // The ordinal must equal the entry's place counting from 1. snapshot_reply_answer_text
      // relies on this to find the entry of ordinal k at index k - 1 without a table.
      const auto written = std::to_chars(expected, expected + sizeof expected, reply.entries.size() + 1);
      if (!r.literal(std::string_view(expected, static_cast<size_t>(written.ptr - expected))) || !r.literal("}")) {
        return std::nullopt;
      }
      reply.entries.push_back(SnapshotReply::Entry{*role, *name, *selector});
      // Without a comma the list is over; after one, another complete entry must follow, so a
      // trailing comma is refused.
      if (!r.literal(",")) break;
    }
  }
  if (!r.literal("]}") || !r.at_end()) return std::nullopt;
  return reply;
}

std::string snapshot_reply_answer_text(const SnapshotReply& reply, uint64_t& next_ref_number,
                                       const SnapshotPageFacts& page, NumberedSnapshot& numbered,
                                       std::vector<size_t>& key_order) {
  numbered.refs.clear();
  numbered.refs.reserve(reply.entries.size());
  for (const SnapshotReply::Entry& entry : reply.entries) {
    Json described = Json::object();
    Json::object_t& members = *described.get_ptr<Json::object_t*>();
    // The hint at the end fits because name, role and selector are added in ascending key order.
    members.emplace_hint(members.end(), "name", unescaped(reply.view(entry.name)));
    members.emplace_hint(members.end(), "role", unescaped(reply.view(entry.role)));
    members.emplace_hint(members.end(), "selector", unescaped(reply.view(entry.selector)));
    numbered.refs.emplace_back("@e" + std::to_string(next_ref_number++), std::move(described));
  }
  key_order = refs_in_key_order(numbered);

  const std::string_view tree = reply.view(reply.tree);
  // A large answer is written into a kept frame buffer, which goes back to
  // the kept ones once sent.
  const size_t room = reply.text.size() + reply.text.size() / 4 + 1024;
  // `room` is an estimate with a quarter to spare for the references and fixed keys; the string
  // can still grow past it.
  std::string out = room >= kLargeAnswer ? take_frame_buffer(std::max(room, kPooledFrameBufferMinimum)) : std::string();
  out.reserve(room);
  // From here the members are written in fixed ascending order: browser_id, generation, refs,
  // title, tree, url. This is the order the merge in snapshot_answer_text arrives at.
  out += "{\"browser_id\":";
  append_text(out, page.browser_id);
  out += ",\"generation\":";
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, page.generation);
  out.append(digits, written.ptr);
  out += ",\"refs\":{";
  bool first = true;
  for (size_t i : key_order) {
    if (!first) out += ',';
    first = false;
    const SnapshotReply::Entry& entry = reply.entries[i];
    out += '"';
    // A reference is "@e" and digits, so it needs no escaping; the texts around it are copied in
    // the escaped form the reader accepted.
    out += numbered.refs[i].first;
    out += "\":{\"name\":\"";
    out += reply.view(entry.name);
    out += "\",\"role\":\"";
    out += reply.view(entry.role);
    out += "\",\"selector\":\"";
    out += reply.view(entry.selector);
    out += "\"}";
  }
  out += "},\"title\":\"";
  out += reply.view(reply.title);
  out += "\",\"tree\":\"";
  // Lines end at an escaped newline; the line-final token is plain text, so
  // it reads the same escaped.
  auto ref_of = [&](uint64_t ordinal) -> const std::string* {
    // Ordinal 0 or one beyond the last entry has no reference, so its line stays as it is.
    return ordinal >= 1 && ordinal <= numbered.refs.size() ? &numbered.refs[ordinal - 1].first : nullptr;
  };
  size_t start = 0;
  for (size_t i = 0;;) {
    i = tree.find('\\', i);
    if (i == std::string_view::npos) {
      append_rewritten_line(out, tree.substr(start), ref_of);
      break;
    }
    // Reading the next character is within bounds because the reader accepted only complete
    // escapes.
    if (tree[i + 1] == 'n') {
      append_rewritten_line(out, tree.substr(start, i - start), ref_of);
      out += "\\n";
      i += 2;
      start = i;
    } else {
      i += tree[i + 1] == 'u' ? 6 : 2;
    }
  }
  out += "\",\"url\":\"";
  out += reply.view(reply.url);
  out += "\"}";
  return out;
}

}  // namespace qm::browser
