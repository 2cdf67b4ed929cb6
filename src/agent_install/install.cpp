/*
 * Installs a release of the agent program into `.quillmoret/bin` under the configured home.
 * install_agent_runtime claims the bin folder, makes a private staging folder inside it, then
 * downloads, compares the checksum, unpacks, tries the new program and swaps the files in. Each
 * step relies on the one before, and the installed copies are not replaced until the trial run has
 * reported the requested version. InstallScope removes the staging folder and gives up the claim
 * on each way out, while roll_back_install undoes a swap that stopped halfway.
 */
#include "agent_install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"

namespace qm::agent_install {

namespace {

// Each limit belongs to one child run, not to the whole install. Together they come to 900 + 300 +
// 300 + 10 = 1510 seconds, so a caller must be ready to wait that long.
constexpr uint64_t kDownloadLimitSeconds = 900;
constexpr uint64_t kChecksumLimitSeconds = 300;
constexpr uint64_t kExtractLimitSeconds = 300;
constexpr uint64_t kVersionLimitSeconds = 10;
// Extracted and moved in this order.
const std::vector<std::string> kProgramNames = {"quillmoret-code-mode-host", "quillmoret"};

std::string error_text(int err) { return system_error_text(err); }

// The bin folders with an install in progress.
class InstallsInProgress {
 public:
  bool add(const std::string& bin) {
    std::lock_guard<std::mutex> guard(lock_);
    // insert().second is false when the folder is already listed. Testing and adding happen under
    // one lock, so of two callers at the same moment just one gets true.
    return folders_.insert(bin).second;
  }
  void remove(const std::string& bin) {
    std::lock_guard<std::mutex> guard(lock_);
    folders_.erase(bin);
  }

