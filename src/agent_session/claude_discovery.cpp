/*
 * Finds the Claude session a terminal's foreground process is running, and the transcript that
 * holds it, by asking three sources in a fixed order: the process's live-session file, the
 * SessionStart records of the hook log, and the transcripts the process group holds open. A source
 * that yields nothing hands over to the next. A doubtful live-session file counts as nothing,
 * while a SessionStart record that does not match the terminal ends the search with an error text.
 * Directories are made canonical before they are compared with the terminal's.
 */
#include "agent_session/claude_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "agent_session/canonical_directory.h"
#include "agent_session/chat_run.h"
#include "agent_session/evidence_memo.h"
#include "agent_session/provider_evidence.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "terminal/process_table.h"

namespace qm::agent_session {

namespace fs = std::filesystem;

namespace {

// In bytes. It is applied to the size lstat reports and again to the bytes read, since the file
// may grow in between.
constexpr uint64_t kLiveSessionLimit = 65536;
// Counts the entries of the history root, whether or not they hold the transcript: 10000 pass, and
// the next one fails the whole discovery.
constexpr size_t kNativeSearchBound = 10000;

// A missing flag, or one that is not a boolean, leaves the record in the root session.
bool is_side_chain(const Json& record) {
  const Json* flag = json_member(record, "isSidechain");
  return flag && flag->is_boolean() && flag->get<bool>();
}

// Drops the folder and the last extension: "/h/p/abc.jsonl" gives "abc".
std::string file_stem(const std::string& path) { return fs::path(path).stem().string(); }

// The effective user of a process, from its status file.
std::optional<uid_t> effective_uid(int32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    // The line lists the real id before the effective one, so "Uid: 1000 0 0 0" gives 0.
    long real = -1, effective = -1;
    if (fields >> real >> effective && effective >= 0) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  // Also reached when the process has gone: its status file does not open and the loop reads no
  // line.
  return std::nullopt;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The live-session file's object when the file itself can be trusted.
std::optional<Json> read_trusted_live_file(const std::string& path, int32_t pid) {
  struct stat st{};
  // lstat does not follow a link, so a symbolic link at this path fails the regular-file test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // 022 are the write bits of group and others: mode 0644 passes, 0664 is refused.
  if (static_cast<uint64_t>(st.st_size) > kLiveSessionLimit || (st.st_mode & 022) != 0) return std::nullopt;
  auto owner = effective_uid(pid);
  if (!owner || st.st_uid != *owner) return std::nullopt;
  // The path may be given to another file after the lstat. Equal inode and device numbers show
  // that the file opened here is the one whose type, mode and owner were checked.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened{};
  if (!fd.ok() || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; that is no failure of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > kLiveSessionLimit) return std::nullopt;
  }
  auto value = parse_json_strict(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The root identity a transcript's records give, in file order: the first
// failure of their ids (the walk stops there), the id (lower-cased) and the
// first cwd text of a record with an id before that failure.
struct TranscriptHead {
  std::optional<std::string> failure;
  std::optional<std::string> id;
  std::optional<std::string> cwd;
};

// Records without an id are skipped whole, their cwd included. Take a first record with id X and
// no cwd, a second with X and cwd "/a", and a third with id Y: the head holds X, "/a" and the
// conflict failure.
TranscriptHead transcript_head(const EvidenceRecords& records) {
  TranscriptHead head;
  std::string error;
  for (const auto& record : records) {
    if (is_side_chain(record)) continue;
    auto record_id = first_string_field(record, {"sessionId", "session_id", "provider_session_id"});
    if (!record_id) continue;
    if (!validate_provider_session_id(*record_id, &error)) {
      head.failure = error;
    } else if (!is_valid_uuid(*record_id)) {
      head.failure = "Claude transcript session id must be a UUID";
    } else if (head.id && !equal_ignoring_ascii_case(*head.id, *record_id)) {
      head.failure = "Claude transcript contains conflicting root identities";
    }
    // Leaving the loop keeps the id and cwd gathered so far, so the caller can still check that
    // cwd before it reports this failure.
    if (head.failure) break;
    if (!head.id) head.id = lower_ascii(*record_id);
    if (!head.cwd) {
      if (const Json* value = json_member(record, "cwd"); value && value->is_string()) head.cwd = value->get<std::string>();
    }
  }
  return head;
}

}  // namespace

ClaudeIdentityResult read_claude_transcript_identity(const std::string& path) {
  // What the transcript's bytes say, kept while the file is unchanged; the
  // cwd is made canonical on every call, at the place of the walk where the
  // record that names it stands (before any later record's failure).
  static EvidenceMemo<TranscriptHead> memo(kEvidenceMemoEntries);
  const TranscriptHead head = memo.derive(
      path, EvidenceWindow::kHead, "", [](const EvidenceRecords* records, const std::string& error) {
        // Null records come with the reader's failure text, which travels in the head and is
        // returned below like a failure of the ids.
        return records ? transcript_head(*records) : TranscriptHead{error, std::nullopt, std::nullopt};
      });
  std::optional<std::string> cwd;
  if (head.cwd) {
    std::string error;
    cwd = canonical_directory(*head.cwd, "Claude transcript cwd", &error);
    if (!cwd) return error;
  }
  if (head.failure) return *head.failure;
  if (!head.id) return std::monostate{};
  // Checked before the missing cwd is considered, so a misnamed transcript is a failure even when
  // it gives no cwd.
  if (!equal_ignoring_ascii_case(file_stem(path), *head.id)) {
    return std::string("Claude open transcript filename does not match its session");
  }
  if (!cwd) return std::monostate{};
  return ClaudeTranscriptIdentity{*head.id, *cwd};
}

// Every id found in a root record must be session_id, but only the first cwd text is compared, so
// a later change of directory within the session does not fail it. Unlike in transcript_head, a
// cwd counts even when its record has no id. A transcript with neither id nor cwd passes.
bool verify_claude_transcript(const std::string& path, const std::string& session_id, const std::string& cwd,
                              std::string* error) {
  struct stat st{};
  // Only a missing file passes here; after any other stat failure the reader below decides.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  auto records = read_evidence_records(path, error);
  if (!records) return false;
  bool cwd_checked = false;
  for (const auto& record : *records) {
    if (is_side_chain(record)) continue;
    auto record_id = first_string_field(record, {"sessionId", "session_id", "provider_session_id"});
    if (record_id && !equal_ignoring_ascii_case(*record_id, session_id)) {
      if (error) *error = "Claude transcript contains a different session identity";
      return false;
    }
    const Json* value = json_member(record, "cwd");
    if (cwd_checked || !value || !value->is_string()) continue;
    cwd_checked = true;
    auto canonical = canonical_directory(value->get<std::string>(), "transcript cwd", error);
    if (!canonical) return false;
    if (!same_path(*canonical, cwd)) {
      if (error) *error = "Claude transcript contains a different working directory";
      return false;
    }
  }
  return true;
}

std::optional<Json> read_claude_live_session(const terminal::ForegroundProcess& foreground, const std::string& cwd,
                                             const std::string& history_root) {
  const fs::path root(history_root);
  // A root written with a trailing slash has an empty filename() and so yields nothing.
  if (root.filename() != "projects") return std::nullopt;
  // The live files lie in a folder beside the history root: for "/h/projects" and process 4242 the
  // path is "/h/sessions/4242.json".
  const std::string path =
      (root.parent_path() / "sessions" / (std::to_string(foreground.process_id) + ".json")).string();
  // The file and its own fields first: a process without a live-session
  // file (every snapshot of such a binding asks) costs no run of ps.
  auto live = read_trusted_live_file(path, foreground.process_id);
  if (!live) return std::nullopt;
  const Json* pid = json_member(*live, "pid");
  if (!pid || !pid->is_number_integer() || pid->get<int64_t>() != foreground.process_id) return std::nullopt;
  const Json* started_at = json_member(*live, "startedAt");
  if (!started_at || !started_at->is_number_integer()) return std::nullopt;
  const Json* session_id = json_member(*live, "sessionId");
  // The id becomes part of a file name in discover_claude_session, so it must have the form of a
  // UUID.
  if (!session_id || !session_id->is_string() || !is_valid_uuid(session_id->get<std::string>())) return std::nullopt;
  const Json* live_cwd = json_member(*live, "cwd");
  if (!live_cwd || !live_cwd->is_string()) return std::nullopt;
  auto canonical = canonical_directory(live_cwd->get<std::string>(), "cwd", nullptr);
  if (!canonical || !same_path(*canonical, cwd)) return std::nullopt;
  // Then the process: started no later than 5 s after the file says, still
  // in the foreground's group, and not replaced while it was looked at (the
  // start time is taken twice; the start marker ties it to the foreground).
  auto started = terminal::read_process_start_time(foreground.process_id, foreground.process_group_id,
                                                   foreground.start_marker);
  if (!started) return std::nullopt;
  const int64_t at = started_at->get<int64_t>();
  // All in milliseconds. For a process started at 100000, a startedAt of 95000 passes and 94999 is
  // refused. The upper bound is the present plus 5 s, not the process start, so a session begun
  // long after its process passes.
  if (at < *started - 5000 || at > now_ms() + 5000) return std::nullopt;
  // For a process that has gone getpgid gives -1, which does not match the group either.
  if (::getpgid(foreground.process_id) != foreground.process_group_id) return std::nullopt;
  auto again = terminal::read_process_start_time(foreground.process_id, foreground.process_group_id,
                                                 foreground.start_marker);
  // A second look that finds no start time differs from the first and is refused as well.
  if (again != started) return std::nullopt;
  return live;
}

// The helpers leave their failure text in `error`, which is then returned as the result. The empty
// result comes only from the last source, once none of the three has named a session.
DiscoveryResult discover_claude_session(const DiscoverAgentSessionRequest& request,
                                        const terminal::ForegroundProcess& foreground,
                                        const std::string& terminal_cwd, const std::string& history_root,
                                        const std::optional<std::string>& session_log) {
  std::string error;
  // 1. The live session of the foreground process.
  if (auto live = read_claude_live_session(foreground, terminal_cwd, history_root)) {
    const std::string session_id = (*live)["sessionId"].get<std::string>();
    // The transcript is looked for one level below the root. The folder's name is not worked out
    // from the cwd; instead each folder is asked for a file named after the session.
    DIR* dir = ::opendir(history_root.c_str());
    if (!dir) return os_error_text(errno);
    std::vector<std::string> transcripts;
    size_t examined = 0;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it must be zero before the call.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) {
        // Saved first, because closedir may change errno.
        const int err = errno;
        ::closedir(dir);
        if (err != 0) return os_error_text(err);
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++examined > kNativeSearchBound) {
        ::closedir(dir);
        return std::string("Claude native history search exceeded its bound");
      }
      const std::string candidate = history_root + "/" + name + "/" + session_id + ".jsonl";
      struct stat st{};
      if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // stat follows links, so the candidate may lead elsewhere; the canonical path is what gets
      // checked against the root and returned.
      auto canonical = canonical_regular_file(candidate, "Claude native transcript", &error);
      if (!canonical || !check_inside_history_root(*canonical, history_root, "Claude native transcript", &error) ||
          !verify_claude_transcript(*canonical, session_id, terminal_cwd, &error)) {
        ::closedir(dir);
        return error;
      }
      transcripts.push_back(*canonical);
    }
    // The search takes time, in which the process may exit or move to another session. The
    // transcripts count only if the whole live object is still the same; otherwise, or when none
    // was found, the next sources are asked.
    auto second = read_claude_live_session(foreground, terminal_cwd, history_root);
    if (second && *second == *live) {
      if (transcripts.size() > 1) return std::string("Claude native identity has multiple transcripts");
      if (transcripts.size() == 1) return DiscoveredSession{session_id, transcripts.front()};
    }
  }

