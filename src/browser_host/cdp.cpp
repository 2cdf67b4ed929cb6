/*
 * Talks to Chromium over pipes in the DevTools protocol, as JSON messages that each end in a NUL
 * byte. run_cdp_command enters a reply slot under a new id, writes the command and waits. The read
 * loop cuts the incoming bytes into messages, and handle_cdp_message either fills the slot with
 * the matching id or applies an event to the live page state, which may call for a command in
 * return. The threads share the pending table, the writer lock and the stopped flag; a failed read
 * or write ends in fail_cdp_connection, which wakes the waiting callers.
 */
#include "browser_host/cdp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/log.h"
#include "base/process.h"
#include "base/scoped_fd.h"
#include "base/text.h"
#include "wire/frame_buffers.h"

namespace qm::browser {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxEntryText = 16384;
constexpr size_t kLargeReplyMessage = 256 * 1024;

// A non-object, a missing key and a value of another type all give an empty string, so the event
// code needs no checks of its own.
std::string text_at(const Json& object, const char* key) {
  const Json* value = object.is_object() ? json_member(object, key) : nullptr;
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string console_message(const Json& params) {
  const Json& args = json_member_or_null(params, "args");
  if (!args.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& arg : args) {
    if (!first) out += ' ';
    first = false;
    const Json* value = arg.is_object() ? json_member(arg, "value") : nullptr;
    // Objects and functions arrive without a value and are shown by their description:
    // console.log("a", 1, {}) gives "a 1 Object".
    if (!value) {
      out += text_at(arg, "description");
    } else if (value->is_string()) {
      out += value->get<std::string>();
    } else {
      out += dump_json(*value);
    }
  }
  return cut_to_chars(out, kMaxEntryText);
}

// Prefers the description of the thrown object, then the event's general text, then a fixed text,
// so that an entry is never without a message.
std::string exception_message(const Json& details) {
  const Json& exception = json_member_or_null(details, "exception");
  if (const Json* d = exception.is_object() ? json_member(exception, "description") : nullptr; d && d->is_string()) {
    return cut_to_chars(d->get<std::string>(), kMaxEntryText);
  }
  if (const Json* t = details.is_object() ? json_member(details, "text") : nullptr; t && t->is_string()) {
    return cut_to_chars(t->get<std::string>(), kMaxEntryText);
  }
  return "JavaScript exception";
}

void deliver_reply(ChromiumConnection& connection, uint64_t id, CdpReplySlot::Value value) {
  std::shared_ptr<CdpReplySlot> slot;
  {
    std::lock_guard<std::mutex> lock(connection.pending_lock);
    auto it = connection.pending.find(id);
    if (it == connection.pending.end()) return;  // the caller gave up, or the command was the reader's
    // Removing the entry under the lock means a second reply with this id finds nothing. The
    // shared pointer keeps the slot alive if its waiter gives up before the delivery below.
    slot = std::move(it->second);
    connection.pending.erase(it);
  }
  slot->deliver(std::move(value));
}

// Hands the message of a reply whose waiter reads it itself over unread;
// false for any other message.
bool deliver_reply_message(ChromiumConnection& connection, std::string_view message) {
  // Reads just the id, which spares the reader a full parse. Where this function returns false it
  // has removed nothing, so the caller can still parse the message and deliver it the usual way.
  const auto id = scan_cdp_message_id(message);
  if (!id) return false;
  std::shared_ptr<CdpReplySlot> slot;
  {
    std::lock_guard<std::mutex> lock(connection.pending_lock);
    auto it = connection.pending.find(*id);
    if (it == connection.pending.end() || !it->second->wants_message) return false;
    slot = std::move(it->second);
    connection.pending.erase(it);
  }
  // A large message goes into a kept frame buffer, which its reader may give
  // back (recycle_frame_buffer) when done with it.
  std::string text = message.size() >= kLargeReplyMessage
                         ? take_frame_buffer(std::max(message.size(), kPooledFrameBufferMinimum))
                         : std::string();
  text.assign(message);
  slot->deliver(CdpReplyMessage{std::move(text)});
  return true;
}

std::string unreadable_reply_text(const std::string& error) { return "Chromium sent an unreadable reply: " + error; }

// A parsed reply's "result", moved out of the message (a cookie list or a
// screenshot is not copied), or its error.
CdpResult parsed_reply_result(Json& reply) {
  // An error wins over a result. A reply with neither counts as a success with a null result.
  if (const Json* failure = json_member(reply, "error")) {
    const Json& text = json_member_or_null(*failure, "message");
    return "Chromium: " + (text.is_string() ? text.get<std::string>() : std::string("command failed"));
  }
  auto result = reply.find("result");
  return result == reply.end() ? Json(nullptr) : std::move(*result);
}

// Shifts in four bits a digit, so "d83d" gives 0xD83D. `code` is written only when all four digits
// are there and valid.
bool is_hex4(std::string_view s, size_t at, unsigned* code) {
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return false;
  }
  *code = v;
  return true;
}

}  // namespace


