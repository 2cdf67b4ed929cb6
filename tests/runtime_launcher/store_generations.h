// Generations made by hand for the store's tests: both programs, executable,
// and their manifest.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sha256.h"
#include "runtime_launcher/runtime_store.h"

namespace qm::runtime_launcher {

namespace fs = std::filesystem;
using Store = QuillmoretRuntimeStore;

// Listing accepts only lowercase hex, so pass 0-9 or a-f when the generation is meant to be found.
inline std::string hex_name(char digit) { return std::string(64, digit); }

// Dates a link itself and not its target. A failed assertion returns from this helper only; the
// calling test goes on.
inline void set_mtime(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A sound generation: both programs (executable) and their manifest.
inline std::string make_generation(const std::string& root, const std::string& name, const std::string& body = "agent") {
  const std::string dir = root + "/" + name;
  fs::create_directories(dir + "/bin");
  QuillmoretRuntimeManifest manifest;
  manifest.version = "1.0.0";
  manifest.commit = "abc";
  // The body text goes into both programs, so another body gives other checksums.
  for (const auto& relative : QuillmoretRuntimeManifest::requiredFiles()) {
    const std::string content = "#!/bin/sh\n# " + body + " " + relative + "\n";
    std::ofstream(dir + "/" + relative, std::ios::binary) << content;
    fs::permissions(dir + "/" + relative, fs::perms::owner_all);
    // Size and checksum come from the string, not from the file read back.
    manifest.files[relative] = {platform::sha256_hex(content), static_cast<int64_t>(content.size())};
  }
  // Written last, which also changes the folder's date, so call set_mtime after this function.
  // ASSERT is not possible in a function that returns a value.
  EXPECT_EQ(Store::writeManifest(manifest, dir).index(), 0u);
  return dir;
}

}  // namespace qm::runtime_launcher
