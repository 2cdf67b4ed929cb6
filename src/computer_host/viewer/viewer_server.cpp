/*
 * Takes a viewer's HTTP request from accepted socket to closed connection. The head is read and
 * routed first; a command then needs a bearer token whose grant is still fresh, and after that
 * check its JSON body is read. The command runs as the grant's person, and its outcome goes out
 * through the same response writer as the page and the refusals. Connections share the grants,
 * guarded by viewer_grants_lock, and each computer's controller and artifacts, guarded by that
 * computer's lock. The code here lets go of the grants lock before it takes a computer's lock.
 */
#include "computer_host/viewer/viewer_server.h"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "base/socket_io.h"
#include "computer_host/command.h"
#include "computer_host/viewer/grants.h"
#include "computer_host/viewer/http_request.h"

namespace qm {
std::string_view embedded_computer_viewer_page();
}

namespace qm::computer {

namespace {

using namespace std::chrono_literals;

// Compared with ">", so a grant last renewed 119 whole seconds ago still passes and one at 120 is
// refused.
constexpr uint64_t kGrantRefusedAfterSeconds = 119;
// Compared with "<", so a claim counts through 119 whole seconds and has lapsed at 120.
constexpr uint64_t kViewerClaimSeconds = 120;
constexpr size_t kMaxDrainBytes = 1048576;

// An allow list: a verb missing here is refused before it reaches the dispatcher. The array size
// is part of the type, so adding a verb means raising 16 as well.
constexpr std::array<const char*, 16> kViewerVerbs = {
    "frame", "status",     "take",   "release",    "pause", "resume",    "permissions", "screen-sharing",
    "stop",  "act",        "mode",   "record",     "screenshot", "artifacts", "proof", "artifact-read"};

constexpr const char* kExpiredText = "Viewer expired. Reopen with dev computer view --id <id>.";

bool is_viewer_verb(const std::string& verb) {
  for (const char* v : kViewerVerbs) {
    if (verb == v) return true;
  }
  return false;
}

// The grant's fields, renewed; nullopt for an unknown or stale token.
std::optional<ComputerViewerGrant> renew_grant(ComputerHostState& state, const std::string& token) {
  // The age test and the renewal happen under one lock, so no other thread can change or remove
  // the entry between them. Each accepted request restarts the period: a viewer that polls every
  // few seconds keeps its grant, and one that is silent for 120 seconds loses it.
  const Instant now = state.now();
  std::lock_guard<std::mutex> guard(state.viewer_grants_lock);
  auto it = state.viewer_grants.find(token);
  if (it == state.viewer_grants.end() ||
      whole_seconds_between(it->second.issued_at, now) > kGrantRefusedAfterSeconds) {
    return std::nullopt;
  }
  it->second.issued_at = now;
  // Returns a copy, because the map entry may change once the lock is released.
  return it->second;
}

// A token that has gone from the map in the meantime is skipped without an error.
void stamp_frame(ComputerHostState& state, const std::string& token) {
  const Instant now = state.now();
  std::lock_guard<std::mutex> guard(state.viewer_grants_lock);
  if (auto it = state.viewer_grants.find(token); it != state.viewer_grants.end()) it->second.last_frame_at = now;
}

// The artifact's bytes, from a regular file directly in the computer's
// artifacts folder, opened without following a link.
JsonOutcome read_artifact(Computer& c, const std::string& id) {
  // Points into c.artifacts, so the caller must hold the computer's lock until the result is
  // built.
  const Json* record = nullptr;
  for (const auto& a : c.artifacts) {
    // Entries that are not objects are passed over, and the first match wins if an ID occurs
    // twice.
    if (a.is_object() && json_string_or(a, "artifact_id") == id) {
      record = &a;
      break;
    }
  }
  if (!record) return std::string("Unknown artifact");
  const Json* path = json_member(*record, "path");
  if (!path || !path->is_string()) return std::string("Artifact path missing");
  const std::string file = path->get<std::string>();
  const std::string name = file_name(file);
  // The comparison is on the path's text, so the recorded folder must be spelled exactly as
  // state_dir joined with "artifacts". The name needs its own test: a path ending in
  // "artifacts/.." has the right parent but leads out of the folder.
  if (parent_path(file) != join_path(c.state_dir, "artifacts") || name.empty() || name == "." || name == "..") {
    return std::string("Artifact is outside the computer's artifacts folder");
  }
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link. O_NONBLOCK keeps the
  // open of a FIFO from waiting for a writer while the computer's lock is held; the file type is
  // tested afterwards.
  ScopedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return os_error_text(errno);
  struct stat st {};
  // Type and size come from the open descriptor rather than the path, so they describe the very
  // file that is read below.
  if (::fstat(fd.get(), &st) != 0) return os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return std::string("Artifact is not a regular file");
  constexpr const char* kTooLarge = "Artifact exceeds viewer transfer limit; use its execution-host path";
  // Refuses an oversized file before a buffer of its size is allocated.
  if (static_cast<uint64_t>(st.st_size) > kMaxViewerArtifactBytes) return std::string(kTooLarge);
  // At most one byte past the limit: a file that grew since fstat still fails.
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  // The spare byte lets an unchanged file end without a resize: for 100 bytes the buffer holds
  // 101, one read can fill 100 and the next returns 0. If the file grew and all 101 are filled,
  // the buffer doubles to 202, never beyond the limit plus one.
  size_t got = 0;
  while (got <= kMaxViewerArtifactBytes) {
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kMaxViewerArtifactBytes + 1));
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    // A signal may interrupt the read before any byte arrives; it is tried again with got
    // unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error_text(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxViewerArtifactBytes) return std::string(kTooLarge);
  // Cuts off the unused tail, which would otherwise be encoded as zero bytes.
  bytes.resize(got);
  Json out = Json::object();
  out["artifact"] = *record;
  // Base64 turns 3 bytes into 4 characters, so a file at the limit of 25165824 bytes becomes
  // 33554432 characters of reply.
  out["data"] = encode_base64(bytes);
  return out;
}

JsonOutcome artifact_read(ComputerHostState& state, const ComputerViewerGrant& grant, const Json& body) {
  // argv[0] is the verb and argv[1] the artifact ID; further words are ignored.
  const Json* argv = json_member(body, "argv");
  if (!argv || !argv->is_array() || argv->size() < 2 || !(*argv)[1].is_string()) {
    return std::string("Artifact ID is required");
  }
  ComputerHandle c = state.find(grant.computer_id);
  if (!c) return std::string("Computer no longer exists");
  // Held through the whole file read, since read_artifact keeps a pointer into the artifact list.
  // Other work that needs this computer's lock waits that long.
  std::lock_guard<std::mutex> lock(c->lock);
  return read_artifact(*c, (*argv)[1].get<std::string>());
}

// Renews a claim of this person and tells whether the person holds control.
// nullopt when the computer is gone.
std::optional<bool> keep_control(ComputerHostState& state, const ComputerViewerGrant& grant) {
  ComputerHandle c = state.find(grant.computer_id);
  if (!c) return std::nullopt;
  std::lock_guard<std::mutex> lock(c->lock);
  const Instant now = state.now();
  // The renewal comes before the test below, so this person's own claim is judged by its new time.
  // A claim of another actor is left untouched, and without a claim none is created; both give
  // false.
  if (c->controller && c->controller->actor == grant.actor) c->controller->since = now;
  return c->controller && c->controller->actor == grant.actor &&
         whole_seconds_between(c->controller->since, now) < kViewerClaimSeconds;
}

// run_viewer_command, except that a frame's image is left in `frame_image`
// (the computer's Base64 text, shared) and its member in the result is empty.
JsonOutcome viewer_command_outcome(ComputerHostState& state, const std::string& token, const Json& body,
                                   std::shared_ptr<const std::string>* frame_image) {
  // Copied out so that the grants lock is not held while the verb runs. This looks at presence
  // alone; the age was tested by renew_grant when the call comes from serve.
  std::optional<ComputerViewerGrant> grant;
  {
    std::lock_guard<std::mutex> guard(state.viewer_grants_lock);
    if (auto it = state.viewer_grants.find(token); it != state.viewer_grants.end()) grant = it->second;
  }
  if (!grant) return std::string(kExpiredText);
  // A body that is not an object, or an argv without a string in front, yields an empty verb,
  // which the allow list then refuses like an unknown one.
  const Json* argv = body.is_object() ? json_member(body, "argv") : nullptr;
  const std::string verb = argv && argv->is_array() && !argv->empty() && (*argv)[0].is_string()
                               ? (*argv)[0].get<std::string>()
                               : std::string();
  // Stamped before the command runs, so a frame request counts even when it then fails.
  if (verb == "frame") stamp_frame(state, token);
  JsonOutcome outcome;
  if (!is_viewer_verb(verb)) {
    outcome = std::string("Command is not available to a viewer");
  } else if (verb == "artifact-read") {
    outcome = artifact_read(state, *grant, body);
  } else {
    // The identity and worktree come from the grant, not from the request body. The frame_image
    // pointer is passed along so that the image can be handed back outside the JSON.
    const ComputerViewerContext context{grant->computer_id, grant->actor, grant->worktree_path, frame_image};
    outcome = run_computer_command(state, body, &context);
  }
  // Runs after the verb, so the reported value reflects a claim the verb has just changed. It also
  // runs after a refused or failed verb, which means any request with a known token keeps its
  // person's claim alive.
  const std::optional<bool> controlling = keep_control(state, *grant);
  // An error text gets no "controlling" member, nor does a result whose computer has gone.
  if (auto* result = std::get_if<Json>(&outcome); result && controlling && result->is_object()) {
    (*result)["controlling"] = *controlling;
  }
  return outcome;
}

// Strings at least this long that need no escaping are sent from where they
// lie rather than copied into the reply's text.
constexpr size_t kSeparateStringBytes = 65536;

// A piece of an answer: text made for it, or bytes that live elsewhere.
using ReplyPiece = std::variant<std::string, std::string_view>;

// The compact text of {"result": R}, in pieces: a long member string of R
// that dump_json writes verbatim (an artifact's Base64) is its own piece,
// moved out of R, and a frame's image is sent from the computer's shared
// Base64 text (whose alphabet is written verbatim) in place of the empty
// "image" member, so no frame is copied for a poll.
std::vector<ReplyPiece> result_reply_pieces(Json result, const std::shared_ptr<const std::string>& frame_image) {
  std::vector<ReplyPiece> pieces;
  // A result without members has nothing to split and becomes a single piece.
  if (!result.is_object()) {
    Json reply = Json::object();
    reply["result"] = std::move(result);
    pieces.emplace_back(dump_json(reply));
    return pieces;
  }
  // The JSON is assembled by hand around the pieces. With a frame, {"n":1,"image":""} becomes
  // three: {"result":{"n":1,"image":" then the frame's Base64, then "}}.
  std::string text = "{\"result\":{";
  bool first = true;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (!first) text += ',';
    first = false;
    text += dump_json(Json(it.key()));
    text += ':';
    Json& value = it.value();
    // The empty member marks where the image goes; its own value is dropped when a frame is
    // present.
    const bool image = frame_image && it.key() == "image";
    if (image || (value.is_string() && value.get_ref<const std::string&>().size() >= kSeparateStringBytes &&
                  json_string_written_verbatim(value.get_ref<const std::string&>()))) {
      text += '"';
      pieces.emplace_back(std::move(text));
      if (image) {
        // A view only, so the caller must keep frame_image alive until the reply has been sent.
        pieces.emplace_back(std::string_view(*frame_image));
      } else {
        pieces.emplace_back(std::move(value.get_ref<std::string&>()));
      }
      // Starts the next text piece with the quote that closes the string just placed.
      text = std::string(1, '"');
    } else {
      text += dump_json(value);
    }
  }
  text += "}}";
  pieces.emplace_back(std::move(text));
  return pieces;
}

