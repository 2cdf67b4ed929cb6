// Download capture through the C interface on the engine double: the
// download commands the bridge answers itself, the download events it
// reads on their way back, and where the engine's downloads go.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chromium_bridge/bridge_host.h"

namespace qm::chromium_bridge::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStale = "The download capture generation is stale or inactive.";
constexpr const char* kRepeated = "A DevTools command must name its method exactly once.";

// One session-only runtime with browser 1 open, and a private capture root.
class Capture {
 public:
  Capture() {
    host_.bootstrap();
    EXPECT_EQ(host_.send("init " + dir_.path() + "/cache")["value"], 3);
    EXPECT_EQ(host_.send("open - about:blank")["value"], 1);
    turn();
    root_ = fs::canonical(dir_.path()).string() + "/captures";
    fs::create_directory(root_);
    chmod(root_.c_str(), 0700);
    host_.send("events");
    host_.control({{"op", "journal"}, {"clear", true}});
  }

  const std::string& root() const { return root_; }
  void turn() { host_.control({{"op", "run"}, {"seconds", 0}}); }

  // Sends one command; its result, with the replies the host received.
  struct Sent {
    bool result;
    std::vector<Json> replies;
  };
  Sent devtools(const std::string& command) {
    Sent sent{host_.send("devtools 1 " + command)["value"] == true, {}};
    const Json events = host_.send("events");
    for (const Json& event : events["events"]) {
      if (event["kind"] == "devtools") sent.replies.push_back(parse_json_strict(event["message"].get<std::string>()).value());
    }
    return sent;
  }
  // The answer to a command that must be answered locally; "" for success.
  std::string answer(const std::string& command, int64_t id = 7) {
    const Sent sent = devtools(command);
    EXPECT_TRUE(sent.result) << command;
    EXPECT_EQ(sent.replies.size(), 1u) << command;
    EXPECT_EQ(forwarded(), std::vector<std::string>{}) << command;
    if (sent.replies.size() != 1) return "<none>";
    const Json& reply = sent.replies[0];
    EXPECT_EQ(reply["id"], id);
    if (reply.contains("result")) {
      EXPECT_EQ(reply["result"], Json::object());
      return "";
    }
    EXPECT_EQ(reply["error"]["code"], -32000);
    return reply["error"]["message"];
  }
  std::string behavior(const std::string& behavior, const std::string& generation, const std::string& path) {
    Json params{{"behavior", behavior}, {"quillmoretCaptureGeneration", generation}, {"downloadPath", path}};
    return answer(dump_json(Json{{"id", 7}, {"method", "Page.setDownloadBehavior"}, {"params", params}}));
  }
  std::string open_capture(const std::string& generation = "gen-1") { return behavior("allowAndName", generation, root_); }
  std::string cancel(const std::string& guid, const std::string& generation = "gen-1") {
    Json params{{"guid", guid}, {"quillmoretCaptureGeneration", generation}};
    return answer(dump_json(Json{{"id", 7}, {"method", "Browser.cancelDownload"}, {"params", params}}));
  }
  // The messages the engine was sent since the last look.
  std::vector<std::string> forwarded() {
    std::vector<std::string> messages;
    const Json journal = host_.control({{"op", "journal"}, {"clear", true}});
    for (const Json& call : journal["calls"]) {
      if (call["call"] == "SendDevToolsMessage") messages.push_back(call["message"]);
    }
    return messages;
  }