void CdpReplySlot::deliver(Value value) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The first outcome stays: a reply and a connection failure may both reach the same slot.
    if (value_) return;
    value_ = std::move(value);
  }
  // After the lock is let go: the waiter wakes once, not to block on it.
  // The caller holds the slot, so it outlives the call.
  ready_.notify_all();
}

std::optional<CdpReplySlot::Value> CdpReplySlot::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(lock_);
  // The condition also covers a value that came before the wait began, and wake-ups without one.
  // After a time-out the returned optional is empty.
  ready_.wait_for(lock, limit, [&] { return value_.has_value(); });
  return std::move(value_);
}

ChromiumConnection::~ChromiumConnection() {
  if (writer_fd >= 0) ::close(writer_fd);
}


// Counts code points by skipping continuation bytes, and cuts only in front of a lead byte. With a
// limit of 1, "aé" stops at the first byte of "é" and gives "a"; with 2 it is returned whole.
std::string cut_to_chars(std::string_view text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

void push_bounded_entry(std::deque<Json>& queue, Json entry) {
  queue.push_back(std::move(entry));
  while (queue.size() > kMaxLiveLogEntries) queue.pop_front();
}

// Runs under the state's lock, held by the caller, and therefore sends nothing itself. A command
// owed to Chromium is returned without an id or a session, which handle_cdp_message adds before
// writing it.
std::optional<Json> apply_cdp_event(LivePageState& state, const std::string& method, const Json& params) {
  if (method == "Target.targetInfoChanged") {
    const Json& info = json_member_or_null(params, "targetInfo");
    const Json* target = info.is_object() ? json_member(info, "targetId") : nullptr;
    // These events can concern other targets too, whose titles must not replace this page's.
    if (target && target->is_string() && target->get<std::string>() == state.target_id) {
      state.title = cut_to_chars(text_at(info, "title"), 1024);
    }
  } else if (method == "Page.frameStartedLoading") {
    state.is_loading = true;
  } else if (method == "Page.frameStoppedLoading") {
    state.is_loading = false;
  } else if (method == "Page.screencastFrame") {
    state.frame_sequence += 1;
    Json frame = Json::object();
    frame["data"] = json_member_or_null(params, "data");
    frame["format"] = "jpeg";
    frame["sequence"] = state.frame_sequence;
    frame["metadata"] = json_member_or_null(params, "metadata");
    frame["generation"] = state.generation;
    state.latest_frame = std::move(frame);
    // This sessionId is the one in the event's params and belongs to the screencast; the session
    // of the page is added later at the top level. Chromium holds back further frames while
    // earlier ones stay unacknowledged.
    return Json{{"method", "Page.screencastFrameAck"}, {"params", Json{{"sessionId", json_member_or_null(params, "sessionId")}}}};
  } else if (method == "Page.frameNavigated") {
    const Json& frame = json_member_or_null(params, "frame");
    // Only the main frame has no parent; a navigation inside an iframe leaves the page's URL and
    // frame alone.
    if (frame.is_object() && !frame.contains("parentId")) {
      // Screencast frames carry this number, so a frame from before the navigation can be told
      // from a later one.
      state.generation += 1;
      state.latest_frame.reset();
      // A failed load commits Chromium's error page: the page's URL stays the
      // one it had, not "chrome-error://..." (which a restore could not open).
      if (!json_member_or_null(frame, "unreachableUrl").is_string()) state.url = text_at(frame, "url");
      state.pending_dialog.reset();
    }
  } else if (method == "Page.navigatedWithinDocument") {
    state.url = text_at(params, "url");
  } else if (method == "Runtime.consoleAPICalled") {
    state.console_sequence += 1;
    Json entry = Json::object();
    entry["sequence"] = state.console_sequence;
    const Json& type = json_member_or_null(params, "type");
    entry["level"] = type.is_string() ? type : Json("log");
    entry["message"] = console_message(params);
    entry["timestamp"] = json_member_or_null(params, "timestamp");
    push_bounded_entry(state.console_log, std::move(entry));
  } else if (method == "Runtime.exceptionThrown") {
    const Json& details = json_member_or_null(params, "exceptionDetails");
    Json entry = Json::object();
    entry["message"] = exception_message(details);
    entry["source"] = cut_to_chars(text_at(details, "url"), 2048);
    entry["line"] = json_member_or_null(details, "lineNumber");
    entry["timestamp"] = json_member_or_null(params, "timestamp");
    push_bounded_entry(state.error_log, std::move(entry));
  } else if (method == "Network.responseReceived") {
    const Json& response = json_member_or_null(params, "response");
    Json entry = Json::object();
    entry["request_id"] = cut_to_chars(text_at(params, "requestId"), 128);
    entry["url"] = cut_to_chars(text_at(response, "url"), 4096);
    entry["status"] = json_member_or_null(response, "status");
    entry["mime_type"] = cut_to_chars(text_at(response, "mimeType"), 256);
    push_bounded_entry(state.network_log, std::move(entry));
  } else if (method == "Page.javascriptDialogOpening") {
    state.dialog_sequence += 1;
    Json dialog = params.is_object() ? params : Json::object();
    for (const char* key : {"message", "defaultPrompt", "url"}) {
      if (auto it = dialog.find(key); it != dialog.end() && it->is_string()) {
        *it = cut_to_chars(it->get<std::string>(), kMaxEntryText);
      }
    }
    // The number is set after the copy, so it replaces any "id" in the event itself.
    dialog["id"] = state.dialog_sequence;
    state.pending_dialog = std::move(dialog);
    if (state.dialog_answer) {
      // An answer left in advance serves one dialog: it is cleared here so that the next dialog
      // does not get it too. The dialog stays pending until its closing event arrives.
      DialogAnswer answer = std::move(*state.dialog_answer);
      state.dialog_answer.reset();
      return Json{{"method", "Page.handleJavaScriptDialog"},
                  {"params", Json{{"accept", answer.accept}, {"promptText", answer.prompt_text}}}};
    }
  } else if (method == "Page.javascriptDialogClosed") {
    state.pending_dialog.reset();
  }
  return std::nullopt;
}

std::string replace_lone_surrogate_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    unsigned code = 0;
    if (s[i + 1] != 'u' || !is_hex4(s, i + 2, &code)) {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    unsigned low = 0;
    // A pair takes twelve characters, i to i + 11. Both halves have to be checked before either is
    // copied.
    if (code >= 0xD800 && code <= 0xDBFF && i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
        is_hex4(s, i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(s.substr(i, 12));
      i += 12;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(s.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

// A cheap test that spares most messages the copy made by the repair. It also answers true for an
// escaped backslash followed by "u", which costs a pass but changes nothing.
bool has_backslash_u(std::string_view text) {
  size_t i = 0;
#if defined(__SSE2__)
  const char* p = text.data();
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i u = _mm_set1_epi8('u');
  // Each block against the same block one byte on: a backslash in a lane
  // with a "u" in the lane after it.
  for (; i + 17 <= text.size(); i += 16) {
    // The loop asks for 17 bytes because `next` reads one beyond the 16 of `here`. That extra byte
    // also finds a pair that lies across two blocks.
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, backslash), _mm_cmpeq_epi8(next, u))) != 0) return true;
  }
#endif
  // Searches the bytes the blocks left over, at most 16, or the whole text when built without
  // SSE2.
  return text.substr(i).find("\\u") != std::string_view::npos;
}

// Finds the id without parsing, by following the nesting depth and the last structural character.
// In {"params":{"id":7},"id":3} the first id lies at depth 2, so the answer is 3. Strings are
// skipped whole, so brackets and commas inside them do not count.
std::optional<uint64_t> scan_cdp_message_id(std::string_view s) {
  int depth = 0;
  char last = 0;  // the last structural character seen
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // A key follows "{" or ","; a string after ":" is a value, so {"method":"id"} does not
      // match.
      const bool key_place = depth == 1 && (last == '{' || last == ',');
      size_t end = i + 1;
      while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
      // The string never closes, as in a message that was cut off.
      if (end >= s.size()) return std::nullopt;
      const std::string_view text = s.substr(i + 1, end - i - 1);
      i = end;
      last = '"';
      if (!key_place || text != "id") continue;
      size_t j = end + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
      if (j >= s.size() || s[j] != ':') continue;
      ++j;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
      uint64_t id = 0;
      size_t digits = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9' && digits < 20) {
        id = id * 10 + static_cast<uint64_t>(s[j] - '0');
        ++j;
        ++digits;
      }
      // Nineteen digits always fit in 64 bits, while twenty may overflow. A negative or quoted id
      // leaves no digits and is refused as well.
      if (digits == 0 || digits == 20) return std::nullopt;
      return id;
    }
    if (c == '{' || c == '[') {
      if (depth == 0 && c != '{') return std::nullopt;
      ++depth;
      last = c;
    } else if (c == '}' || c == ']') {
      --depth;
      last = c;
    } else if (c == ',' || c == ':') {
      last = c;
    }
  }
  return std::nullopt;
}