void answer(int fd, std::string_view status, std::string_view type, std::string_view body) {
  (void)write_computer_viewer_response(fd, status, type, body);
}

void serve(ComputerHostState& state, int fd) {
  (void)set_socket_timeout(fd, SO_RCVTIMEO, 5s);
  (void)set_socket_timeout(fd, SO_SNDTIMEO, 10s);
  // The last partial segment of an answer goes out at once, without waiting
  // for the acknowledgement of the bytes before it.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Head and body go through this one reader, so the body continues where the head ended.
  ViewerByteReader reader(fd);
  auto head_read = read_viewer_request_head(reader);
  // No answer is written for a head that could not be read; the caller closes the connection.
  if (head_read.index() != 0) return;
  const ViewerRequestHead& head = std::get<0>(head_read);
  switch (route_viewer_request(head)) {
    case ViewerRoute::kBadRequest:
      return answer(fd, "400 Bad Request", "text/plain", "Invalid viewer request");
    case ViewerRoute::kForbidden:
      return answer(fd, "403 Forbidden", "text/plain", "Cross-origin request denied");
    case ViewerRoute::kNotFound:
      return answer(fd, "404 Not Found", "text/plain", "Not found");
    case ViewerRoute::kPage:
      return answer(fd, "200 OK", "text/html; charset=utf-8", computer_viewer_page());
    case ViewerRoute::kCommand:
      break;
  }
  const std::string token = viewer_bearer_token(head);
  // The grant is checked (and renewed) before the body is read.
  if (!renew_grant(state, token)) return answer(fd, "401 Unauthorized", "text/plain", kExpiredText);
  auto body_read = read_viewer_request_body(reader, head);
  if (body_read.index() != 0) return;
  // As with an unreadable body, text that does not parse ends the connection without an answer.
  auto body = parse_json_strict(std::get<0>(body_read));
  if (!body) return;
  std::shared_ptr<const std::string> frame_image;
  JsonOutcome outcome = viewer_command_outcome(state, token, *body, &frame_image);
  Json reply = Json::object();
  if (auto* error = std::get_if<std::string>(&outcome)) {
    reply["error"] = *error;
    return answer(fd, "400 Bad Request", "application/json", dump_json(reply));
  }
  const std::vector<ReplyPiece> pieces = result_reply_pieces(std::get<Json>(std::move(outcome)), frame_image);
  // Views are taken once the list of pieces is complete. A short string keeps its characters
  // inside the object, so a vector that grew and moved its pieces would leave earlier views
  // dangling.
  std::vector<std::string_view> views;
  views.reserve(pieces.size());
  for (const ReplyPiece& piece : pieces) {
    views.push_back(std::visit([](const auto& bytes) { return std::string_view(bytes); }, piece));
  }
  (void)write_computer_viewer_response(fd, "200 OK", "application/json", views);
}

}  // namespace

