/*
 * Converts session records and the creation journal to and from JSON, and writes both to the
 * host's home folder. Reading is strict for sessions, where one bad record rejects the whole map,
 * and loose for journal entries, which are taken in any shape. Persisting refreshes the registry
 * from the pages in memory, then replaces the sessions file and the operations file in turn. It
 * takes the host's locks itself, so a caller must hold none of them.
 */
#include "browser_host/sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "browser_host/cdp.h"
#include "wire/frame.h"

namespace qm::browser {

namespace {

// On failure `out` is left as it was and `error` names the member.
bool read_text_member(const Json& record, const char* key, std::string& out, std::string* error) {
  const Json* value = json_member(record, key);
  if (!value) {
    *error = std::string("missing field `") + key + "`";
    return false;
  }
  if (!value->is_string()) {
    *error = std::string("invalid type for `") + key + "`: expected a string";
    return false;
  }
  out = value->get<std::string>();
  return true;
}

std::optional<BrowserSessionRecord> parse_record(const Json& value, std::string* error) {
  if (!value.is_object()) {
    *error = "invalid type: expected a session record object";
    return std::nullopt;
  }
  BrowserSessionRecord r;
  // Evaluation stops at the first bad member, so `error` describes that one and is not overwritten
  // by later ones.
  if (!read_text_member(value, "browser_id", r.browser_id, error) ||
      !read_text_member(value, "session_id", r.session_id, error) ||
      !read_text_member(value, "worktree_path", r.worktree_path, error) ||
      !read_text_member(value, "owner_id", r.owner_id, error) ||
      !read_text_member(value, "profile", r.profile, error) || !read_text_member(value, "url", r.url, error) ||
      !read_text_member(value, "title", r.title, error)) {
    return std::nullopt;
  }
  const Json* generation = json_member(value, "generation");
  if (!generation) {
    *error = "missing field `generation`";
    return std::nullopt;
  }
  // Accepts a non-negative integer whether it is held as signed or unsigned: 7 passes, while -1
  // and 7.0 are refused.
  if (!generation->is_number_unsigned() && !(generation->is_number_integer() && generation->get<int64_t>() >= 0)) {
    *error = "invalid type for `generation`: expected an unsigned integer";
    return std::nullopt;
  }
  r.generation = generation->get<uint64_t>();
  if (!read_text_member(value, "state", r.state, error)) return std::nullopt;
  if (r.state != "running" && r.state != "interrupted" && r.state != "stopped") {
    *error = "unknown variant `" + r.state + "` for `state`, expected `running`, `interrupted` or `stopped`";
    return std::nullopt;
  }
  return r;
}

OrderedJson record_json(const BrowserSessionRecord& r) {
  // The ordered type keeps members in the order they are set here, which is the order they have in
  // the file.
  OrderedJson out = OrderedJson::object();
  out["browser_id"] = r.browser_id;
  out["session_id"] = r.session_id;
  out["worktree_path"] = r.worktree_path;
  out["owner_id"] = r.owner_id;
  out["profile"] = r.profile;
  out["url"] = r.url;
  out["title"] = r.title;
  out["generation"] = r.generation;
  out["state"] = r.state;
  return out;
}

// Through ".<stem>-<uuid>.json" in the home: created exclusively 0600,
// written, synced and renamed over the target. A failed write removes its
// temporary file.
std::optional<std::string> replace_state_file(const std::string& home, const std::string& stem,
                                              const std::string& target, std::string_view bytes) {
  const std::string temporary = join_path(home, "." + stem + "-" + new_uuid_v4() + ".json");
  // Exclusive creation fails rather than opening a file or link that already has this name.
  ScopedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return "Cannot persist browser sessions: " + os_error_text(errno);
  IoError io;
  std::optional<std::string> failed;
  // The sync comes before the rename, so the target's name does not pass to data that may still be
  // unwritten. The rename stays within one folder and swaps the file in one step: a reader sees
  // the old content or the new, not a part.
  if (!write_all(fd.get(), bytes, &io)) {
    failed = io.text;
  } else if (::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), join_path(home, target).c_str()) != 0) {
    failed = os_error_text(errno);
  }
  // The error text was taken before this call, which may change errno.
  if (failed) ::unlink(temporary.c_str());
  return failed;
}

}  // namespace

