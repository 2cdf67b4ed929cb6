// The cheap look at a DevTools message: which of the six download methods it
// names, read from its first byte up to its first top-level "method" member,
// without building a tree and without allocating. Only the class is decided
// here; the outgoing command filter and the incoming-message path act on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmoret::chromium::internal {

enum DevToolsMethodKind : int32_t {
  kMalformed = 0,
  kOther = 1,
  kDownloadWillBegin = 2,
  kDownloadProgress = 3,
  kPageSetDownloadBehavior = 4,
  kBrowserSetDownloadBehavior = 5,
  kBrowserCancelDownload = 6,
};

struct DevToolsMethodScanResult {
  DevToolsMethodKind kind = kMalformed;
  size_t position = 0;
  // A top-level "method" member was reached and its value read.
  bool method_found = false;
};

// One scan of one message; bytes at or beyond `input_size` are never read.
class DevToolsMethodScanner {
 public:
  DevToolsMethodScanner(const uint8_t* input, size_t input_size) : input(input), input_size(input_size) {}
  DevToolsMethodScanner(const void* input, size_t input_size)
      : input(static_cast<const uint8_t*>(input)), input_size(input_size) {}

  // Runs once on a freshly made scanner.
  DevToolsMethodScanResult Scan();

  // Each starts at `position` and on success leaves it just after what it
  // consumed. A null buffer with capacity 0 only validates; characters above
  // 0x7F or past the capacity are counted but not stored, and set overflow.
  bool ParseString(char* buffer, size_t capacity, size_t* count, bool* overflow);
  bool ParseValue(size_t depth);
  bool ParseObject(size_t depth);
  bool ParseArray(size_t depth);
  bool ParseLiteral(const char* text);
  bool ParseNumber();

  static DevToolsMethodKind ClassifyMethod(const char* name, size_t length, bool overflow);
  // The length equals that of the NUL-terminated text and the bytes agree.
  static bool Equals(const char* bytes, size_t length, const char* text);

  static constexpr size_t kMaxDepth = 64;
  static constexpr size_t kNameCapacity = 16;
  static constexpr size_t kMethodCapacity = 64;

  const uint8_t* input;
  size_t input_size;
  size_t position = 0;

 private:
  bool AtEnd() const { return position >= input_size; }
  void SkipWhitespace();
  // ParseString's body, inlined where the scan reads names and the method.
  bool ReadString(char* buffer, size_t capacity, size_t* count, bool* overflow);
  // Whitespace, then a ',' followed by more input, or `close`; 1 for ',', 2
  // for `close`, 0 for anything else.
  int SeparatorOrClose(char close);
};

// How many members named "method" (after unescaping) the top level of the
// bytes holds, counting to at most 2, reading to the end of the input and
// at any nesting depth. Lenient on purpose: it never misses a name that a
// stricter reader would see at the top level.
int CountTopLevelMethodMembers(const void* input, size_t input_size);

}  // namespace quillmoret::chromium::internal

namespace qm::chromium_bridge {

// Messages of 1 to 4096 bytes that scan as Page.downloadWillBegin or
// Page.downloadProgress.
bool ShouldInspectIncomingDevToolsMessage(const void* message, size_t size);

}  // namespace qm::chromium_bridge