  void incoming(const Json& message) {
    const Json answer = host_.control({{"op", "event"}, {"handler", "OnDevToolsMessage"}, {"browser", 1},
                                       {"message", dump_json(message)}});
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    // The host gets every message unchanged.
    const Json events = host_.send("events")["events"];
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], dump_json(message));
  }
  void announce(const std::string& guid, const std::string& url, const std::string& name) {
    incoming({{"method", "Page.downloadWillBegin"},
              {"params", {{"guid", guid}, {"url", url}, {"suggestedFilename", name}, {"frameId", "F"}}}});
  }
  void progress(const std::string& guid, const std::string& state) {
    incoming({{"method", "Page.downloadProgress"}, {"params", {{"guid", guid}, {"state", state}}}});
  }

  static Json item(uint32_t id, const std::string& url, const std::string& name, Json flags = Json::object()) {
    flags["id"] = id;
    flags["url"] = url;
    flags["suggested_file_name"] = name;
    return flags;
  }
  // OnBeforeDownload: the path the download was continued to, "dialog"
  // for the ordinary flow, "refused" when it was not continued.
  std::string before(const Json& download_item, const std::string& suggested_name) {
    host_.control({{"op", "journal"}, {"clear", true}});
    const Json answer = host_.control({{"op", "event"}, {"handler", "OnBeforeDownload"}, {"browser", 1},
                                       {"download_item", download_item}, {"suggested_name", suggested_name}});
    EXPECT_EQ(answer["result"], true) << answer.dump();
    const Json journal = host_.control({{"op", "journal"}, {"clear", true}});
    for (const Json& call : journal["calls"]) {
      if (call["call"] != "Continue") continue;
      if (call["show_dialog"] == true) return call["download_path"] == "" ? "dialog" : "dialog with a path";
      return call["download_path"];
    }
    EXPECT_EQ(answer["callback"], "released");
    return "refused";
  }
  // OnDownloadUpdated: what became of its callback ("Cancel", "released").
  std::string updated(const Json& download_item) {
    const Json answer = host_.control(
        {{"op", "event"}, {"handler", "OnDownloadUpdated"}, {"browser", 1}, {"download_item", download_item}});
    return answer["callback"];
  }
  bool staged(const std::string& guid) { return fs::exists(root_ + "/" + guid); }
  void stage(const std::string& guid) { std::ofstream(root_ + "/" + guid) << "bytes"; }

  BridgeHost& host() { return host_; }

 private:
  qm::test::TempDir dir_{"qmdc"};
  BridgeHost host_;
  std::string root_;
};

const std::string kUrl = "https://a.example/report.pdf";

TEST(ChromiumDownloadCommands, AreAnsweredByTheBridgeAndActOnTheCapture) {
  Capture c;
  fs::create_directory(c.root() + "/../shared");
  chmod((c.root() + "/../shared").c_str(), 0770);
  const Json no_generation{{"id", 7}, {"method", "Page.setDownloadBehavior"},
                           {"params", {{"behavior", "allow"}, {"downloadPath", c.root()}}}};
  struct Case {
    std::string command;
    std::string message;
  };
  const std::vector<Case> refusals{
      {dump_json(no_generation), "A valid quillmoretCaptureGeneration is required."},
      {"{\"id\":7,\"method\":\"Page.setDownloadBehavior\",\"params\":{\"quillmoretCaptureGeneration\":\"a/b\"}}",
       "A valid quillmoretCaptureGeneration is required."},
      {"{\"id\":7,\"method\":\"Browser.setDownloadBehavior\",\"params\":{\"behavior\":\"allow\"}}",
       "Built-in Chromium download capture requires Page.setDownloadBehavior with quillmoretCaptureGeneration."},
      {"{\"id\":7,\"method\":\"Page.setDownloadBehavior\",\"params\":{\"quillmoretCaptureGeneration\":\"g\"}}",
       "A download behavior is required."},
      {"{\"id\":7,\"method\":\"Page.setDownloadBehavior\",\"params\":{\"quillmoretCaptureGeneration\":\"g\","
       "\"behavior\":\"allow\"}}",
       "A secure downloadPath is required."},
      {"{\"id\":7,\"method\":\"Page.setDownloadBehavior\",\"params\":{\"quillmoretCaptureGeneration\":\"g\","
       "\"behavior\":\"reject\"}}",
       "Unsupported built-in download behavior."},
      {"{\"id\":7,\"method\":\"Browser.cancelDownload\",\"params\":{\"quillmoretCaptureGeneration\":\"g\"}}",
       "A valid download GUID is required."},
      {"{\"id\":7,\"method\":\"Browser.cancelDownload\",\"params\":{\"quillmoretCaptureGeneration\":\"g\",\"guid\":"
       "\"a\"}}",
       "No active download matches this endpoint, generation, and GUID."},
  };
  for (const Case& r : refusals) EXPECT_EQ(c.answer(r.command), r.message) << r.command;
  EXPECT_EQ(c.behavior("allow", "gen-0", c.root() + "/../shared"), "The downloadPath is not a secure capture directory.");
  EXPECT_EQ(c.behavior("deny", "gen-0", c.root()), kStale);  // nothing was opened

  EXPECT_EQ(c.open_capture("gen-1"), "");
  EXPECT_EQ(c.behavior("deny", "gen-2", c.root()), kStale);
  c.announce("G1", kUrl, "report.pdf");
  EXPECT_EQ(c.cancel("G1", "gen-2"), "No active download matches this endpoint, generation, and GUID.");
  EXPECT_EQ(c.behavior("default", "gen-1", c.root()), "");
  EXPECT_EQ(c.behavior("default", "gen-1", c.root()), kStale);
  // The lease went with its downloads: they are refused now.
  EXPECT_EQ(c.before(Capture::item(4, kUrl, "report.pdf"), "report.pdf"), "refused");
}