  // 2. The SessionStart records of the hook log.
  if (session_log) {
    auto records = read_bounded_evidence(*session_log, &error);
    if (!records) return error;
    // Each accepted record replaces the one before, so the last SessionStart in the log wins. One
    // that fails a check ends the discovery, even after good ones.
    std::optional<DiscoveredSession> accepted;
    for (const auto& record : *records) {
      auto event = first_string_field(record, {"hook_event_name", "hookEventName"});
      if (!event || lower_ascii(*event) != "sessionstart") continue;
      auto terminal = first_string_field(record, {"terminal_id", "terminalId"});
      auto launch = first_string_field(record, {"launch_id", "launchId"});
      auto provider = first_string_field(record, {"provider"});
      // A record with none of the three fields is tied to the launch by the log's path alone: for
      // launch id L it must end in "agent-sessions/L/claude-hooks.jsonl". A record with at least
      // one of them must have all three, and each must match.
      if (!terminal && !launch && !provider) {
        const fs::path log(*session_log);
        const fs::path folder = log.parent_path();
        if (log.filename() != "claude-hooks.jsonl" ||
            !equal_ignoring_ascii_case(folder.filename().string(), request.launch_id) ||
            folder.parent_path().filename() != "agent-sessions") {
          return std::string("raw Claude hook evidence is not in the managed launch namespace");
        }
      } else if (!terminal || !launch || !provider || *terminal != request.terminal_id ||
                 *launch != request.launch_id || lower_ascii(*provider) != "claude") {
        return std::string("Claude SessionStart does not belong to this terminal launch");
      }
      auto session_id = require_evidence_string(record, {"session_id", "sessionId", "provider_session_id"}, &error);
      if (!session_id || !validate_provider_session_id(*session_id, &error)) return error;
      if (!is_valid_uuid(*session_id)) return std::string("Claude SessionStart session_id must be a UUID");
      auto cwd = require_evidence_string(record, {"cwd"}, &error);
      if (!cwd) return error;
      auto canonical_cwd = canonical_directory(*cwd, "SessionStart cwd", &error);
      if (!canonical_cwd) return error;
      if (!same_path(*canonical_cwd, terminal_cwd)) {
        return std::string("Claude SessionStart cwd does not match the terminal");
      }
      auto transcript = require_evidence_string(record, {"transcript_path", "transcriptPath", "history_path"}, &error);
      if (!transcript) return error;
      auto resolved = resolve_history_path(*transcript, history_root, "transcriptPath", &error);
      if (!resolved || !check_inside_history_root(*resolved, history_root, "transcriptPath", &error)) return error;
      // verify_claude_transcript passes a file that does not exist yet or whose records carry no
      // id, so the file name must identify the session by itself.
      if (!equal_ignoring_ascii_case(file_stem(*resolved), *session_id)) {
        return std::string("Claude transcript filename does not identify the SessionStart session");
      }
      if (!verify_claude_transcript(*resolved, *session_id, terminal_cwd, &error)) return error;
      accepted = DiscoveredSession{lower_ascii(*session_id), *resolved};
    }
    // A log without any SessionStart is no failure; the open transcripts are asked next.
    if (accepted) return *accepted;
  }

  // 3. The transcripts the process group holds open.
  auto open = find_open_rollouts(foreground.process_group_id, history_root, &error);
  if (!open) return error;
  // Pairs of session id and path. The same pair found twice counts once, but one id in two files
  // makes two candidates and is refused as ambiguous.
  std::set<std::pair<std::string, std::string>> candidates;
  for (const auto& path : *open) {
    auto identity = read_claude_transcript_identity(path);
    // One unreadable or contradictory open transcript fails the discovery, while one without an
    // identity or from another directory is passed over.
    if (auto* failure = std::get_if<std::string>(&identity)) return *failure;
    if (auto* found = std::get_if<ClaudeTranscriptIdentity>(&identity); found && same_path(found->cwd, terminal_cwd)) {
      candidates.emplace(found->session_id, path);
    }
  }
  if (candidates.empty()) return std::monostate{};
  if (candidates.size() > 1) return std::string("the exact Claude foreground process owns multiple root transcripts");
  return DiscoveredSession{candidates.begin()->first, candidates.begin()->second};
}

}  // namespace qm::agent_session
