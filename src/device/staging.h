// The device state folder and the bridge's files staged into it from the
// texts compiled into the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::device {

// `.quillmoret/device-bridge` in HOME; fails with "HOME is not set".
Result<std::string> device_bridge_dir();

struct StagedFile {
  std::string_view name;
  std::string_view bytes;
};
// The bridge's files in the order they are staged.
std::vector<StagedFile> device_bridge_files();

// Makes `dir` a private folder of ours (created 0700; an existing one must
// be a real folder of this user without group or other bits and is never
// chmod-ed), then writes every staged file whose bytes differ from the
// embedded text, through an exclusive temporary file and a rename. Files
// that already hold the right bytes are left alone. Gives the path of
// device-bridge.mjs.
Result<std::string> stage_device_bridge_files(const std::string& dir);

}  // namespace qm::device