TEST(ChromiumDownloadCommands, BadIdsLongCommandsAndRepeatedMethodsNeverReachTheEngine) {
  Capture c;
  const std::string params = ",\"params\":{\"behavior\":\"allow\",\"quillmoretCaptureGeneration\":\"g\"}";
  for (const std::string id : {"\"id\":0,", "\"id\":-3,", "\"id\":\"5\",", "", "\"id\":true,", "\"id\":0.5,"}) {
    const Capture::Sent sent = c.devtools("{" + id + "\"method\":\"Browser.setDownloadBehavior\"" + params + "}");
    EXPECT_FALSE(sent.result) << id;
    EXPECT_TRUE(sent.replies.empty()) << id;
  }
  EXPECT_EQ(c.forwarded(), std::vector<std::string>{});

  // 5000 bytes: the method decides within the first 4096 or not at all.
  const auto padded = [](const std::string& head, const std::string& tail) {
    return head + std::string(5000 - head.size() - tail.size(), ' ') + tail;
  };
  const std::string navigate = padded("{\"id\":2,\"method\":\"Page.navigate\",\"params\":{\"url\":\"about:blank\"}", "}");
  EXPECT_TRUE(c.devtools(navigate).result);
  EXPECT_EQ(c.forwarded(), std::vector<std::string>{navigate});
  const std::string late = padded("{\"id\":2,", "\"method\":\"Page.navigate\"}");
  EXPECT_FALSE(c.devtools(late).result);
  const std::string long_download = padded("{\"id\":2,\"method\":\"Browser.setDownloadBehavior\",\"params\":{}", "}");
  EXPECT_FALSE(c.devtools(long_download).result);
  EXPECT_EQ(c.forwarded(), std::vector<std::string>{});

  // A second top-level "method", in either order, escaped, or past byte 4096.
  const std::vector<std::string> repeated{
      "{\"id\":7,\"method\":\"Page.navigate\",\"method\":\"Browser.setDownloadBehavior\"}",
      "{\"id\":7,\"method\":\"Browser.setDownloadBehavior\",\"method\":\"Page.navigate\"}",
      "{\"id\":7,\"method\":\"Page.navigate\",\"params\":{},\"meth\\u006fd\":\"Page.set\\u0044ownloadBehavior\"}",
      padded("{\"id\":7,\"method\":\"Page.navigate\",\"params\":{}", ",\"method\":\"Browser.cancelDownload\"}"),
  };
  for (const std::string& command : repeated) EXPECT_EQ(c.answer(command), kRepeated) << command.substr(0, 90);
  // Nesting too deep for the scanner hides no download command either.
  const std::string deep = "{\"id\":7,\"a\":" + std::string(70, '[') + std::string(70, ']') +
                           ",\"method\":\"Browser.setDownloadBehavior\"}";
  EXPECT_EQ(c.answer(deep),
            "Built-in Chromium download capture requires Page.setDownloadBehavior with quillmoretCaptureGeneration.");
  const Capture::Sent unanswerable = c.devtools("{\"id\":0,\"method\":\"Page.navigate\",\"method\":\"Page.reload\"}");
  EXPECT_FALSE(unanswerable.result);
  EXPECT_TRUE(unanswerable.replies.empty());
  EXPECT_EQ(c.forwarded(), std::vector<std::string>{});
  // Ordinary and malformed short commands still go on, for the engine to answer.
  for (const std::string command : {"{\"id\":3,\"method\":\"Runtime.enable\"}", "{\"id\":3,\"method\":"}) {
    EXPECT_TRUE(c.devtools(command).result);
    EXPECT_EQ(c.forwarded(), std::vector<std::string>{command});
  }
}

