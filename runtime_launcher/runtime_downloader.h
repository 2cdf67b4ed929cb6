// Brings a release of the agent runtime from the release host onto the
// disk: the release feed, then the current target's archive, checked
// against the feed's size limit and SHA-256, unpacked with the system's tar
// into a staging directory, made executable and hashed. Every call blocks
// the calling thread; nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/url_session.h"
#include "runtime_launcher/release_feed.h"
#include "runtime_launcher/runtime_error.h"
#include "runtime_launcher/runtime_manifest.h"
#include "runtime_launcher/runtime_store.h"

namespace qm::runtime_launcher {

// Where releases come from: the setting QUILLMORET_RUNTIME_RELEASE_ORIGIN,
// an "https://host[:port]" origin.
struct ReleaseOrigin {
  std::string origin;  // "https://host[:port]"
  std::string host;    // the host the feed's artifact must name
};

class QuillmoretRuntimeDownloader {
 public:
  static constexpr const char* kReleaseOriginSetting = "QUILLMORET_RUNTIME_RELEASE_ORIGIN";
  static constexpr const char* kFeedPath = "/agent/latest.json";
  static constexpr const char* kUserAgent = "Quillmoret.dev";
  static constexpr std::chrono::seconds kFeedTimeout{30};
  static constexpr std::chrono::seconds kArchiveTimeout{300};
  static constexpr uint64_t kMaxFeedBytes = 65536;
  static constexpr uint64_t kMaxArchiveBytes = 536870912;  // 512 MiB
  static constexpr std::chrono::milliseconds kUnpackTimeLimit{600 * 1000};
  static constexpr std::chrono::milliseconds kUnpackPoll{20};
  // How long tar has to go after SIGTERM before it is killed.
  static constexpr std::chrono::milliseconds kUnpackStopGrace{2000};

  // The setting, or none when it is unset or not such an origin.
  static std::optional<ReleaseOrigin> releaseOrigin();

  // The release feed from the release host; without a configured host it
  // fails at once and sends nothing.
  static RuntimeResult<QuillmoretReleaseFeed> fetchFeed(const platform::UrlSession& session);

  // Downloads, checks and unpacks the feed's archive into `into` (an
  // existing folder) and describes the two programs it left in `into`/bin.
  // Writes no runtime.json.
  static RuntimeResult<QuillmoretRuntimeManifest> stage(const QuillmoretReleaseFeed& feed, const std::string& into,
                                                       const platform::UrlSession& session);

  // The steps of `stage`.
  // The verified archive, "quillmoret-runtime-<UUID>.tar.gz" in the
  // temporary folder; nothing is left there when a check fails.
  static RuntimeResult<std::string> download(const QuillmoretReleaseFeed::Artifact& artifact,
                                             const platform::UrlSession& session);
  // Unpacks the two members through `into`/.unpacked (removed again,
  // whatever happens) into `into`/bin.
  static RuntimeResult<Nothing> extract(const std::string& archive, const std::string& into,
                                        std::chrono::milliseconds time_limit = kUnpackTimeLimit);
  // Launches `process` and waits for it to end with status 0; at the time
  // limit it is stopped (SIGTERM, then SIGKILL) and reaped before this
  // returns.
  static RuntimeResult<Nothing> run(platform::Process& process, std::chrono::milliseconds time_limit);
  // SHA-256 of a file, 64 lower-case hexadecimal digits.
  static RuntimeResult<std::string> hex(const std::string& of);

  // Archive member name -> path in the staging directory.
  static const std::map<std::string, std::string>& archiveMembers();
};

}  // namespace qm::runtime_launcher
