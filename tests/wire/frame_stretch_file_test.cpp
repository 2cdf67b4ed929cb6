// A stretch of a frame copied to an unnamed file while the frame arrives,
// then stored under a name only when it is the slice the caller stores.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/test_client.h"
#include "wire/frame_stretch_file.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(FrameStretchFile, StoresTheSliceItCopiedAndNothingElse) {
  test::TempDir dir("qmstretch");
  std::string frame(3u << 20, 'f');
  for (size_t i = 0; i < frame.size(); i += 4093) frame[i] = static_cast<char>('a' + i % 26);
  const std::string path = dir.file("stored.json");
  struct Case {
    const char* name;
    size_t from, until;         // the copy
    size_t slice_at, slice_size;  // what the caller stores
    bool stored;
  } cases[] = {
      {"the rest written from the slice", 100, frame.size() - 5000, 100, frame.size() - 200, true},
      {"the copy cut to the slice", 100, frame.size(), 100, frame.size() - 300, true},
      {"exactly the copy", 0, frame.size(), 0, frame.size(), true},
      {"a slice beginning elsewhere", 100, frame.size(), 101, 1000, false},
  };
  std::string kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = FrameStretchFile::start(dir.path(), frame.data(), c.from, c.until, 0600);
    ASSERT_TRUE(file);
    for (size_t got = 0; got < frame.size(); got += 700000) file->arrived(got);
    file->arrived(frame.size());
    file->finish();
    const std::string_view slice = std::string_view(frame).substr(c.slice_at, c.slice_size);
    EXPECT_EQ(file->store_as(path, frame, slice), c.stored);
    if (c.stored) kept = std::string(slice);
    EXPECT_EQ(test::slurp(path), kept);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"stored.json"});
  }

  // Dropped before storing, or for a frame that never came in whole:
  // nothing is left.
  for (size_t got : {size_t{0}, size_t{12345}, frame.size()}) {
    auto file = FrameStretchFile::start(dir.path(), frame.data(), 10, frame.size(), 0600);
    ASSERT_TRUE(file);
    file->arrived(got);
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"stored.json"});
  EXPECT_EQ(test::slurp(path), kept);
  EXPECT_FALSE(FrameStretchFile::start(dir.file("absent"), frame.data(), 0, frame.size(), 0600));
}

}  // namespace
}  // namespace qm