TEST(ChromiumDownloadRouting, OnlyAnnouncedDownloadsLandInTheCaptureUnderTheirGuid) {
  Capture c;
  // No capture: the ordinary flow, whatever the URL.
  EXPECT_EQ(c.before(Capture::item(1, kUrl, "report.pdf"), "report.pdf"), "dialog");
  EXPECT_EQ(c.before(Capture::item(2, "data:text/plain,x", "x.txt"), "x.txt"), "dialog");

  ASSERT_EQ(c.open_capture(), "");
  EXPECT_EQ(c.before(Capture::item(3, kUrl, "report.pdf"), "report.pdf"), "refused");  // never announced
  EXPECT_EQ(c.updated(Capture::item(3, kUrl, "report.pdf")), "Cancel");

  c.announce("G1", kUrl, "report.pdf");
  c.announce("G2", kUrl, "Report.pdf");
  c.announce("G3", kUrl, "copy.pdf");
  c.announce("G4", kUrl, "late.pdf");
  EXPECT_EQ(c.before(Capture::item(4, kUrl, "report.pdf"), "REPORT.pdf"), "refused");  // case differs
  EXPECT_EQ(c.before(Capture::item(5, kUrl, "report.pdf"), "report.pdf"), c.root() + "/G1");
  c.stage("G1");
  EXPECT_EQ(c.updated(Capture::item(5, kUrl, "report.pdf", {{"is_in_progress", true}})), "held");
  c.stage("G2");  // something is in the way already
  EXPECT_EQ(c.before(Capture::item(6, kUrl, "Report.pdf"), "Report.pdf"), "refused");
  EXPECT_EQ(c.updated(Capture::item(6, kUrl, "Report.pdf")), "Cancel");

  // Cancelled before the engine reports it: no path, and the first update cancels.
  EXPECT_EQ(c.cancel("G3"), "");
  EXPECT_EQ(c.before(Capture::item(7, kUrl, "copy.pdf"), "copy.pdf"), "refused");
  EXPECT_EQ(c.updated(Capture::item(7, kUrl, "copy.pdf")), "Cancel");

  // A root that turned group-writable refuses everything.
  chmod(c.root().c_str(), 0770);
  EXPECT_EQ(c.before(Capture::item(8, kUrl, "late.pdf"), "late.pdf"), "refused");
  chmod(c.root().c_str(), 0700);

  // The completed file stays until the lease goes; a cancelled one goes at once.
  c.updated(Capture::item(5, kUrl, "report.pdf", {{"is_complete", true}}));
  c.progress("G1", "completed");
  EXPECT_TRUE(c.staged("G1"));
  c.progress("G2", "canceled");
  EXPECT_FALSE(c.staged("G2"));
  EXPECT_EQ(c.behavior("deny", "gen-1", c.root()), "");
  EXPECT_FALSE(c.staged("G1"));
}

TEST(ChromiumDownloadRouting, ARetiredLeasesDownloadsAreRefusedAndTheirFilesRemoved) {
  Capture c;
  ASSERT_EQ(c.open_capture(), "");
  c.announce("G1", kUrl, "a.pdf");
  c.announce("G2", kUrl, "b.pdf");
  EXPECT_EQ(c.before(Capture::item(11, kUrl, "a.pdf"), "a.pdf"), c.root() + "/G1");
  c.stage("G1");
  c.stage("G2");
  // A running download's callback is cancelled by the retirement.
  EXPECT_EQ(c.updated(Capture::item(11, kUrl, "a.pdf", {{"is_in_progress", true}})), "held");
  ASSERT_EQ(c.open_capture("gen-2"), "");  // replaces gen-1
  EXPECT_FALSE(c.staged("G1"));
  EXPECT_FALSE(c.staged("G2"));
  // gen-1's announced download is refused, whatever gen-2 would allow.
  c.announce("G3", kUrl, "b.pdf");
  EXPECT_EQ(c.before(Capture::item(12, kUrl, "b.pdf"), "b.pdf"), "refused");
  EXPECT_EQ(c.updated(Capture::item(12, kUrl, "b.pdf")), "Cancel");
  c.stage("G2");  // the engine wrote it anyway; its final update removes it
  c.updated(Capture::item(12, kUrl, "b.pdf", {{"is_canceled", true}}));
  EXPECT_FALSE(c.staged("G2"));
  // Closing the browser clears the rest.
  c.stage("G3");
  c.host().send("close 1");
  c.turn();
  EXPECT_FALSE(c.staged("G3"));
}

TEST(ChromiumDownloadRouting, AFullPendingQueueAndDroppedRecordsRefuseWhatTheyCannotMatch) {
  Capture c;
  ASSERT_EQ(c.open_capture(), "");
  // 512 + 515 announcements: 515 refused into the record, 3 of them dropped.
  for (int i = 0; i < 1027; ++i) c.announce("G" + std::to_string(i), kUrl, "f" + std::to_string(i));
  // The oldest of the 513th push is a refused download now.
  EXPECT_EQ(c.before(Capture::item(1, kUrl, "f3"), "f3"), "refused");
  // Three downloads that match nothing in the record are refused ...
  for (uint32_t id = 2; id <= 4; ++id) {
    EXPECT_EQ(c.before(Capture::item(id, kUrl, "f" + std::to_string(1020 + id)), "f" + std::to_string(1020 + id)),
              "refused")
        << id;
  }
  // ... and the fourth goes on to the lease.
  EXPECT_EQ(c.before(Capture::item(5, kUrl, "f1026"), "f1026"), c.root() + "/G1026");
}

}  // namespace
}  // namespace qm::chromium_bridge::test
