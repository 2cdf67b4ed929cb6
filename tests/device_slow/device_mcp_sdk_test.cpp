// `dev device mcp` driven by an outside MCP client (the SDK's Client over its
// stdio transport, then raw lines), its tools running the built `dev`
// against a daemon stand-in that records the device requests.
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "device_slow/device_support.h"
#include "support/fake_daemon.h"

namespace qm::test {
namespace {

// A script run by Node acts as the outside client, calls the tools and writes what it saw as one
// JSON document, which the test compares after the script has ended. Each tool call passes through
// the built dev program to a fake daemon in this process, which gives fixed answers and records
// the requests. The results are thus checked from both ends: what the client received and what
// reached the daemon. The last part covers lines sent without the client library.
const std::string kClient = std::string(QM_SOURCE_DIR) + "/tests/device_slow/device_mcp_client.js";
// The eight-byte PNG signature and three more bytes, 11 in all. It is no complete picture, which
// is enough here because the bytes are only carried along and compared.
const std::string kPng("\x89PNG\r\n\x1a\n\x01\x02\x03", 11);
const std::string kViewerTab = "0f8fad5b-d9cb-469f-a165-70867728950e";

// member is "result" or "error". The id is copied from the request, since that is how a JSON-RPC
// caller matches an answer to its call.
Json reply(const Json& request, const std::string& member, const Json& value) {
  return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {member, value}};
}

// Answers the device methods as a daemon with one simulator would; each
// screenshot is written where the command says, the second one then fails.
class DeviceDaemonStandIn {
 public:
  explicit DeviceDaemonStandIn(const std::string& socket)
      : daemon_(socket, [this](const Json& request) -> std::vector<Json> {
          const std::string method = request.value("method", "");
          const Json params = request.value("params", Json::object());
          if (method == "device.list") {
            return {reply(request, "result", {{"devices", {{{"id", "SIM-1"}, {"name", "iPhone 17"}}}}, {"errors", Json::array()}})};
          }
          if (method == "device.open") {
            return {reply(request, "result",
                          {{"device", {{"id", "SIM-1"}, {"platform", "ios"}, {"name", "iPhone 17"}, {"session", "qm-1"}}},
                           {"port", 4000}, {"token", "t"}, {"agent_cli", "/a/agent-device.mjs"}, {"node", "/n/node"}})};
          }
          if (method == "terminal.control") {
            if (params.value("action", "") == "device_open") return {reply(request, "result", {{"browser_id", kViewerTab}})};
            // Any action other than device_open is answered as a closed viewer.
            return {reply(request, "result", {{"viewer_closed", true}})};
          }
          if (method == "device.close") {
            return {reply(request, "result", {{"closed", true}, {"shutdown", false}, {"platform", "ios"}, {"deviceId", "SIM-1"}})};
          }
          if (method == "device.command" && params["argv"][0] == "screenshot") {
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the reply goes out. It is written before the count is looked at, so the
            // failing call leaves a file behind as well.
            std::ofstream(params["argv"][1].get<std::string>(), std::ios::binary) << kPng;
            // The guard covers the counter from here to the return; the file above is written
            // outside it.
            std::lock_guard<std::mutex> guard(lock_);
            if (++screenshots_ > 1) return {reply(request, "error", {{"code", -32060}, {"message", "No device is selected."}})};
            return {reply(request, "result", {{"stdout", "saved"}, {"stderr", ""}, {"exitCode", 0}})};
          }
          // Commands other than screenshot also end up here, since the branch above asks for both
          // the method and the first argument.
          return {reply(request, "error", {{"code", -32601}, {"message", "Method not found"}})};
        }) {}

  // Gives only the parameters, in the order of the daemon's record, so tests can compare whole
  // lists and thereby count the calls too.
  std::vector<Json> requests(const std::string& method) const {
    std::vector<Json> found;
    for (const Json& r : daemon_.requests()) {
      if (r["method"] == method) found.push_back(r["params"]);
    }
    return found;
  }

