/*
 * Checks reference counting, string creation, process facts and the JSON control calls of the
 * platform layer. The counting test drives one object by hand, then races weak loads against the
 * last release. The control test sends JSON requests that script a call, read back the journal and
 * log, and replace the bundle facts. Those settings belong to the whole process, so the test that
 * reads the real executable and bundle must come before the control test when both run in one
 * process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/control.h"
#include "platform/counted_object.h"
#include "platform/executable_path.h"
#include "platform/main_bundle.h"
#include "platform/ns_string.h"
#include "platform/process_arguments.h"
#include "platform/system_log.h"

namespace qm::platform {
namespace {

// Counts its own destruction in a counter that outlives it, so a test can still read the number
// once the object is gone.
struct Tracked final : CountedObject {
  explicit Tracked(std::atomic<int>* ends) : ends_(ends) {}
  ~Tracked() override { ++*ends_; }
  std::atomic<int>* ends_;
};

TEST(CountedObject, WeakReferencesNeverOutliveTheLastStrongOne) {
  std::atomic<int> ends{0};
  // The new object starts with one reference, held through this raw pointer and given up by the
  // explicit release below.
  auto* object = new Tracked(&ends);
  Weak<Tracked> weak(object);
  WeakHashTable<Tracked> table;
  table.add(object);
  table.add(object);  // once only
  {
    // The block ends this strong reference before the release. Were it still held, the count would
    // fall from 2 to 1 and the object would live on.
    Ref<Tracked> loaded = weak.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(object->retain_count(), 2);
    EXPECT_EQ(table.count(), 1u);
  }
  object->release();
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(weak.load());
  EXPECT_EQ(table.count(), 0u);

  // Loads racing with the last release either win a reference or see null;
  // the object ends exactly once.
  for (int round = 0; round < 20; ++round) {
    auto* raced = new Tracked(&ends);
    Weak<Tracked> target(raced);
    // Holds the threads back until all eight exist, so their loads overlap the release instead of
    // finishing before it.
    std::atomic<bool> go{false};
    std::vector<std::thread> loaders;
    for (int t = 0; t < 8; ++t) {
      loaders.emplace_back([&] {
        while (!go) std::this_thread::yield();
        // A load that wins drops its reference at once, so the object may end on a loader thread
        // rather than in the release below.
        for (int i = 0; i < 100; ++i) (void)target.load();
      });
    }
    go = true;
    raced->release();
    for (auto& l : loaders) l.join();
    EXPECT_FALSE(target.load());
  }
  // One object from the first part and one for each of the 20 rounds.
  EXPECT_EQ(ends, 21);
}

TEST(Foundation, StringsAreValidUtf8OrNil) {
  NSString* text = NSString::create("caf\xc3\xa9");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(qm_platform_string_utf8(text), "caf\xc3\xa9");
  qm_platform_release(text);
  // The byte 0xff cannot occur in UTF-8, so no string is made.
  EXPECT_EQ(NSString::create("bad \xff byte"), nullptr);
  EXPECT_EQ(qm_platform_string_utf8(nullptr), nullptr);
}

TEST(ProcessFacts, ArgumentsExecutableAndBundle) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_FALSE(process_arguments().empty());
  EXPECT_EQ(process_argc(), static_cast<int>(process_arguments().size()));
  EXPECT_EQ(process_argv()[process_argc()], nullptr);
  char small[4];
  // The size goes in as the room available and comes back as the room needed, terminating null
  // included, which then sizes the second buffer.
  uint32_t size = sizeof small;
  EXPECT_EQ(get_executable_path(small, &size), -1);
  EXPECT_EQ(size, exe.size() + 1);
  std::vector<char> buffer(size);
  EXPECT_EQ(get_executable_path(buffer.data(), &size), 0);
  EXPECT_EQ(std::string(buffer.data()), exe);
  EXPECT_EQ(main_bundle_path(), std::filesystem::path(exe).parent_path().string());
  EXPECT_EQ(main_bundle_identifier(), "");
}

Json control(const Json& request) { return *parse_json_strict(qm_platform_control(dump_json(request).c_str())); }

TEST(DoubleControl, JournalScriptLogAndBundle) {
  // Empties the journal first, so that the single call expected below can come from this test
  // alone.
  control({{"op", "journal"}, {"clear", true}});
  uint32_t size = 1;
  char byte;
  control({{"op", "script"}, {"call", "_NSGetExecutablePath"}, {"path", "/Applications/Host.app/Contents/MacOS/Host"}});
  EXPECT_EQ(get_executable_path(&byte, &size), -1);
  EXPECT_EQ(size, std::string("/Applications/Host.app/Contents/MacOS/Host").size() + 1);
  control({{"op", "script"}, {"call", "_NSGetExecutablePath"}, {"clear", true}});
  const Json journal = control({{"op", "journal"}});
  ASSERT_EQ(journal["calls"].size(), 1u);
  // The journal keeps the size passed in, 1, not the needed size written back. The script requests
  // themselves leave no entry.
  EXPECT_EQ(journal["calls"][0], (Json{{"call", "_NSGetExecutablePath"}, {"bufsize", 1}}));

  system_log("[Chromium] a line");
  const Json log = control({{"op", "log"}});
  EXPECT_EQ(log["lines"].back(), "[Chromium] a line");

  EXPECT_EQ(control({{"op", "bundle"}, {"path", "/Applications/Host.app"}, {"identifier", "ai.example"}}),
            Json::object());
  EXPECT_EQ(main_bundle_path(), "/Applications/Host.app");
  EXPECT_EQ(main_bundle_identifier(), "ai.example");
  EXPECT_EQ(control({{"op", "advance"}, {"ms", "x"}})["error"], "\"ms\" must be a number of 0 or more.");
  EXPECT_EQ(control({{"op", "nope"}})["error"], "Unknown operation \"nope\".");
}

}  // namespace
}  // namespace qm::platform
