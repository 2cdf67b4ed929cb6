// What viewers do on a page with its own input route and snapshots: a page
// record on Debian's Chromium with a viewer attached (viewers attach through
// their own endpoint; here the record is given one directly).
#include <signal.h>

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "browser_host/page_verbs.h"
#include "support/chromium_support.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

const std::string kPages = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser";

TEST(ViewerPageInput, AViewerSnapshotStoresNothingAndItsInputPassesThrough) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir folder("qvi");
  LoopbackHttpServer pages(kPages);
  auto chromium = launch_test_chromium(folder.path());
  ASSERT_NE(chromium, nullptr);
  auto session = attach_page(*chromium);
  ASSERT_TRUE(session.has_value());
  browser::BrowserPage page;
  page.browser_id = "b-1";
  page.browser = chromium;
  page.cdp_session_id = *session;
  {
    std::lock_guard<std::mutex> lock(page.page_lock);
    page.viewers["v-1"] = std::chrono::steady_clock::now();
  }
  auto call = [&](const std::string& method, Json params) -> Json {
    auto outcome = browser::handle_browser_page_request(page, method, params);
    if (auto* failed = std::get_if<std::string>(&outcome)) return Json{{"failure", *failed}};
    return std::get<Json>(outcome);
  };
  const Json viewer{{"viewer_id", "v-1"}};
  auto as_viewer = [&](Json params) {
    params["viewer_id"] = "v-1";
    return params;
  };
  ASSERT_EQ(call("browser.navigate", {{"url", pages.url("/input.html")}})["ok"], true);
  ASSERT_TRUE(eventually(
      [&] { return call("browser.eval", {{"script", "document.readyState"}})["result"] == "complete"; }, 30s));

  // The agent's references survive a viewer's snapshot, which hands out
  // numbers of its own and keeps none of them.
  const Json agents = call("browser.snapshot", Json::object());
  ASSERT_EQ(agents["refs"].size(), 1u) << agents.dump();
  const Json seen = call("browser.snapshot", viewer);
  EXPECT_EQ(seen["refs"], (Json{{"@e2", {{"name", "Press me"}, {"role", "button"}, {"selector", "#button"}}}}));
  EXPECT_EQ(seen["tree"], "  button 'Press me' @e2");
  EXPECT_EQ(call("browser.focus", as_viewer({{"selector", "@e2"}}))["failure"], "Stale element reference; take a new snapshot");
  EXPECT_EQ(call("browser.focus", {{"selector", "@e1"}}), (Json{{"ok", true}}));
  EXPECT_EQ(call("browser.focus", {{"selector", "#keys"}}), (Json{{"ok", true}}));

  // The same snapshots answered as their text: the viewer's still keeps
  // nothing, the agent's replaces the agent's references.
  auto snapshot_text = [&](const Json& params) -> Json {
    auto outcome = browser::answer_page_text_request(page, "browser.snapshot", params);
    if (!outcome) return Json{{"failure", "not answered as text"}};
    if (auto* failed = std::get_if<std::string>(&*outcome)) return Json{{"failure", *failed}};
    return parse_json_strict(std::get<browser::BrowserResultText>(*outcome).text).value_or(Json());
  };
  const Json seen_as_text = snapshot_text(viewer);
  EXPECT_EQ(seen_as_text["refs"], (Json{{"@e3", {{"name", "Press me"}, {"role", "button"}, {"selector", "#button"}}}}));
  EXPECT_EQ(seen_as_text["tree"], "  button 'Press me' @e3");
  EXPECT_EQ(seen_as_text["browser_id"], "b-1");
  EXPECT_EQ(call("browser.focus", as_viewer({{"selector", "@e3"}}))["failure"], "Stale element reference; take a new snapshot");
  EXPECT_EQ(snapshot_text(Json::object())["refs"].size(), 1u);
  EXPECT_EQ(call("browser.focus", {{"selector", "@e1"}})["failure"], "Stale element reference; take a new snapshot");
  EXPECT_EQ(call("browser.focus", {{"selector", "@e4"}}), (Json{{"ok", true}}));
  EXPECT_EQ(snapshot_text({{"mode", "all"}})["failure"], "Snapshot mode must be interactive or full");

  // Viewer input: the control check, then the event as sent.
  EXPECT_EQ(call("browser.input", as_viewer({{"event", {{"type", "insertText"}, {"text", "from viewer"}}}})),
            (Json{{"ok", true}}));
  EXPECT_EQ(call("browser.eval", {{"script", "document.getElementById('keys').value"}})["result"], "from viewer");
  EXPECT_EQ(call("browser.input", as_viewer({{"event", {{"type", "wheel"}}}}))["failure"], "Unsupported browser input event");
  {
    std::lock_guard<std::mutex> lock(page.page_lock);
    page.viewers["v-2"] = std::chrono::steady_clock::now();
    page.controller = "v-2";
  }
  EXPECT_EQ(call("browser.input", as_viewer({{"event", {{"type", "insertText"}, {"text", "x"}}}}))["failure"],
            "Another viewer controls this browser");
}

}  // namespace
}  // namespace qm::test