void handle_cdp_message(ChromiumConnection& connection, std::string_view message) {
  std::string repaired;
  if (has_backslash_u(message)) {
    repaired = replace_lone_surrogate_escapes(message);
    // `message` now views `repaired`, which is declared outside the block so that it lives until
    // the function returns.
    message = repaired;
  }
  // The counter spares the scan while no caller wants a raw message. Replies to other callers, and
  // events, fall through to the parse.
  if (connection.message_waiters.load() > 0 && deliver_reply_message(connection, message)) return;
  std::string error;
  auto parsed = parse_json_strict(message, &error);
  if (!parsed) {
    // The id can often still be read from a message that does not parse; its caller then gets the
    // error at once and need not wait for its time-out.
    if (auto id = scan_cdp_message_id(message)) {
      deliver_reply(connection, *id, unreadable_reply_text(error));
    }
    return;
  }
  const Json* id = parsed->is_object() ? json_member(*parsed, "id") : nullptr;
  if (id && id->is_number_unsigned()) {
    const uint64_t reply_id = id->get<uint64_t>();
    std::visit([&](auto&& outcome) { deliver_reply(connection, reply_id, std::move(outcome)); },
               parsed_reply_result(*parsed));
    return;
  }
  const std::string method = text_at(*parsed, "method");
  const Json& params = json_member_or_null(*parsed, "params");
  std::optional<Json> command;
  {
    // The lock covers the state change alone. The write further down can take seconds, and other
    // users of the page state should not wait for the pipe.
    std::lock_guard<std::mutex> lock(connection.live_state->lock);
    command = apply_cdp_event(*connection.live_state, method, params);
  }
  // The id comes from the shared counter, so it cannot clash with a caller's, but it is not
  // entered in the pending table: deliver_reply drops the reply to it.
  if (command) {
    (*command)["id"] = connection.next_id.fetch_add(1);
    (*command)["sessionId"] = text_at(*parsed, "sessionId");
    (void)write_cdp_command(connection, *command);
  }
}

