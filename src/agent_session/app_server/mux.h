// The multiplexer of a shared app server: several Chats speak JSON-RPC over
// one process as if each had it to itself. Chat request ids are rewritten to
// "<run id>:<id>", threads are owned by the Chats that started, resumed or
// forked them, and the daemon performs the server's initialize once for all.
// Everything here runs under the server lock of its SharedAppServer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_session/chat_run.h"
#include "base/json.h"

namespace qm::agent_session::app_server {

struct SharedAppServer;

inline constexpr size_t kMaxUnroutedNotifications = 256;
inline constexpr size_t kMaxChatInputBuffer = 16777216;
inline constexpr const char* kDaemonIdPrefix = "quillmoret-daemon:";
inline constexpr const char* kDaemonInitializeId = "quillmoret-daemon:initialize";
inline constexpr const char* kChatInputNotAnObject = "Chat input was not a JSON object and was dropped";
inline constexpr const char* kUnownedAnswerDropped =
    "Chat answered an app-server request that was not sent to it; the answer was dropped";

struct ChatRoute {
  std::map<std::string, std::string> active_turns;  // thread id -> turn id, from turn/started
  Json command_environment = Json::object();        // the Chat's identity variables
};

struct InitializeWaiter {
  std::string run_id;
  Json id;  // the Chat's own id of its initialize
};

enum class InitializeStage { kNotStarted, kPending, kReady };

struct MuxState {
  // Chats in attach order; the first takes server requests naming no thread.
  std::vector<std::string> attach_order;
  // Notifications for threads nobody owns yet, oldest first.
  std::deque<std::pair<std::string, Json>> unrouted;
  InitializeStage initialize_stage = InitializeStage::kNotStarted;
  std::vector<InitializeWaiter> initialize_waiters;  // while pending
  Json initialize_result;                            // once ready
  std::map<std::string, ChatRoute> chats;
  // Never an empty list. Looked up by the ids a line names, viewed where it holds them.
  std::map<std::string, std::vector<std::string>, std::less<>> thread_owners;
  std::map<std::string, std::string> server_requests;             // request-id text -> run id
  std::map<std::string, std::pair<std::string, std::string>> pending_turn_starts;  // -> (run id, thread id)
  std::set<std::string> pending_thread_requests;
  std::set<std::string, std::less<>> orphan_threads;
  uint64_t request_counter = 0;
};

// One message the multiplexer produced: for a Chat when `run_id` is set, for
// the app server otherwise.
struct OutgoingItem {
  std::optional<std::string> run_id;
  Json message;
  // The message's compact text (dump_json) when it was read without a tree;
  // `message` is then null. It views the line being routed: such items are
  // published before the routing of that line returns.
  std::optional<std::string_view> text;
  // With a text: the provider session id it names (provider_session_id_named).
  std::optional<std::string_view> named_session_id;
};
using OutgoingItems = std::vector<OutgoingItem>;

// The compact JSON text of an id: the key of every id table.
std::string request_id_text(const Json& id);
// The id a Chat's request carries on the app-server side: "<run id>:<id text>".
std::string rewrite_chat_request_id(const std::string& run_id, const Json& id);
std::string next_daemon_request_id(MuxState& mux, const char* word);
Json send_turn_interrupt(MuxState& mux, const std::string& thread_id, const std::string& turn_id);
// threadId, else thread.id, else conversationId, whichever is a string first.
std::optional<std::string> thread_id_of(const Json* params);
bool supports_turn_command_environment(const MuxState& mux);
OutgoingItems assign_thread_to_chat(MuxState& mux, const std::string& thread_id, const std::string& run_id);
OutgoingItems broadcast_to_chats(const MuxState& mux, Json message);
std::optional<std::string> find_chat_server_request(const MuxState& mux, const std::string& run_id);

// Forgets a Chat whose `attached` entry was removed: interrupts of its turns,
// unsubscriptions of the threads only it owned, error answers to the server
// requests it left unanswered, in that order.
OutgoingItems detach_chat_route(MuxState& mux, const std::string& run_id);

// The routing of one complete line of app-server output. Diagnostics and
// records for Chats are appended to `deliveries`.
void route_app_server_line(SharedAppServer& server, std::string_view line, ChatDeliveries& deliveries);

// The text a Chat writes, under the server lock: buffered up to its last line
// feed, then routed line by line. Nothing on success, else the failure text;
// lines handled before a failure stay handled. The caller delivers the
// events in `deliveries` after releasing the lock.
std::optional<std::string> write_chat_input_locked(SharedAppServer& server, const std::string& run_id,
                                                   std::string_view text, ChatDeliveries& deliveries);
// The same, taking the server lock and delivering the events.
std::optional<std::string> write_chat_input(SharedAppServer& server, const std::string& run_id,
                                            std::string_view text);

// The output reader's body: every line of the app server's standard output,
// until end of file. Owns the descriptor. A routing thread of its own routes
// the lines of each read, in order, while the next ones are read; the body
// returns once every line read was routed and delivered.
void run_app_server_mux(std::shared_ptr<SharedAppServer> server, int stdout_fd);

}  // namespace qm::agent_session::app_server
