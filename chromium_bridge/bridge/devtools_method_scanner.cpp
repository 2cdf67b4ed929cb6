/*
 * Walks JSON bytes in place to learn which download command or event a DevTools message names.
 * Scan goes through the top-level object member by member: ReadString takes each key, ParseValue
 * and the parsers it recurses into check and skip the values, and the first "method" string goes
 * to ClassifyMethod and ends the scan. The parsers share the cursor position, so each call must
 * start where the last one stopped, and a failed parse makes the result kMalformed.
 * CountTopLevelMethodMembers is a separate, more forgiving walk with its own cursor that goes on
 * past the first match, borrowing the escape decoding and Equals.
 */
#include "chromium_bridge/bridge/devtools_method_scanner.h"

namespace quillmoret::chromium::internal {
namespace {

constexpr uint8_t kQuote = 0x22;
constexpr uint8_t kBackslash = 0x5C;

// The four whitespace bytes JSON allows; isspace would also accept 0x0B and 0x0C.
bool IsJsonWhitespace(uint8_t c) { return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape after the backslash at input[*at - 1]: the character it stands
// for, or -1. *at moves past the escape.
int32_t DecodeEscape(const uint8_t* input, size_t size, size_t* at) {
  if (*at >= size) return -1;
  const uint8_t c = input[(*at)++];
  switch (c) {
    case '"': return '"';
    case '/': return '/';
    case '\\': return '\\';
    case 'b': return 0x08;
    case 'f': return 0x0C;
    case 'n': return 0x0A;
    case 'r': return 0x0D;
    case 't': return 0x09;
    case 'u': {
      if (size - *at < 4) return -1;
      int32_t unit = 0;
      for (int i = 0; i < 4; ++i) {
        const int digit = HexValue(input[(*at)++]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
      }
      // Surrogate halves are not joined: a pair comes back as two units, each above 0x7F, and
      // counts as two characters.
      return unit;
    }
    default: return -1;
  }
}

}  // namespace

// Hot: run between every two tokens, so kept inline and on locals.
[[gnu::always_inline]] inline void DevToolsMethodScanner::SkipWhitespace() {
  size_t at = position;
  while (at < input_size && IsJsonWhitespace(input[at])) ++at;
  position = at;
}

int DevToolsMethodScanner::SeparatorOrClose(char close) {
  SkipWhitespace();
  if (AtEnd()) return 0;
  const uint8_t c = input[position];
  if (c == static_cast<uint8_t>(close)) {
    ++position;
    return 2;
  }
  if (c != ',') return 0;
  ++position;
  SkipWhitespace();
  // A comma with nothing after it fails here. In {"a":1,} the result is 1, and the caller then
  // fails because '}' cannot start a key.
  return AtEnd() ? 0 : 1;
}

[[gnu::always_inline]] inline bool DevToolsMethodScanner::ReadString(char* buffer, size_t capacity, size_t* count,
                                                                   bool* overflow) {
  if (AtEnd() || input[position] != kQuote) return false;
  // Locals, written back once: a store through the char buffer may alias
  // any member, which would reload them for every byte.
  const uint8_t* const bytes = input;
  const size_t size = input_size;
  // With no buffer the limit is 0, so nothing is stored and any non-empty string counts as
  // overflowed; callers that only validate pass null for overflow too.
  const size_t limit = buffer ? capacity : 0;
  size_t at = position + 1;
  size_t characters = 0;
  bool overflowed = false;
  for (;;) {
    if (at >= size) {
      position = at;
      return false;
    }
    const uint8_t c = bytes[at++];
    int32_t value = c;
    // Tests the raw byte, not the decoded value, so an escaped quote does not end the string.
    if (c == kQuote) break;
    // JSON forbids unescaped control characters inside a string.
    if (c < 0x20) {
      position = at;
      return false;
    }
    if (c == kBackslash) {
      value = DecodeEscape(bytes, size, &at);
      if (value < 0) {
        position = at;
        return false;
      }
    }
    // Counts raw bytes, so a two-byte UTF-8 character adds 2. A skipped character leaves a gap in
    // the buffer and count may exceed capacity, so the buffer is meaningful up to count only while
    // overflow is false.
    if (value <= 0x7F && characters < limit) {
      buffer[characters] = static_cast<char>(value);
    } else {
      overflowed = true;
    }
    ++characters;
  }
  position = at;
  if (count) *count = characters;
  if (overflow) *overflow = overflowed;
  return true;
}

DevToolsMethodScanResult DevToolsMethodScanner::Scan() {
  DevToolsMethodScanResult result;
  // Captures by reference, so the reported position is where the cursor stands at the moment of
  // the call.
  const auto finish = [&](DevToolsMethodKind kind, bool found = false) {
    result.kind = kind;
    result.position = position;
    result.method_found = found;
    return result;
  };
  if (!input || input_size == 0) return finish(kMalformed);
  SkipWhitespace();
  if (AtEnd() || input[position] != '{') return finish(kMalformed);
  ++position;
  SkipWhitespace();
  if (AtEnd()) return finish(kMalformed);
  // An empty object is well formed but names no method. Bytes after the closing brace are not
  // looked at.
  if (input[position] == '}') {
    ++position;
    return finish(kOther);
  }
  for (;;) {
    char name[kNameCapacity] = {};
    size_t name_count = 0;
    bool name_overflow = false;
    if (!ReadString(name, kNameCapacity, &name_count, &name_overflow)) return finish(kMalformed);
    // The overflow test comes first because name_count may then be larger than the buffer Equals
    // would read.
    const bool is_method = !name_overflow && Equals(name, name_count, "method");
    SkipWhitespace();
    if (AtEnd() || input[position] != ':') return finish(kMalformed);
    ++position;
    SkipWhitespace();
    if (is_method) {
      if (!AtEnd() && input[position] == kQuote) {
        char method[kMethodCapacity] = {};
        size_t count = 0;
        bool overflow = false;
        if (!ReadString(method, kMethodCapacity, &count, &overflow)) return finish(kMalformed);
        // Returns before the rest of the object is read: {"method":"Page.downloadProgress",
        // followed by garbage or a cut-off still gets its class.
        return finish(ClassifyMethod(method, count, overflow), true);
      }
      // A "method" that is not a string, such as {"method":5}, still ends the search, provided its
      // value parses.
      if (!ParseValue(1)) return finish(kMalformed);
      return finish(kOther, true);
    }
    if (!ParseValue(1)) return finish(kMalformed);
    switch (SeparatorOrClose('}')) {
      case 1: continue;
      case 2: return finish(kOther);
      default: return finish(kMalformed);
    }
  }
}

bool DevToolsMethodScanner::ParseString(char* buffer, size_t capacity, size_t* count, bool* overflow) {
  return ReadString(buffer, capacity, count, overflow);
}

bool DevToolsMethodScanner::ParseValue(size_t depth) {
  // Bounds the recursion. A top-level member's value is at depth 1, so 64 nested arrays pass if
  // the innermost is empty, while a number inside it would be at depth 65 and fails.
  if (depth > kMaxDepth || AtEnd()) return false;
  switch (input[position]) {
    case kQuote: return ParseString(nullptr, 0, nullptr, nullptr);
    case '[': return ParseArray(depth);
    case '{': return ParseObject(depth);
    case 'f': return ParseLiteral("false");
    case 'n': return ParseLiteral("null");
    case 't': return ParseLiteral("true");
    default: return ParseNumber();
  }
}

bool DevToolsMethodScanner::ParseObject(size_t depth) {
  if (AtEnd() || input[position] != '{') return false;
  ++position;
  SkipWhitespace();
  if (AtEnd()) return false;
  if (input[position] == '}') {
    ++position;
    return true;
  }
  for (;;) {
    if (!ParseString(nullptr, 0, nullptr, nullptr)) return false;
    SkipWhitespace();
    if (AtEnd() || input[position] != ':') return false;
    ++position;
    SkipWhitespace();
    if (!ParseValue(depth + 1)) return false;
    switch (SeparatorOrClose('}')) {
      case 1: continue;
      case 2: return true;
      default: return false;
    }
  }
}

bool DevToolsMethodScanner::ParseArray(size_t depth) {
  if (AtEnd() || input[position] != '[') return false;
  ++position;
  SkipWhitespace();
  if (AtEnd()) return false;
  if (input[position] == ']') {
    ++position;
    return true;
  }
  for (;;) {
    if (!ParseValue(depth + 1)) return false;
    switch (SeparatorOrClose(']')) {
      case 1: continue;
      case 2: return true;
      default: return false;
    }
  }
}

bool DevToolsMethodScanner::ParseLiteral(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  // Compares lengths before touching the bytes; position never passes input_size here, so the
  // difference cannot wrap. For "truex" the match succeeds and the caller's separator check
  // rejects the x.
  if (input_size - position < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (input[position + i] != static_cast<uint8_t>(text[i])) return false;
  }
  position += length;
  return true;
}

// Checks the JSON number grammar without computing a value. It stops at the first byte that cannot
// continue the number, so "12x" succeeds here and fails at the following separator check.
bool DevToolsMethodScanner::ParseNumber() {
  if (!AtEnd() && input[position] == '-') ++position;
  if (AtEnd()) return false;
  if (input[position] == '0') {
    ++position;
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (!AtEnd() && IsDigit(input[position])) return false;
  } else if (input[position] >= '1' && input[position] <= '9') {
    while (!AtEnd() && IsDigit(input[position])) ++position;
  } else {
    return false;
  }
  if (!AtEnd() && input[position] == '.') {
    ++position;
    if (AtEnd() || !IsDigit(input[position])) return false;
    while (!AtEnd() && IsDigit(input[position])) ++position;
  }
  if (!AtEnd() && (input[position] == 'e' || input[position] == 'E')) {
    ++position;
    if (!AtEnd() && (input[position] == '+' || input[position] == '-')) ++position;
    if (AtEnd() || !IsDigit(input[position])) return false;
    while (!AtEnd() && IsDigit(input[position])) ++position;
  }
  return true;
}

DevToolsMethodKind DevToolsMethodScanner::ClassifyMethod(const char* name, size_t length, bool overflow) {
  // An overflowed name is too long for the buffer or has a non-ASCII character, which none of the
  // names below has; its length must not be used to read the buffer.
  if (overflow) return kOther;
  // The five names are 21 to 27 bytes long; most methods are not.
  if (length < 21 || length > 27) return kOther;
  if (Equals(name, length, "Page.downloadWillBegin")) return kDownloadWillBegin;
  if (Equals(name, length, "Page.downloadProgress")) return kDownloadProgress;
  if (Equals(name, length, "Page.setDownloadBehavior")) return kPageSetDownloadBehavior;
  if (Equals(name, length, "Browser.setDownloadBehavior")) return kBrowserSetDownloadBehavior;
  if (Equals(name, length, "Browser.cancelDownload")) return kBrowserCancelDownload;
  return kOther;
}

bool DevToolsMethodScanner::Equals(const char* bytes, size_t length, const char* text) {
  size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    if (i >= length || bytes[i] != text[i]) return false;
  }
  // The text ran out first, so leftover bytes mean a longer name: "methods" against "method" stops
  // at i = 6 with length 7 and is unequal.
  return i == length;
}

int CountTopLevelMethodMembers(const void* data, size_t size) {
  const auto* input = static_cast<const uint8_t*>(data);
  if (!input) return 0;
  int found = 0;
  size_t depth = 0;
  size_t at = 0;
  while (at < size) {
    const uint8_t c = input[at++];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Brackets are counted, not matched by type; a stray closer at depth 0 is ignored, since the
      // unsigned depth would otherwise wrap.
      if (depth > 0) --depth;
    } else if (c == kQuote) {
      // A string: decoded as the scanner decodes names, up to its closing
      // quote (or the end of the input).
      char name[8] = {};
      size_t count = 0;
      bool overflow = false;
      bool closed = false;
      while (at < size) {
        const uint8_t b = input[at++];
        if (b == kQuote) {
          closed = true;
          break;
        }
        // Raw control characters pass as ordinary ones here, where ReadString would fail.
        int32_t value = b;
        if (b == kBackslash) {
          value = DecodeEscape(input, size, &at);
          if (value < 0) value = 0x100;  // not a name character; keep going
        }
        if (value <= 0x7F && count < sizeof name) {
          name[count] = static_cast<char>(value);
        } else {
          overflow = true;
        }
        ++count;
      }
      // Depth 1 is the inside of the outermost container: in
      // {"params":{"method":"a"},"method":"b"} the inner name is at depth 2 and the result is 1.
      if (!closed || depth != 1 || overflow || !DevToolsMethodScanner::Equals(name, count, "method")) continue;
      size_t next = at;
      while (next < size && IsJsonWhitespace(input[next])) ++next;
      // The colon tells a key from a value, so {"a":"method"} adds nothing. The test order
      // matters: found grows only once the colon is seen.
      if (next < size && input[next] == ':' && ++found >= 2) return found;
    }
  }
  return found;
}

}  // namespace quillmoret::chromium::internal

namespace qm::chromium_bridge {

bool ShouldInspectIncomingDevToolsMessage(const void* message, size_t size) {
  using quillmoret::chromium::internal::DevToolsMethodScanner;
  if (size == 0 || size > 4096) return false;
  // A null message with a non-zero size scans as kMalformed and so gives false.
  const auto kind = DevToolsMethodScanner(message, size).Scan().kind;
  return kind == quillmoret::chromium::internal::kDownloadWillBegin ||
         kind == quillmoret::chromium::internal::kDownloadProgress;
}

}  // namespace qm::chromium_bridge