void read_cdp_messages(int fd, ChromiumConnection& connection) {
  std::string message;
  // As much as the pipe holds: a cookie list or a storage read arrives in
  // one read, not a wake-up for every 8 KiB of it.
  constexpr size_t kReadSize = 64 * 1024;
  const auto buf = std::make_unique<char[]>(kReadSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kReadSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    bool lost = false;
    while (!chunk.empty()) {
      // One read may hold several messages or part of one. A chunk of "A", NUL, "B" completes and
      // handles A, then keeps B in `message` until a later read brings its NUL.
      const size_t nul = chunk.find('\0');
      const size_t take = nul == std::string_view::npos ? chunk.size() : nul;
      // The message with its NUL may not pass the limit.
      if (message.size() + take + (nul == std::string_view::npos ? 0 : 1) > kMaxCdpMessageBytes ||
          message.size() + take >= kMaxCdpMessageBytes) {
        // There is no way to go on after an oversized message, so the loop ends and the connection
        // fails.
        lost = true;
        break;
      }
      message.append(chunk.substr(0, take));
      if (nul == std::string_view::npos) break;
      chunk.remove_prefix(nul + 1);
      if (!message.empty()) handle_cdp_message(connection, message);
      message.clear();
    }
    if (lost) break;
  }
  // Reached at end of file, on a read error and on an oversized message alike. An unfinished
  // message is dropped, and the waiting callers are woken with this text.
  fail_cdp_connection(connection, kBrowserDisconnectedText);
}