std::string_view computer_viewer_page() { return embedded_computer_viewer_page(); }

JsonOutcome run_viewer_command(ComputerHostState& state, const std::string& token, const Json& body) {
  std::shared_ptr<const std::string> frame_image;
  JsonOutcome outcome = viewer_command_outcome(state, token, body, &frame_image);
  // Puts the image back into its member as a copy, for callers that want one self-contained
  // result.
  if (auto* result = std::get_if<Json>(&outcome); result && frame_image && result->is_object()) {
    (*result)["image"] = *frame_image;
  }
  return outcome;
}

std::optional<std::string> write_computer_viewer_response(int fd, std::string_view status,
                                                          std::string_view content_type, std::string_view body) {
  const std::string_view pieces[] = {body};
  return write_computer_viewer_response(fd, status, content_type, pieces);
}

std::optional<std::string> write_computer_viewer_response(int fd, std::string_view status,
                                                          std::string_view content_type,
                                                          std::span<const std::string_view> body) {
  // Counts bytes over all pieces: 40, 90000 and 3 give a Content-Length of 90043. The client
  // relies on it to find the end of the body.
  size_t length = 0;
  for (std::string_view piece : body) length += piece.size();
  std::string head;
  head.reserve(512);
  head.append("HTTP/1.1 ").append(status).append("\r\n");
  head.append("Content-Type: ").append(content_type).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  // The policy starts from 'none' and opens what an inline page needs: its own script and style,
  // data and blob images, blob media, and requests to its own origin.
  head.append(
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
      "img-src data: blob:; media-src blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'none'\r\n"
      "Connection: close\r\n"
      "\r\n");
  // Head and body in one send, the body from where it lies.
  std::vector<std::string_view> all;
  all.reserve(body.size() + 1);
  all.push_back(head);
  all.insert(all.end(), body.begin(), body.end());
  // After a failed send the drain is skipped, since the client did not get the whole answer.
  if (auto failed = send_all_pieces(fd, all)) return failed;
  // Closing a TCP socket with unread input can reset the connection and cost the client the
  // answer. That matters for refusals such as the 401, which are sent before the request body is
  // read.
  finish_sending_and_drain(fd, kMaxDrainBytes, 1s);
  return std::nullopt;
}

void serve_computer_viewer_connection(const std::shared_ptr<ComputerHostState>& state, int raw_fd) {
  // Owns the descriptor, so every early return in serve still closes it.
  ScopedFd fd(raw_fd);
  serve(*state, fd.get());
}

void computer_viewer_accept(std::shared_ptr<ComputerHostState> state, int listener) {
  set_current_thread_name("computer-viewer");
  // Can live on this stack because the function does not return. The lambda holds its own shared
  // pointer to the host state.
  std::atomic<int> connections{0};
  accept_bounded_connections(listener, connections, kMaxViewerConnections, [state](int fd) {
    set_current_thread_name("computer-view-c");
    serve_computer_viewer_connection(state, fd);
  });
}

}  // namespace qm::computer