// The map key is used as it stands and is not compared with the record's own "browser_id".
std::optional<BrowserRegistry> parse_browser_registry(std::string_view text, std::string* error) {
  auto parsed = parse_json_strict_naming_keys(text, error);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) {
    *error = "invalid type: expected a map of session records";
    return std::nullopt;
  }
  BrowserRegistry registry;
  for (const auto& [id, value] : parsed->items()) {
    auto record = parse_record(value, error);
    if (!record) return std::nullopt;
    registry.emplace(id, std::move(*record));
  }
  return registry;
}

std::string serialize_browser_registry(const BrowserRegistry& registry) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [id, record] : registry) out[id] = record_json(record);
  // Bytes that are not valid UTF-8, as a title might contain, are written as the replacement
  // character; the default handling would throw and stop the save.
  return out.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<BrowserJournal> parse_browser_journal(std::string_view text, std::string* error) {
  auto parsed = parse_json_strict(text, error);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) {
    *error = "invalid type: expected a map of operations";
    return std::nullopt;
  }
  BrowserJournal journal;
  // Entries are not checked here, which is why the code that reads them tests for an object first.
  for (auto& [key, entry] : parsed->items()) journal.emplace(key, entry);
  return journal;
}

std::string serialize_browser_journal(const BrowserJournal& journal) {
  Json out = Json::object();
  for (const auto& [key, entry] : journal) out[key] = entry;
  return dump_json(out);
}

BrowserSessionRecord browser_record_from_page(const BrowserPage& page) {
  BrowserSessionRecord r;
  r.browser_id = page.browser_id;
  r.session_id = page.session_id;
  r.worktree_path = page.worktree_path;
  r.owner_id = page.owner_id;
  r.profile = page.profile;
  // The state for a page whose browser is gone or has stopped; it becomes "running" below only
  // while the connection is up.
  r.state = "interrupted";
  if (page.browser && page.browser->connection) {
    const ChromiumConnection& connection = *page.browser->connection;
    LivePageState& live = *connection.live_state;
    // One lock for all three values, so address, title and generation belong to the same moment.
    // Callers may already hold `registry_lock`, so code that holds this lock must not go on to
    // take that one.
    std::lock_guard<std::mutex> lock(live.lock);
    r.url = live.url;
    r.title = live.title;
    r.generation = live.generation;
    if (!connection.stopped.load()) r.state = "running";
  }
  return r;
}

std::optional<std::string> persist_browser_registry(BrowserHostState& state) {
  // Held to the end so that saves run one after another and an older state cannot be written over
  // a newer one.
  std::lock_guard<std::mutex> persist(state.persist_lock);
  std::vector<std::shared_ptr<BrowserPage>> pages;
  {
    std::lock_guard<std::mutex> lock(state.pages_lock);
    // The shared pointers keep the pages alive after `pages_lock` is released, so it need not be
    // held during the file writes.
    for (const auto& [id, page] : state.pages) pages.push_back(page);
  }
  {
    std::lock_guard<std::mutex> lock(state.registry_lock);
    // Overwrites the records of pages in memory; sessions without a page keep the record they had.
    for (const auto& page : pages) state.registry[page->browser_id] = browser_record_from_page(*page);
    if (auto failed = replace_state_file(state.home, "sessions", "sessions.json",
                                         serialize_browser_registry(state.registry))) {
      return failed;
    }
  }
  {
    // Written after the sessions, so a result in the journal file does not precede its session's
    // record. If the host dies between the two writes, the session is listed while its operation
    // still reads as pending.
    std::lock_guard<std::mutex> lock(state.operations_lock);
    if (auto failed = replace_state_file(state.home, "operations", "operations.json",
                                         serialize_browser_journal(state.operations))) {
      return failed;
    }
  }
  // Syncing the folder makes the renames themselves last through a power loss. Both files are
  // already in place, so a failure here is ignored.
  ScopedFd dir(::open(state.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) (void)::fsync(dir.get());
  return std::nullopt;
}

}  // namespace qm::browser