std::optional<std::string> write_cdp_command(ChromiumConnection& connection, const Json& command) {
  // A command broken off halfway would run into the next one, so a failure here ends the
  // connection and not just this command. fail_cdp_connection does not take the writer lock, so it
  // may be called while that is held.
  auto fail = [&](std::string text) -> std::optional<std::string> {
    fail_cdp_connection(connection, text);
    return text;
  };
  std::string bytes = dump_json(command);
  if (bytes.size() > kMaxCdpMessageBytes) return fail("Chromium command exceeds the size limit");
  bytes.push_back('\0');
  std::unique_lock<std::timed_mutex> lock(connection.writer_lock, std::defer_lock);
  // Held until the last byte is written, because commands from two threads must not mix in the
  // pipe. The timed attempt keeps a caller from waiting endlessly behind a stuck writer.
  if (!lock.try_lock_for(3s)) return fail("Chromium pipe is busy");
  const auto started = Clock::now();
  size_t done = 0;
  while (done < bytes.size()) {
    if (Clock::now() - started > 3s) return fail("Chromium stopped consuming commands");
    ssize_t n = ::write(connection.writer_fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return fail("Chromium pipe closed");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Waits at most 100 ms at a time, so that the 3 s limit is checked again even when the pipe
      // stays full.
      pollfd p{connection.writer_fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    } else if (errno != EINTR) {
      return fail("Chromium pipe failed: " + os_error_text(errno));
    }
  }
  return std::nullopt;
}

namespace {

// Sends one command and waits for what its slot receives.
CdpReplySlot::Value run_cdp_command(ChromiumConnection& connection, const std::optional<std::string>& session_id,
                                    const std::string& method, const Json& params, uint64_t limit_seconds,
                                    bool wants_message) {
  if (connection.stopped.load()) return std::string(kBrowserStoppedText);
  const uint64_t id = connection.next_id.fetch_add(1);
  auto slot = std::make_shared<CdpReplySlot>();
  slot->wants_message = wants_message;
  {
    std::lock_guard<std::mutex> lock(connection.pending_lock);
    if (connection.pending.size() >= kMaxPendingCdpCommands) {
      return std::string("Browser has too many pending commands");
    }
    // Entered before the write, since the reply can reach the reader before the write has
    // returned.
    connection.pending.emplace(id, slot);
  }
  // Raised before the command goes out, or the reader could see 0 and parse a reply that was
  // wanted unread.
  if (wants_message) connection.message_waiters.fetch_add(1);
  // Has to run once on each path out after the count was raised. Erasing does nothing if the
  // reader has already removed the entry.
  auto forget = [&] {
    if (wants_message) connection.message_waiters.fetch_sub(1);
    std::lock_guard<std::mutex> lock(connection.pending_lock);
    connection.pending.erase(id);
  };
  // A connection that stopped meanwhile has drained the table already.
  if (connection.stopped.load()) {
    forget();
    return std::string(kBrowserStoppedText);
  }
  Json command = Json::object();
  command["id"] = id;
  command["method"] = method;
  command["params"] = params;
  if (session_id) command["sessionId"] = *session_id;
  if (auto failed = write_cdp_command(connection, command)) {
    forget();
    return *failed;
  }
  auto value = slot->wait_for(std::chrono::seconds(static_cast<int64_t>(limit_seconds)));
  // After a time-out this makes a late reply find no entry, and frees its place among the pending
  // commands.
  forget();
  if (!value) return "Chromium timed out running " + method;
  return std::move(*value);
}

}  // namespace

CdpResult send_cdp_command(ChromiumConnection& connection, const std::optional<std::string>& session_id,
                           const std::string& method, const Json& params, uint64_t limit_seconds) {
  auto value = run_cdp_command(connection, session_id, method, params, limit_seconds, false);
  if (auto* result = std::get_if<Json>(&value)) return std::move(*result);
  // The slot did not ask for a raw message, so what is not a result can only be an error text.
  return std::get<std::string>(std::move(value));
}

std::variant<CdpReplyMessage, std::string> send_cdp_command_for_message(ChromiumConnection& connection,
                                                                        const std::optional<std::string>& session_id,
                                                                        const std::string& method, const Json& params,
                                                                        uint64_t limit_seconds) {
  auto value = run_cdp_command(connection, session_id, method, params, limit_seconds, true);
  if (auto* message = std::get_if<CdpReplyMessage>(&value)) return std::move(*message);
  if (auto* failure = std::get_if<std::string>(&value)) return std::move(*failure);
  // The reader hands a waiting slot nothing else, but a parsed result is
  // still an answer.
  return CdpReplyMessage{"{\"result\":" + dump_json(std::get<Json>(value)) + "}"};
}

// Turns a message from send_cdp_command_for_message into the same outcome send_cdp_command gives,
// with the parse done on the calling thread and not on the reader's. Valid JSON that is not an
// object gives null.
CdpResult cdp_reply_result(std::string_view message) {
  std::string error;
  auto parsed = parse_json_strict(message, &error);
  if (!parsed) return unreadable_reply_text(error);
  if (!parsed->is_object()) return Json(nullptr);
  return parsed_reply_result(*parsed);
}

CdpResult send_cdp_command(ChromiumHandle& handle, const std::optional<std::string>& session_id,
                           const std::string& method, const Json& params, uint64_t limit_seconds) {
  return send_cdp_command(*handle.connection, session_id, method, params, limit_seconds);
}

void fail_cdp_connection(ChromiumConnection& connection, const std::string& message) {
  // Comes before the drain: a command entered later sees the flag, and one entered earlier is in
  // the table and gets the message. A repeated call finds an empty table.
  connection.stopped.store(true);
  std::map<uint64_t, std::shared_ptr<CdpReplySlot>> drained;
  {
    std::lock_guard<std::mutex> lock(connection.pending_lock);
    drained.swap(connection.pending);
    for (auto& [id, slot] : drained) slot->deliver(message);
  }
  // During an intended shutdown `closing` is set, and the process is not killed from here.
  if (!connection.closing.load() && connection.child) kill_chromium_process_group(*connection.child);
}

void kill_chromium_process_group(ChromiumChild& child) {
  std::lock_guard<std::mutex> lock(child.lock);
  // A reaped pid may already belong to another process, and to killpg a pid of 0 would mean the
  // caller's own group.
  if (child.reaped || child.pid <= 0) return;
  // Signals the group only when the child leads it; the processes Chromium started in that group
  // end with it.
  if (::getpgid(child.pid) == child.pid) ::killpg(child.pid, SIGKILL);
}

}  // namespace qm::browser