 private:
  std::mutex lock_;
  std::set<std::string> folders_;
};

InstallsInProgress& installs_in_progress() {
  // One set serves the whole process and is built on first use. It lives in memory, so no claim
  // outlasts the process.
  static InstallsInProgress installs;
  return installs;
}

std::string status_in_words(const ProgramOutput& output) {
  if (auto code = output.exit_code()) return "exit status: " + std::to_string(*code);
  return "signal: " + std::to_string(output.term_signal());
}

// Creates `dir` and its missing parents 0700.
int make_private_dirs(const std::string& dir) {
  // stat follows links, so a link to a folder counts as a folder. Folders that already exist keep
  // their mode; 0700 applies to the ones made here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const std::string parent = parent_path(dir);
  // Parents come first, since mkdir creates a single level. With "/home/u" present,
  // "/home/u/.quillmoret/bin" leads to one nested call that makes ".quillmoret", then "bin" is
  // made.
  if (parent != dir && parent != "." && parent != "/") {
    if (int err = make_private_dirs(parent); err != 0) return err;
  }
  // EEXIST is accepted because someone else may have created the folder after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

bool is_hex_digest(std::string_view word) {
  // A SHA-256 digest has 256 bits, four to a hex digit, which makes 64 characters.
  return word.size() == 64 && std::all_of(word.begin(), word.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The staging folder and the set entry go away however the install ends.
class InstallScope {
 public:
  // Create this only after add() has returned true for `bin`. A scope made after a refusal would,
  // on its way out, remove the claim of the install that is still running.
  explicit InstallScope(std::string bin) : bin_(std::move(bin)) {}
  ~InstallScope() {
    if (!staging_.empty()) {
      std::error_code ignored;
      // The overload with an error code reports failure without throwing a filesystem error, which
      // matters in a destructor. Leftover files do not change the result of the install.
      std::filesystem::remove_all(staging_, ignored);
    }
    // The claim is given up after the cleanup, so the next install into this folder cannot start
    // while the old staging folder is being deleted.
    installs_in_progress().remove(bin_);
  }
  void set_staging(std::string staging) { staging_ = std::move(staging); }

 private:
  std::string bin_;
  std::string staging_;
};

std::string download_failure(const ReleaseOrigin& origin, const std::string& why) {
  return "Download failed (does this host reach " + origin.host + "?): " + why;
}

}  // namespace

// Both alternatives are strings, so the index alone tells them apart: 0 holds the path, 1 the
// error text. Callers must test index() before std::get, and values have to be built with
// in_place_index.
std::variant<std::string, std::string> find_system_program(const std::string& name,
                                                           const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    const std::string path = join_path(folder, name);
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted. Folders are tried in the given
    // order and the first match wins.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::variant<std::string, std::string>(std::in_place_index<0>, path);
  }
  return std::variant<std::string, std::string>(std::in_place_index<1>, "This host has no " + name);
}

EnvironmentMap installer_environment(const EnvironmentMap& daemon_env) {
  // The child programs get a fixed PATH instead of the daemon's; GNU tar, for one, uses it to find
  // gzip. Of the daemon's variables just the home, proxy and certificate settings below are
  // copied, and other ones do not reach curl, tar or the trial run.
  EnvironmentMap env = {{"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"HOME", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (auto it = daemon_env.find(name); it != daemon_env.end()) env[name] = it->second;
  }
  return env;
}

// On success `output` holds what the program printed and `failure` is left alone; otherwise
// `failure` holds the reason and `output` is not set. A caller has to check the outcome before
// reading `output`.
StepOutcome run_installer_step(const std::string& program, const std::vector<std::string>& args,
                               const std::string& folder, const EnvironmentMap& env, uint64_t timeout_seconds) {
  ProgramResult run = run_program_with_timeout(program, args, folder, env, timeout_seconds);
  StepOutcome outcome;
  if (const auto* failure = std::get_if<std::string>(&run)) {
    outcome.failure = *failure;
    return outcome;
  }
  const auto& output = std::get<ProgramOutput>(run);
  if (!output.success()) {
    outcome.failure = program + " failed (" + status_in_words(output) +
                      "): " + std::string(trim_ascii(to_valid_utf8(output.stderr_bytes)));
    return outcome;
  }
  outcome.output = output.stdout_bytes;
  return outcome;
}

// Undoes the renames in `moved_in`, newest first. A name also in `set_aside` had an earlier copy,
// which is renamed back over the new one; a name without one is deleted, as nothing was there
// before. Names set aside but not yet moved in need no work, because their installed copy was
// never touched.
std::optional<std::string> roll_back_install(const std::string& bin, const std::string& previous,
                                             const std::vector<std::string>& moved_in,
                                             const std::vector<std::string>& set_aside) {
  std::vector<std::string> failures;
  for (auto it = moved_in.rbegin(); it != moved_in.rend(); ++it) {
    const std::string installed = join_path(bin, *it);
    if (std::find(set_aside.begin(), set_aside.end(), *it) != set_aside.end()) {
      if (::rename(join_path(previous, *it).c_str(), installed.c_str()) != 0) {
        // A failure is noted and the loop goes on, so one file that cannot be restored does not
        // keep the other from being restored.
        failures.push_back("restore " + installed + ": " + error_text(errno));
      }
    } else if (::unlink(installed.c_str()) != 0 && errno != ENOENT) {
      failures.push_back("remove " + installed + ": " + error_text(errno));
    }
  }
  if (failures.empty()) return std::nullopt;
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return joined;
}

std::variant<Json, std::string> install_agent_runtime(const AgentInstallRequest& request,
                                                      const InstallSettings& settings) {
  using Outcome = std::variant<Json, std::string>;
  auto fail = [](std::string text) { return Outcome(std::in_place_index<1>, std::move(text)); };
  // Refusals come before the claim and before a folder is made, so a refused request leaves
  // nothing behind.
  if (auto refusal = validate_release_request(request, settings.origin)) return fail(*refusal);

  const std::string product_home = join_path(settings.home, ".quillmoret");
  const std::string bin = join_path(product_home, "bin");
  if (!installs_in_progress().add(bin)) return fail("An Quillmoret install is already running on this host");
  InstallScope scope(bin);

  if (int err = make_private_dirs(bin); err != 0) return fail("Could not create " + bin + ": " + error_text(err));
  // Staging lies inside `bin` so that both are normally on one file system; link and rename fail
  // across file systems. The fresh UUID keeps the name apart from what an interrupted install may
  // have left.
  const std::string staging = join_path(bin, ".install-" + new_uuid_v4());
  if (::mkdir(staging.c_str(), 0700) != 0) return fail("Could not create " + staging + ": " + error_text(errno));
  // Set only once mkdir has succeeded, so the scope deletes a folder that this call created.
  scope.set_staging(staging);

  const EnvironmentMap env = installer_environment(settings.daemon_env);
  const std::string archive = join_path(staging, "release.tar.gz");
  auto program = [&](const char* name) { return find_system_program(name, settings.program_folders); };

  // Download; both tools refuse anything but HTTPS, also on redirects.
  StepOutcome download;
  // The choice depends on which tool is present, not on how it fares: when curl exists but its
  // download fails, wget is not tried.
  if (auto curl = program("curl"); curl.index() == 0) {
    // With -f an HTTP error status makes curl fail instead of saving the error page as the
    // archive. -S keeps the error message that -s alone would silence, and that message ends up in
    // the failure text.
    download = run_installer_step(std::get<0>(curl),
                                  {"-fsSL", "--proto", "=https", "--proto-redir", "=https", "-o", archive, request.url},
                                  staging, env, kDownloadLimitSeconds);
  } else if (auto wget = program("wget"); wget.index() == 0) {
    download = run_installer_step(std::get<0>(wget), {"-q", "--https-only", "-O", archive, request.url}, staging, env,
                                  kDownloadLimitSeconds);
  } else {
    return fail("This host has neither curl nor wget to download Quillmoret");
  }
  if (!download.ok()) return fail(download_failure(settings.origin, download.failure));

  // The checksum is checked before anything of the archive is unpacked or run.
  StepOutcome digest;
  if (auto sha256sum = program("sha256sum"); sha256sum.index() == 0) {
    digest = run_installer_step(std::get<0>(sha256sum), {archive}, staging, env, kChecksumLimitSeconds);
  } else if (auto shasum = program("shasum"); shasum.index() == 0) {
    digest = run_installer_step(std::get<0>(shasum), {"-a", "256", archive}, staging, env, kChecksumLimitSeconds);
  } else {
    return fail("This host has neither sha256sum nor shasum");
  }
  if (!digest.ok()) return fail(digest.failure);
  const std::string digest_text = to_valid_utf8(*digest.output);
  auto words = split_ascii_whitespace(digest_text);
  // Both tools print the digest first and the file name after it, so the first word is the digest.
  // Empty output gives an empty string, which is_hex_digest turns down.
  std::string computed = words.empty() ? std::string() : std::string(words.front());
  if (!is_hex_digest(computed)) return fail("Could not compute the release checksum");
  // The comparison below is byte for byte. Lower-casing the computed digest means that a requested
  // digest matches only when it is written in lower case.
  std::transform(computed.begin(), computed.end(), computed.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (computed != request.sha256) {
    return fail("The downloaded Quillmoret " + request.version + " does not match its published checksum");
  }

  const std::string unpacked = join_path(staging, "unpacked");
  if (::mkdir(unpacked.c_str(), 0700) != 0) return fail(error_text(errno));
  auto tar = program("tar");
  if (tar.index() != 0) return fail(std::get<1>(tar));
  // Naming the two programs limits extraction to them, and tar reports an error if one is not in
  // the archive. When running as root, --no-same-owner gives the files to the installing user
  // rather than to the owner recorded in the archive.
  StepOutcome extracted = run_installer_step(
      std::get<0>(tar), {"-xzf", archive, "-C", unpacked, "--no-same-owner", kProgramNames[0], kProgramNames[1]},
      staging, env, kExtractLimitSeconds);
  if (!extracted.ok()) return fail(extracted.failure);

  for (const auto& name : kProgramNames) {
    const std::string path = join_path(unpacked, name);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is refused by the next test. That has to
    // happen before chmod, which would follow the link and change its target.
    if (::lstat(path.c_str(), &st) != 0) return fail("The Quillmoret release has no " + name);
    if (!S_ISREG(st.st_mode)) return fail("The Quillmoret release's " + name + " is not a regular file");
    if (::chmod(path.c_str(), 0755) != 0) return fail(error_text(errno));
  }

  const std::string new_program = join_path(unpacked, "quillmoret");
  // The trial run happens in staging, so a build that cannot start on this host is dropped while
  // the installed copies are still untouched.
  ProgramResult version_run = run_program_with_timeout(new_program, {"--version"}, staging, env, kVersionLimitSeconds);
  std::optional<std::string> reported;
  if (const auto* output = std::get_if<ProgramOutput>(&version_run); output && output->success()) {
    reported = parse_version_output(output->stdout_bytes);
  }
  if (!reported) return fail("Quillmoret " + request.version + " does not run on this host");
  if (*reported != request.version) {
    return fail("The downloaded Quillmoret " + request.version + " reports version " + *reported);
  }

  // Being part of staging, this folder goes away with it after a successful install, and the old
  // copies lose their extra links then.
  const std::string previous = join_path(staging, "previous");
  if (::mkdir(previous.c_str(), 0700) != 0) {
    return fail("Could not stage the existing Quillmoret install: " + error_text(errno));
  }
  std::vector<std::string> set_aside;
  std::vector<std::string> moved_in;
  // Captures the two lists by reference, so the rollback works from what has been done at the
  // moment of failure. While the links are still being made `moved_in` is empty, and the rollback
  // has nothing to undo.
  auto fail_with_rollback = [&](std::string text) {
    if (auto rollback = roll_back_install(bin, previous, moved_in, set_aside)) text += "; rollback failed: " + *rollback;
    return fail(std::move(text));
  };
  // The installed copies stay where they are: a hard link in `previous`
  // keeps each for the rollback.
  for (const auto& name : kProgramNames) {
    const std::string installed = join_path(bin, name);
    struct stat st {};
    if (::lstat(installed.c_str(), &st) != 0) {
      // No earlier copy, as on a first install. The name stays out of `set_aside`, which tells the
      // rollback to delete the new file rather than restore an old one.
      if (errno == ENOENT) continue;
      return fail_with_rollback("Could not inspect the existing " + name + ": " + error_text(errno));
    }
    if (::link(installed.c_str(), join_path(previous, name).c_str()) != 0) {
      return fail_with_rollback("Could not stage the existing " + name + ": " + error_text(errno));
    }
    set_aside.push_back(name);
  }
  for (const auto& name : kProgramNames) {
    // rename swaps the file in one step, so the name refers to either the old or the new program,
    // and an old one that is running keeps its own file. If the second rename fails, `moved_in`
    // holds just "quillmoret-code-mode-host", and that one is put back.
    if (::rename(join_path(unpacked, name).c_str(), join_path(bin, name).c_str()) != 0) {
      return fail_with_rollback("Could not install " + name + ": " + error_text(errno));
    }
    moved_in.push_back(name);
  }

  Json result = Json::object();
  result["executable"] = to_valid_utf8(join_path(bin, "quillmoret"));
  result["version"] = *reported;
  return Outcome(std::in_place_index<0>, std::move(result));
}

}  // namespace qm::agent_install
