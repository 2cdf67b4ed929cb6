/*
 * Drives the bridge through BridgeHost, which takes text commands and returns JSON answers, and
 * compares results and error texts with fixed expectations. The first test instead reads the built
 * library's dynamic symbols with nm. Load and install results depend on what ran before in the
 * same host, so each order under test gets a fresh BridgeHost. Commands prefixed with "thread" run
 * off the main thread, which lets the tests tell the per-thread error texts apart.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "chromium_bridge/bridge_host.h"

namespace qm::chromium_bridge::test {
namespace {

const char* const kMainOperation = "Embedded Chromium operation must run on the main thread.";
const char* const kTooLate = "CEF must be loaded by the bootstrap before AppKit starts.";
const char* const kNonCefApplication = "AppKit created a non-CEF NSApplication before Chromium bootstrap.";

// The sets are compared for equality, so a new export fails this test just as a missing one does.
// Adding or removing an interface function means changing the expected list too.
TEST(ChromiumBridgeLibrary, ExportsOnlyTheInterfaceAndTheControl) {
  // The macro is joined to the command by literal concatenation, so the build has to define it as
  // a string literal.
  FILE* pipe = popen("nm -D --defined-only " QM_CHROMIUM_BRIDGE_LIBRARY, "r");
  // popen succeeds once the shell starts, even if nm can't run. In that case no lines arrive and
  // the comparison at the end fails on an empty set.
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::string text(line);
    // A line looks like "0000000000001139 T qm_platform_control": the last space is at index 18,
    // the name starts at 19 and the kind letter sits at 17.
    const auto last = text.find_last_of(' ');
    std::string name = text.substr(last + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // The version node of the version script is not a symbol of ours.
    const char kind = last >= 1 ? text[last - 1] : '?';
    if (kind != 'A') exported.insert(name);
  }
  pclose(pipe);
  const std::set<std::string> expected{
      "QuillmoretChromiumBridgeABIVersion", "QuillmoretChromiumBeginSafeStoragePreparation",
      "QuillmoretChromiumPrepareSafeStorageForStartup", "QuillmoretChromiumResolvedSafeStorageService",
      "QuillmoretChromiumLoadFrameworkBeforeMain", "QuillmoretChromiumInstallApplication",
      "QuillmoretChromiumInitialize", "QuillmoretChromiumIsInitialized", "QuillmoretChromiumLastError",
      "QuillmoretChromiumBrowserCreate", "QuillmoretChromiumBrowserCopyView", "QuillmoretChromiumBrowserIsReady",
      "QuillmoretChromiumBrowserNavigate", "QuillmoretChromiumBrowserGoBack", "QuillmoretChromiumBrowserGoForward",
      "QuillmoretChromiumBrowserReload", "QuillmoretChromiumBrowserStop",
      "QuillmoretChromiumBrowserSendDevToolsMessage", "QuillmoretChromiumBrowserSetPopupCallbacks",
      "QuillmoretChromiumBrowserPopupIsReady", "QuillmoretChromiumBrowserPopupSendDevToolsMessage",
      "QuillmoretChromiumBrowserPopupFocus", "QuillmoretChromiumBrowserPopupClose", "QuillmoretChromiumBrowserClose",
      "QuillmoretChromiumBrowserSetFocusAllowed", "QuillmoretChromiumBrowserRetain",
      "QuillmoretChromiumBrowserRelease", "QuillmoretChromiumShutdown", "QuillmoretChromiumBeginShutdown",
      "QuillmoretChromiumRuntimeErrorDomain", "QuillmoretChromiumSafeStorageService", "qm_platform_control",
      "qm_platform_string_utf8", "qm_platform_release"};
  EXPECT_EQ(exported, expected);
}

// The order of the steps matters: the main thread's text must be read as empty before its first
// failure, and load comes last because it succeeds and changes the state.
TEST(ChromiumBridgeInterface, AnswersWithoutSetUpAndKeepsTheLastErrorPerThread) {
  BridgeHost host;
  EXPECT_EQ(host.send("abi")["value"], 1002);
  const Json constants = host.send("constants");
  EXPECT_EQ(constants["domain"], "ai.quillmoret.chromium.runtime");
  EXPECT_EQ(constants["service"], "Quillmoret.dev");
  EXPECT_EQ(constants["resolved"], "Quillmoret.dev");
  EXPECT_EQ(host.send("lasterror")["value"], "");
  EXPECT_EQ(host.send("initialized")["value"], false);
  EXPECT_EQ(host.send("null_handles")["value"], false);

  // Every main-only call off the main thread fails at once with its text.
  struct Case {
    const char* command;
    // Json rather than bool, because init answers with the number 0 where the others answer false.
    Json value;
    const char* error;
  };
  // Off the main thread, load and install give the same texts as when they are called in the wrong
  // order, so the text alone doesn't tell the two causes apart. The last case, begin_shutdown,
  // answers false too but leaves the error empty.
  for (const Case& c : {Case{"load", false, kTooLate}, Case{"install", false, kNonCefApplication},
                        Case{"init /tmp/qm-never-made", 0,
                             "Embedded Chromium initialization must run on the main thread."},
                        Case{"create_null", false, kMainOperation}, Case{"shutdown", false, kMainOperation},
                        Case{"begin_shutdown", false, ""}}) {
    // The answer carries the error text of the thread that ran the command; a later lasterror on
    // the main thread couldn't see it.
    const Json answer = host.send(std::string("thread ") + c.command);
    EXPECT_EQ(answer["value"], c.value) << c.command;
    EXPECT_EQ(answer["error"], c.error) << c.command;
  }
  // None of that touched the main thread's text; its own failure does, and
  // another thread still reads "".
  EXPECT_EQ(host.send("lasterror")["value"], "");
  EXPECT_EQ(host.send("create about:blank")["error"], "CEF is not initialized.");
  EXPECT_EQ(host.send("lasterror")["value"], "CEF is not initialized.");
  EXPECT_EQ(host.send("thread lasterror")["value"], "");
  // The failed calls off the main thread made nothing: loading still works.
  EXPECT_EQ(host.send("load")["value"], true);
  // The text was "CEF is not initialized." before the load, so a successful call clears it.
  EXPECT_EQ(host.send("lasterror")["value"], "");
}

TEST(ChromiumBridgeInterface, LoadsAndInstallsOnlyBeforeAnotherApplicationObject) {
  {
    BridgeHost host;  // the host app's order
    EXPECT_EQ(host.send("load")["value"], true);
    EXPECT_EQ(host.send("install")["value"], true);
    EXPECT_EQ(host.send("load")["value"], true);  // the loader is kept
    EXPECT_EQ(host.send("install")["value"], true);
    // Two load commands succeeded but the engine was asked once: the second is answered from the
    // loader already held.
    EXPECT_EQ(host.calls("CefScopedLibraryLoader::LoadInMain").size(), 1u);
    const std::string path = host.calls("CefScopedLibraryLoader::LoadInMain")[0]["path"];
    EXPECT_TRUE(path.ends_with(
        "/../Frameworks/Chromium Embedded Framework.framework/Chromium Embedded Framework"))
        << path;
  }
  {
    BridgeHost host;  // installed first: too late to load
    EXPECT_EQ(host.send("install")["value"], true);
    const Json load = host.send("load");
    EXPECT_EQ(load["value"], false);
    EXPECT_EQ(load["error"], kTooLate);
    // The refusal comes before the engine is called, not from a failed load.
    EXPECT_TRUE(host.calls("CefScopedLibraryLoader::LoadInMain").empty());
    // The temporary directory object lives until the end of this statement, so it outlasts the
    // send that uses its path.
    const Json init = host.send("init " + qm::test::TempDir("qmcr").path() + "/root");
    EXPECT_EQ(init["value"], 0);
    EXPECT_EQ(init["error"],
              "CEF was not loaded before app startup. Restart with a complete Chromium runtime bundle.");
  }
  {
    BridgeHost host;  // AppKit made its own application object first
    // There is one application object per process. Asking NSApplication for it first creates the
    // plain class, and install can't replace it afterwards.
    EXPECT_EQ(host.control({{"op", "script"}, {"call", "NSApplication.sharedApplication"}})["class"],
              "NSApplication");
    EXPECT_EQ(host.send("load")["error"], kTooLate);
    const Json install = host.send("install");
    EXPECT_EQ(install["value"], false);
    EXPECT_EQ(install["error"], kNonCefApplication);
    qm::test::TempDir dir("qmcr");
    // Nothing was loaded here either, yet the answer names the application class. Init therefore
    // checks the application object before the loader; the block above reaches the loader text
    // because its install had succeeded.
    EXPECT_EQ(host.send("init " + dir.path() + "/root")["error"],
              "The active NSApplication does not implement CefAppProtocol. Configure QuillmoretChromiumApplication "
              "before starting the SwiftUI application.");
  }
  {
    BridgeHost host;  // the framework is missing
    // Scripts the engine's loader to return false, so that load gets past its own order checks and
    // fails in the engine call.
    host.control({{"op", "script"}, {"call", "CefScopedLibraryLoader::LoadInMain"}, {"result", false}});
    const Json load = host.send("load");
    EXPECT_EQ(load["value"], false);
    EXPECT_EQ(load["error"],
              "Could not load Chromium Embedded Framework from the app bundle's Contents/Frameworks directory.");
  }
}

TEST(ChromiumBridgeInterface, ControlRefusesBadRequests) {
  BridgeHost host;
  // In order: unparsable text, a non-object, an unknown op, no op, a negative duration, a script
  // without a call, an unknown handler and a path of the wrong type.
  for (const char* request : {"not json", "[1]", "{\"op\":\"fly\"}", "{}", "{\"op\":\"run\",\"seconds\":-1}",
                              "{\"op\":\"script\"}", "{\"op\":\"event\",\"handler\":\"OnNothing\"}",
                              "{\"op\":\"bundle\",\"path\":3}"}) {
    const Json answer = host.send(std::string("control ") + request);
    ASSERT_TRUE(answer.is_object()) << request;
    EXPECT_TRUE(answer.contains("error")) << request << " " << answer.dump();
  }
  // Zero seconds is a valid duration, so the thread is the sole reason for this refusal.
  EXPECT_EQ(host.send("thread control {\"op\":\"run\",\"seconds\":0}")["error"],
            "The \"run\" operation must run on the main thread.");
  EXPECT_EQ(host.send("abi")["value"], 1002);  // still serving
}

}  // namespace
}  // namespace qm::chromium_bridge::test
