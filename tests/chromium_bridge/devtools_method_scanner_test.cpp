// The DevTools method scanner: the class of a message from its first
// top-level "method" member, read allocation-free, and which incoming
// messages are worth a look.
#include "chromium_bridge/bridge/devtools_method_scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Counts the allocations of this thread while `g_counting` is set.
thread_local bool g_counting = false;
// Shared by all threads, hence atomic. Relaxed order is enough because the test counts and reads
// on one thread.
std::atomic<size_t> g_allocations{0};

}  // namespace

// Replaces the global operator new for the whole test binary. The default array form forwards here
// as well, so string and vector allocations are counted.
void* operator new(std::size_t size) {
  // The flag is per thread, so allocations made by other threads don't disturb the count.
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both the plain and the sized delete must hand it to free; the
// compiler may call either one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quillmoret::chromium::internal {
namespace {

DevToolsMethodScanResult scan(const std::string& text) { return DevToolsMethodScanner(text.data(), text.size()).Scan(); }

// nested_arrays(2) gives "[[]]": the empty innermost array counts as one level.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Text before the first method value is checked strictly, so "01" as a number ahead of it makes
// the message malformed. Text after that value isn't looked at: a command cut off inside its
// params is still classified, and a second method member changes nothing.
TEST(DevToolsMethodScanner, ClassifiesByTheFirstTopLevelMethod) {
  struct Case {
    std::string text;
    DevToolsMethodKind kind;
    // Separates two meanings of kOther: {"id":7} has no method and gives false, while
    // Page.navigate is a method of no special kind and gives true. Malformed text gives false.
    bool found;
  };
  // An overlong name is still a found method of kind kOther, not an error.
  const std::string long_name(65, 'a');
  // Keys and names match in their escaped spelling too, but letter case counts. Raw tabs and
  // newlines inside a string are malformed, while byte 0x7f passes, since JSON forbids only raw
  // characters below 0x20. A method value that isn't a string is skipped as a whole and gives
  // kOther, so it has to be well formed itself.
  const std::vector<Case> cases{
      {"", kMalformed, false},
      {" \t\r\n", kMalformed, false},
      {"{}", kOther, false},
      {" \n{ }\t", kOther, false},
      {"{\"id\":7}", kOther, false},
      {"[{\"method\":\"Browser.cancelDownload\"}]", kMalformed, false},
      {"{\"id\":1,\"method\":\"Browser.cancelDownload\",\"params\":{", kBrowserCancelDownload, true},
      {"  {\"id\":1 , \"method\" \t: \n\"Page.setDownloadBehavior\"}", kPageSetDownloadBehavior, true},
      {"{\"meth\\u006fd\":\"Page.setDownloadBehavior\"}", kPageSetDownloadBehavior, true},
      {"{\"method\":\"Page.set\\u0044ownloadBehavior\"}", kPageSetDownloadBehavior, true},
      {"{\"method\":\"Page.downloadWillBegin\",\"method\":\"Page.navigate\"}", kDownloadWillBegin, true},
      {"{\"method\":\"Page.downloadProgress\"}", kDownloadProgress, true},
      {"{\"method\":\"Browser.setDownloadBehavior\"}", kBrowserSetDownloadBehavior, true},
      {"{\"method\":\"Page.navigate\"}", kOther, true},
      {"{\"method\":\"page.setDownloadBehavior\"}", kOther, true},
      {"{\"method\":12}", kOther, true},
      {"{\"method\":{\"a\":[1,2]}}", kOther, true},
      {"{\"method\":}", kMalformed, false},
      {"{\"method\":\"" + long_name + "\"}", kOther, true},
      {"{\"method\":\"Page.download\\u00e9WillBegin\"}", kOther, true},
      {"{\"method\":\"Page.downloadWillBegin\xc3\xa9\"}", kOther, true},
      {"{\"method\":\"Page.downloadWillBegin", kMalformed, false},
      {"{\"a\":01,\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":-,\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":+1,\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":1.,\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":1e+,\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":-0.5e-3,\"method\":\"Browser.cancelDownload\"}", kBrowserCancelDownload, true},
      {"{\"a\":\"\\x\",\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":\"\t\",\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":\"\n\",\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":\"\\u12\",\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":\"\\u12g4\",\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":\"\x7f\",\"method\":\"Browser.cancelDownload\"}", kBrowserCancelDownload, true},
      {"{\"a\":1,}", kMalformed, false},
      {"{\"a\":[1,],\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":truex,\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"a\":nul", kMalformed, false},
      {"{\"a\":[true,false,null,{}],\"method\":\"Browser.cancelDownload\"}", kBrowserCancelDownload, true},
      {"{\"a\":1", kMalformed, false},
      {"{\"a\":1,", kMalformed, false},
      {"{\"a\" 1}", kMalformed, false},
      // A member value of 64 nested arrays with an empty innermost scans; 65 does not.
      {"{\"a\":" + nested_arrays(64) + ",\"method\":\"Browser.cancelDownload\"}", kBrowserCancelDownload, true},
      {"{\"a\":" + nested_arrays(65) + ",\"method\":\"Browser.cancelDownload\"}", kMalformed, false},
      {"{\"method\":" + nested_arrays(65) + "}", kMalformed, false},
  };
  for (const Case& c : cases) {
    const DevToolsMethodScanResult result = scan(c.text);
    EXPECT_EQ(result.kind, c.kind) << c.text.substr(0, 120);
    EXPECT_EQ(result.method_found, c.found) << c.text.substr(0, 120);
    // Holds for malformed input as well: the position never lies beyond the end.
    EXPECT_LE(result.position, c.text.size());
  }
  // A null pointer must be refused before any read, even though the size claims ten bytes.
  EXPECT_EQ(DevToolsMethodScanner(static_cast<const void*>(nullptr), 10).Scan().kind, kMalformed);
}

TEST(DevToolsMethodScanner, StopsAtTheMethodValueAndNeverReadsPastTheSize) {
  const std::string text = "{\"id\":1,\"method\":\"Page.downloadWillBegin\"}";
  const DevToolsMethodScanResult result = scan(text);
  EXPECT_EQ(result.position, text.size() - 1);  // the closing brace is never read
  // Every prefix of a command scans within its own bytes: a copy of the
  // prefix sits at the end of its own allocation for the sanitizers.
  const std::string command = "{\"id\":3,\"params\":{\"x\":[1,\"\\u0041\"]},\"method\":\"Browser.cancelDownload\"}";
  // Runs from the empty prefix up to and including the whole command.
  for (size_t n = 0; n <= command.size(); ++n) {
    std::vector<uint8_t> bytes(command.begin(), command.begin() + static_cast<std::ptrdiff_t>(n));
    const DevToolsMethodScanResult r = DevToolsMethodScanner(bytes.data(), bytes.size()).Scan();
    EXPECT_LE(r.position, n);
    // The name is complete once its closing quote is in the prefix, so just two lengths match: the
    // command without its last brace, and the whole command. A shorter prefix must not be taken
    // for the download command.
    EXPECT_EQ(r.kind == kBrowserCancelDownload, n >= command.size() - 1) << n;
  }
}

// The messages are built before counting starts, because the strings and the vector allocate. They
// cover a plain name, a download event, escaped spellings, and deep nesting with a 100-character
// name.
TEST(DevToolsMethodScanner, AllocatesNothing) {
  const std::vector<std::string> messages{
      "{\"id\":12,\"method\":\"Page.navigate\",\"params\":{\"url\":\"https://a.example/\"}}",
      "{\"method\":\"Page.downloadProgress\",\"params\":{\"guid\":\"0f\",\"state\":\"completed\"}}",
      "{\"meth\\u006fd\":\"Page.set\\u0044ownloadBehavior\"}",
      "{\"a\":" + nested_arrays(64) + ",\"method\":\"" + std::string(100, 'x') + "\"}",
  };
  g_allocations = 0;
  g_counting = true;
  // Adding up the answers puts the results to use. The exact sum doesn't matter, only that it is
  // above zero.
  int kinds = 0;
  for (const std::string& message : messages) {
    kinds += DevToolsMethodScanner(message.data(), message.size()).Scan().kind;
    kinds += qm::chromium_bridge::ShouldInspectIncomingDevToolsMessage(message.data(), message.size());
    kinds += CountTopLevelMethodMembers(message.data(), message.size());
  }
  // Counting ends before the assertions, which may allocate themselves.
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0u);
  EXPECT_GT(kinds, 0);
}

// Two event names qualify, and only up to 4096 bytes inclusive; 4097 is already too long.
// Page.setDownloadBehavior is a command, not an event, so it is passed over even when short.
TEST(DevToolsMethodScanner, IncomingInspectionTakesOnlyShortDownloadEvents) {
  const auto event = [](const std::string& method, size_t size) {
    std::string text = "{\"method\":\"" + method + "\",\"params\":{\"pad\":\"";
    // The 3 stands for the closing quote and two braces. For Page.downloadWillBegin at size 200
    // the text so far has 52 bytes, so 145 letters of padding follow. The size must be at least
    // the text so far plus 3, or the unsigned subtraction wraps.
    text += std::string(size - text.size() - 3, 'p') + "\"}}";
    EXPECT_EQ(text.size(), size);
    return text;
  };
  struct Case {
    std::string text;
    bool inspected;
  };
  const std::vector<Case> cases{
      {event("Page.downloadWillBegin", 4097), false},
      {event("Page.downloadProgress", 4096), true},
      {event("Page.downloadWillBegin", 200), true},
      {event("Page.setDownloadBehavior", 200), false},
      {event("Network.requestWillBeSent", 200), false},
      {"{\"id\":3,\"result\":{}}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::chromium_bridge::ShouldInspectIncomingDevToolsMessage(c.text.data(), c.text.size()), c.inspected)
        << c.text.size();
  }
  // The size decides, not the pointer: no bytes means nothing to inspect.
  EXPECT_FALSE(qm::chromium_bridge::ShouldInspectIncomingDevToolsMessage("{}", 0));
}

// Unlike Scan, the count doesn't stop at the first method, so it finds a repeated one. Only keys
// at the top level count: the same word as a value, inside params or between escaped quotes in a
// string doesn't. Two objects in a row are added together.
TEST(DevToolsMethodScanner, CountsTopLevelMethodMembersAnywhere) {
  struct Case {
    std::string text;
    int count;
  };
  // Pushes the second method more than 5000 bytes into the text, to show that the count has no
  // 4096-byte limit.
  const std::string padding(5000, ' ');
  const std::vector<Case> cases{
      {"{\"id\":1,\"method\":\"Page.navigate\"}", 1},
      {"{\"id\":1,\"params\":{\"method\":\"x\"},\"method\":\"Page.navigate\"}", 1},
      {"{\"method\":\"Page.navigate\",\"method\":\"Browser.setDownloadBehavior\"}", 2},
      {"{\"method\":\"Page.navigate\",\"p\":[\"method\"],\"meth\\u006fd\" :\"x\"}", 2},
      {"{\"method\":\"Page.navigate\",\"p\":\"" + padding + "\",\"method\":\"Browser.cancelDownload\"}", 2},
      {"{\"a\":\"method\",\"b\":\"\\\"method\\\"\"}", 0},
      {"{\"method\":\"a\"}{\"method\":\"b\"}", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(CountTopLevelMethodMembers(c.text.data(), c.text.size()), c.count) << c.text.substr(0, 80);
}

}  // namespace
}  // namespace quillmoret::chromium::internal
