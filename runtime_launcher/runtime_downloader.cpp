/*
 * Takes a release from the configured host to a staged folder and a manifest describing it.
 * fetchFeed reads the origin from the environment and has the feed decoded against that origin's
 * host; the caller then passes the feed to stage, which runs download, extract and a hash of each
 * required file in turn. Each step stops at its first failure and hands it on as the result's
 * second alternative. The temporary archive and the unpacking folder are removed by scope guards,
 * while files already moved into the staging folder stay there for the caller, even after a
 * failure.
 */
#include "runtime_launcher/runtime_downloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/file_attributes.h"
#include "platform/temporary_folder.h"
#include "platform/tree_removal.h"
#include "platform/uuid.h"
#include "runtime_launcher/directories.h"

namespace qm::runtime_launcher {

namespace {

using Clock = std::chrono::steady_clock;

RuntimeFailure download_failed(std::string reason) { return QuillmoretRuntimeError::downloadFailed(std::move(reason)); }

// The host is passed along for the error's text and is empty when the URL does not parse or names
// none.
RuntimeFailure session_failure(const platform::PlatformError& error, const std::string& url) {
  auto parts = parse_url(url);
  const std::string host = parts && parts->host ? *parts->host : std::string();
  return SessionFailure{error.domain, error.code, platform::platform_error_text(error, host)};
}

bool successful(int status) { return status >= 200 && status <= 299; }

// Runs `cleanup` when the scope ends, however it ends.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F cleanup) : cleanup_(std::move(cleanup)) {}
  // Runs during stack unwinding as well, so the cleanup must not throw: an exception leaving a
  // destructor ends the program.
  ~OnExit() { cleanup_(); }
  // A copy would run the same cleanup a second time.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F cleanup_;
};

}  // namespace

