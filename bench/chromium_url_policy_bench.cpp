// The bridge's URL checks over 100,000 varied URLs: the top-level check
// (what may load in a browser) and the download check (what may be
// fetched as a download), each against its floor, a bare CefParseURL of the
// same URLs, in the same run (goal: at most 1.2 times the floor each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "chromium_bridge/bridge/navigation_policy.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "platform/cef/cef_parser.h"
#include "platform/double_control.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kURLs = 100000;
constexpr int kRounds = 7;

// Web and non-web schemes, upper and lower case, hosts with ports and user
// information, paths, queries and fragments, and some text that is no URL.
std::vector<CefString> varied_urls() {
  const char* schemes[] = {"http", "https", "HTTPS", "blob:https", "data", "file", "mailto", "javascript",
                           "ftp",  "slack", "about", "chrome",     "view-source:http"};
  const char* hosts[] = {"example.com", "a.b.example.org:8443", "user:pw@intranet.example.net", "127.0.0.1:3000",
                         "[::1]:8080", "xn--bcher-kva.example"};
  std::vector<CefString> urls;
  urls.reserve(kURLs);
  unsigned seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < kURLs; ++i) {
    const unsigned r = next();
    const std::string scheme = schemes[r % std::size(schemes)];
    std::string url;
    if (i % 97 == 0) {
      url = "about:blank";
    } else if (i % 89 == 0) {
      url = "not a url " + std::to_string(i);
    } else if (scheme == "data") {
      url = "data:text/plain;base64,SGVsbG8g" + std::to_string(r % 100000);
    } else if (scheme == "mailto") {
      url = "mailto:person" + std::to_string(r % 1000) + "@example.com?subject=Hi";
    } else if (scheme == "javascript") {
      url = "javascript:void(" + std::to_string(r % 100) + ")";
    } else if (scheme == "file") {
      url = "file:///Users/me/Documents/page" + std::to_string(r % 500) + ".html";
    } else {
      url = scheme + "://" + hosts[(r >> 8) % std::size(hosts)] + "/path/" + std::to_string(r % 10007) +
            "/item?id=" + std::to_string(i) + ((r >> 4) % 3 == 0 ? "#section" : "");
    }
    urls.emplace_back(url);
  }
  return urls;
}

template <typename F>
double seconds_for(const std::vector<CefString>& urls, F check, long* accepted) {
  const auto start = Clock::now();
  long count = 0;
  for (const CefString& url : urls) count += check(url) ? 1 : 0;
  *accepted = count;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  qm::platform::set_journal_paused(true);
  const std::vector<CefString> urls = varied_urls();
  const auto parse = [](const CefString& url) {
    CefURLParts parts;
    return CefParseURL(url, parts);
  };
  const auto top_level = [](const CefString& url) { return qm::chromium_bridge::IsAllowedTopLevelURL(url); };
  const auto download = [](const CefString& url) { return qm::chromium_bridge::IsAllowedDownloadURL(url); };
  double best_floor = 1e9, best_top = 1e9, best_download = 1e9;
  long parsed = 0, loadable = 0, downloadable = 0;
  for (int round = 0; round < kRounds; ++round) {  // interleaved, the best round of each
    best_floor = std::min(best_floor, seconds_for(urls, parse, &parsed));
    best_top = std::min(best_top, seconds_for(urls, top_level, &loadable));
    best_download = std::min(best_download, seconds_for(urls, download, &downloadable));
  }
  std::printf("urls:      %d (%ld parse, %ld may load, %ld may download)\n", kURLs, parsed, loadable, downloadable);
  std::printf("floor:     CefParseURL  %.2f ms\n", best_floor * 1e3);
  std::printf("top-level: %.2f ms, ratio %.2fx the floor (goal <= 1.2x)\n", best_top * 1e3, best_top / best_floor);
  std::printf("download:  %.2f ms, ratio %.2fx the floor (goal <= 1.2x)\n", best_download * 1e3,
              best_download / best_floor);
  return 0;
}