 private:
  std::mutex lock_;
  int screenshots_ = 0;
  // Declared last because its handler uses the lock and the counter: they exist before a request
  // can arrive, and the daemon is destroyed before they are.
  FakeDaemon daemon_;
};

Json text_item(const std::string& text) { return {{"content", {{{"type", "text"}, {"text", text}}}}}; }
// A failed tool call is still an ordinary result with a text, marked by isError; it is not a
// JSON-RPC error.
Json tool_error(const std::string& text) {
  Json r = text_item(text);
  r["isError"] = true;
  return r;
}

TEST(DeviceMcpSdk, AnOutsideClientUsesEveryTool) {
  TempDir home("qmm");
  const std::string dev = home.file("dev");
  ASSERT_EQ(::symlink(binary_path().c_str(), dev.c_str()), 0);
  DeviceDaemonStandIn daemon(home.file("d.sock"));

  const std::string out_path = home.file("client.json");
  // The shell is there for the redirection of standard output. exec then replaces it with Node, so
  // the wait and the kill below act on Node itself and not on a shell in front of it.
  ChildProcess node = ChildProcess::spawn(
      {"/bin/sh", "-c",
       "exec " + kNode22Bin + "/node " + kClient + " " + dev + " " + home.file("d.sock") + " " + home.path() + " > " +
           out_path},
      {"HOME=" + home.path(), "PATH=" + kNode22Bin + ":/usr/bin:/bin", "NODE_PATH=" + std::string(QM_TEST_NODE_MODULES),
       "LANG=C.UTF-8"},
      false, home.file("client.err"));
  auto status = node.wait(std::chrono::seconds(240));
  if (!status) node.kill(SIGKILL);
  // After a timeout status is empty and so unequal to 0; the test stops here and shows both
  // outputs instead of parsing half a document.
  ASSERT_EQ(status, 0) << slurp(out_path) << slurp(home.file("client.err"));
  const Json seen = *parse_json_strict(slurp(out_path));

  EXPECT_EQ(seen["server"], Json({{"name", "quillmoret-device"}, {"version", "0.1.0"}}));
  EXPECT_EQ(seen["capabilities"], Json({{"tools", Json::object()}}));
  const Json no_input = {{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
  // The list becomes a JSON array, and arrays compare in order, so the tools must come in this
  // sequence with exactly these texts and schemas.
  const Json tools = {
      {{"name", "device_list"},
       {"description", "List iOS Simulators and Android Emulators on this agent's execution host."},
       {"inputSchema", no_input},
       {"annotations", {{"readOnlyHint", true}, {"destructiveHint", false}}}},
      {{"name", "device_open"},
       {"description",
        "Boot or attach to a device, open its live viewer beside the agent, and select it for device-use commands. "
        "Call device_close when you are done with it."},
       {"inputSchema",
        {{"type", "object"},
         {"properties", {{"platform", {{"type", "string"}, {"enum", {"ios", "android"}}}}, {"id", {{"type", "string"}}}}},
         {"required", {"platform", "id"}},
         {"additionalProperties", false}}},
       {"annotations", {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", true}}}},
      {{"name", "device_screenshot"},
       {"description",
        "Return a PNG of the device selected by this agent. Use the device-use skill for taps, typing, and swipes."},
       {"inputSchema", no_input},
       {"annotations", {{"readOnlyHint", true}, {"destructiveHint", false}}}},
      {{"name", "device_close"},
       {"description",
        "End this agent's device session and remove its viewer. A simulator or emulator that device_open booted is "
        "shut down once no other agent holds it; one that was already running keeps running."},
       {"inputSchema", no_input},
       {"annotations", {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", true}}}},
  };
  EXPECT_EQ(seen["tools"], tools);

  // The list is passed on as JSON indented by two spaces, and since text is compared, the layout
  // counts.
  EXPECT_EQ(seen["list"], text_item(Json({{"devices", {{{"id", "SIM-1"}, {"name", "iPhone 17"}}}},
                                          {"errors", Json::array()}}).dump(2)));
  ASSERT_EQ(seen["open"]["content"].size(), 1u) << seen["open"];
  const Json opened = *parse_json_strict(seen["open"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(opened["device_id"], "SIM-1");
  EXPECT_EQ(opened["browser_id"], kViewerTab);
  EXPECT_FALSE(seen["open"].contains("isError"));
  // The record covers the whole run and holds one device.open, so the call refused with "A valid
  // platform and device id are required." never reached the daemon. The scope is sent as null, not
  // left out.
  EXPECT_EQ(daemon.requests("device.open"),
            (std::vector<Json>{{{"platform", "ios"}, {"id", "SIM-1"}, {"owner", "term-1"}, {"scope", nullptr}}}));
  EXPECT_EQ(seen["open_long"], tool_error("A valid platform and device id are required."));

  EXPECT_EQ(seen["screenshot"], Json({{"content", {{{"type", "image"}, {"data", encode_base64(kPng)},
                                                    {"mimeType", "image/png"}}}}}));
  // The failure is what `dev` wrote on standard error.
  EXPECT_EQ(seen["screenshot_failed"], tool_error("dev: No device is selected."));
  const auto shots = daemon.requests("device.command");
  // The successful and the failed screenshot both reached the daemon.
  ASSERT_EQ(shots.size(), 2u);
  for (const Json& shot : shots) {
    const std::string path = shot["argv"][1];
    EXPECT_EQ(path.substr(path.rfind('/')), "/screenshot.png");
    // In "/tmp/quillmoret-device-mcp-X/screenshot.png" the last slash is at 28 and the one before
    // it at 4, where the searched text also begins. The file therefore lies directly in a folder
    // with that name prefix.
    EXPECT_EQ(path.find("/quillmoret-device-mcp-"), path.rfind('/', path.rfind('/') - 1)) << path;
    struct stat st {};
    // stat has to fail: the folder is removed after use, for the failed screenshot too.
    EXPECT_NE(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0) << path;
  }
  EXPECT_EQ(seen["close"], text_item(R"({"closed":true,"shutdown":false,"viewer_closed":true})"));
  EXPECT_EQ(seen["unknown_tool"], tool_error("Unknown device tool: device_tap"));
  EXPECT_EQ(seen["ping"], Json::object());

  // Raw lines: only requests within the limit are answered, in arrival order.
  const Json& raw = seen["raw"];
  EXPECT_EQ(raw["code"], 0);
  ASSERT_EQ(raw["answers"].size(), 5u) << raw;
  std::vector<Json> ids;
  for (const Json& a : raw["answers"]) ids.push_back(a["id"]);
  // Comparing the whole list means that an answer with id 3 or a changed order would fail.
  EXPECT_EQ(ids, (std::vector<Json>{1, 2, 4, 5, 6}));
  EXPECT_EQ(raw["answers"][0]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(raw["answers"][1], Json({{"jsonrpc", "2.0"}, {"id", 2},
                                     {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
  // Arguments of the wrong type give a tool error inside a result, whereas the unknown method
  // above gets a JSON-RPC error.
  EXPECT_EQ(raw["answers"][2]["result"], tool_error("Tool arguments must be an object."));
  // The raw call must yield the same text as the call made through the client library.
  EXPECT_EQ(raw["answers"][3]["result"]["content"][0]["text"], seen["list"]["content"][0]["text"]);
  EXPECT_EQ(raw["answers"][4]["result"], Json::object());
}

}  // namespace
}  // namespace qm::test