std::optional<ReleaseOrigin> QuillmoretRuntimeDownloader::releaseOrigin() {
  const char* value = std::getenv(kReleaseOriginSetting);
  if (value == nullptr) return std::nullopt;
  std::string origin = value;
  constexpr std::string_view kScheme = "https://";
  if (origin.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  if (origin.size() > kScheme.size() + 1 && origin.back() == '/') origin.pop_back();
  const std::string authority = origin.substr(kScheme.size());
  if (authority.empty() || authority.find_first_of("/?#@\\") != std::string::npos) return std::nullopt;
  auto parts = parse_url(origin);
  if (!parts || !parts->host) return std::nullopt;
  const std::string& host = *parts->host;
  if (authority.compare(0, host.size(), host) != 0) return std::nullopt;
  // With '@' already refused, the host is the front of the authority and the remainder is empty or
  // a port. For "[::1]x:80" the remainder is "x:80", which fails the ':' test.
  const std::string port = authority.substr(host.size());
  if (!port.empty()) {
    const std::string digits = port.substr(1);
    // The order matters: std::stoul throws on an empty text and may on a very long one, so it runs
    // only on one to five digits. "65535" passes, "65536" and "0" do not.
    if (port[0] != ':' || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos || std::stoul(digits) < 1 ||
        std::stoul(digits) > 65535) {
      return std::nullopt;
    }
  }
  return ReleaseOrigin{origin, host};
}

RuntimeResult<QuillmoretReleaseFeed> QuillmoretRuntimeDownloader::fetchFeed(const platform::UrlSession& session) {
  const auto origin = releaseOrigin();
  if (!origin) return download_failed("the release host is not configured");
  platform::UrlRequest request;
  request.url = origin->origin + kFeedPath;
  request.headers = {{"User-Agent", kUserAgent}, {"Accept", "application/json"}};
  request.timeout = kFeedTimeout;
  auto answer = session.data(request, kMaxFeedBytes);
  if (auto* error = std::get_if<platform::PlatformError>(&answer)) return session_failure(*error, request.url);
  const auto& transfer = std::get<platform::DataTransfer>(answer);
  // The status is tested before the size, so an oversized error page is reported as an unavailable
  // feed, not as an invalid manifest.
  if (!successful(transfer.response.status)) return download_failed("the release feed is unavailable");
  if (transfer.over_limit) return RuntimeFailure(QuillmoretRuntimeError::invalidManifest());
  return QuillmoretReleaseFeed::decode(transfer.body, origin->host);
}

RuntimeResult<std::string> QuillmoretRuntimeDownloader::download(const QuillmoretReleaseFeed::Artifact& artifact,
                                                                 const platform::UrlSession& session) {
  const std::string path =
      platform::temporary_folder() + "/quillmoret-runtime-" + platform::new_uuid_string() + ".tar.gz";
  platform::UrlRequest request;
  request.url = artifact.url;
  request.headers = {{"User-Agent", kUserAgent}};
  request.timeout = kArchiveTimeout;
  auto answer = session.download(request, path, kMaxArchiveBytes);
  if (auto* error = std::get_if<platform::PlatformError>(&answer)) return session_failure(*error, request.url);
  const auto& transfer = std::get<platform::FileTransfer>(answer);
  // From here until the path is returned, every failure must go through `refuse`, which deletes
  // the file; on success the caller owns it and has to delete it.
  auto refuse = [&path](RuntimeFailure failure) -> RuntimeResult<std::string> {
    ::unlink(path.c_str());
    return failure;
  };
  if (!successful(transfer.response.status)) return refuse(download_failed("the release archive is unavailable"));
  int error = 0;
  const auto attributes = platform::entry_attributes(path, &error);
  if (!attributes) return refuse(posix_failure(error));
  // Exactly 536870912 bytes still pass. The size on disk is tested as well as the session's flag,
  // and both before the whole file is read for hashing.
  if (transfer.over_limit || static_cast<uint64_t>(attributes->size) > kMaxArchiveBytes) {
    return refuse(download_failed("the release archive is larger than expected"));
  }
  auto digest = hex(path);
  if (digest.index() == 1) return refuse(std::get<1>(digest));
  if (std::get<0>(digest) != artifact.sha256) {
    return refuse(download_failed("the download does not match its published checksum"));
  }
  return path;
}

RuntimeResult<Nothing> QuillmoretRuntimeDownloader::extract(const std::string& archive, const std::string& into,
                                                            std::chrono::milliseconds time_limit) {
  const std::string unpacked = into + "/.unpacked";
  if (int error = make_directories(unpacked, 0777); error != 0) return posix_failure(error);
  // Declared before `tar`, so it is destroyed after it, and run() has reaped the child by then:
  // nothing is still writing when the tree is removed.
  OnExit remove_unpacked([&unpacked] { platform::remove_tree(unpacked); });

  std::vector<std::string> arguments = {"-xzf", archive, "-C", unpacked, "--no-same-owner"};
  // Naming the members keeps other entries in the archive from being unpacked, and tar exits with
  // an error when a named one is absent.
  for (const auto& [member, staged] : archiveMembers()) arguments.push_back(member);
  platform::Process tar("/usr/bin/tar", std::move(arguments));
  tar.set_null_output();
  if (auto ran = run(tar, time_limit); ran.index() == 1) return ran;

  if (int error = make_directories(into + "/bin", 0777); error != 0) return posix_failure(error);
  for (const auto& [member, staged] : archiveMembers()) {
    const std::string from = unpacked + "/" + member;
    const std::string to = into + "/" + staged;
    // The unpacking folder lies inside `into` because rename cannot cross file systems. A symbolic
    // link is moved as a link, which stage then refuses.
    if (::rename(from.c_str(), to.c_str()) != 0) return posix_failure(errno);
  }
  return Nothing{};
}

RuntimeResult<Nothing> QuillmoretRuntimeDownloader::run(platform::Process& process, std::chrono::milliseconds time_limit) {
  if (auto error = process.launch()) return posix_failure(static_cast<int>(error->code));
  // A steady clock keeps the limit independent of changes to the system time. With a limit of zero
  // the first pass already stops the child.
  const auto deadline = Clock::now() + time_limit;
  for (;;) {
    // The clock comes first: a child that ends in the pass in which the
    // deadline passes has still run out of time.
    if (Clock::now() >= deadline) {
      process.terminate();
      const auto grace_end = Clock::now() + kUnpackStopGrace;
      while (process.is_running() && Clock::now() < grace_end) std::this_thread::sleep_for(kUnpackPoll);
      // Reached after at most about 2 seconds of polling, so a child that ignores SIGTERM cannot
      // make the wait below endless.
      if (process.is_running()) process.kill();
      // Reaped before anyone removes what it was writing into.
      process.wait_until_exit();
      return download_failed("unpacking the release archive timed out");
    }
    if (process.is_running()) {
      std::this_thread::sleep_for(kUnpackPoll);
      continue;
    }
    // A child ended by a signal fails the first test, whatever its status number says.
    if (process.termination_reason() == platform::Process::TerminationReason::exit && process.termination_status() == 0) {
      return Nothing{};
    }
    return download_failed("the release archive could not be unpacked");
  }
}

RuntimeResult<std::string> QuillmoretRuntimeDownloader::hex(const std::string& of) {
  // Sharing the store's hash function keeps the archive check and the manifest's digests on one
  // implementation.
  return QuillmoretRuntimeStore::hashFile(of);
}

const std::map<std::string, std::string>& QuillmoretRuntimeDownloader::archiveMembers() {
  // The keys serve both as tar arguments and as rename sources. Each path in requiredFiles() must
  // be among the values here, or stage finds no such file in a fresh folder.
  static const std::map<std::string, std::string> members = {
      {"quillmoret", "bin/quillmoret"},
      {"quillmoret-code-mode-host", "bin/quillmoret-code-mode-host"},
  };
  return members;
}

RuntimeResult<QuillmoretRuntimeManifest> QuillmoretRuntimeDownloader::stage(const QuillmoretReleaseFeed& feed,
                                                                           const std::string& into,
                                                                           const platform::UrlSession& session) {
  const auto artifact = feed.artifact();
  if (!artifact) return RuntimeFailure(QuillmoretRuntimeError::unsupportedArchitecture(kTargetTriple));
  auto archive = download(*artifact, session);
  if (archive.index() == 1) return std::get<1>(archive);
  const std::string archive_path = std::get<0>(archive);
  // Set only once the download has succeeded, as a refused archive is already deleted; it covers
  // every return below.
  OnExit remove_archive([&archive_path] { ::unlink(archive_path.c_str()); });
  if (auto unpacked = extract(archive_path, into); unpacked.index() == 1) return std::get<1>(unpacked);

  QuillmoretRuntimeManifest manifest;
  manifest.version = feed.version;
  manifest.commit = feed.commit;
  manifest.target = kTargetTriple;
  for (const auto& relative : QuillmoretRuntimeManifest::requiredFiles()) {
    const std::string path = into + "/" + relative;
    int error = 0;
    const auto attributes = platform::entry_attributes(path, &error);
    if (!attributes) return posix_failure(error);
    // chmod follows symbolic links, so a link let through here would change the mode of a file
    // elsewhere.
    if (!attributes->is_regular || attributes->is_symlink) {
      return RuntimeFailure(QuillmoretRuntimeError::invalidPayload(relative));
    }
    // Sets the mode outright, whatever the archive recorded; unlike mkdir, chmod ignores the
    // file-creation mask.
    if (::chmod(path.c_str(), 0755) != 0) return posix_failure(errno);
    auto digest = hex(path);
    if (digest.index() == 1) return std::get<1>(digest);
    manifest.files[relative] = {std::get<0>(digest), attributes->size};
  }
  return manifest;
}

}  // namespace qm::runtime_launcher
