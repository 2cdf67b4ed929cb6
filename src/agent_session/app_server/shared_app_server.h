// One app-server process of the product's own agent program, shared by the
// Chats of one client that run the same command with the same environment
// (the identity key). The record, the registry decision to reuse or start a
// server, attaching and detaching Chats, and the five threads that serve it:
// writer, output reader (the multiplexer, which routes on a thread of its
// own), diagnostics reader, exit watcher and idle reaper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_session/agent_registry.h"
#include "agent_session/app_server/mux.h"
#include "agent_session/chat_start.h"

namespace qm::agent_session::app_server {

inline constexpr const char* kThreadUnloadDelayArgument = "thread_unload_delay_secs=0";

// An unbounded first-in first-out queue of lines for the process's standard
// input. Sending fails once the receiving writer has ended; receiving ends
// once the sender closed and nothing is left.
class LineQueue {
 public:
  bool send(std::string line);
  std::optional<std::string> receive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

struct AttachedChat {
  std::string input_buffer;  // written so far, not yet ending with a line feed
  std::shared_ptr<ChatRun> run;
};

// Every field is guarded by `lock`, the server lock: taken after the chat
// lock and before any run lock.
struct SharedAppServer {
  std::mutex lock;
  std::shared_ptr<LineQueue> input_queue;  // absent once the process exited or a send failed
  MuxState mux;
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  std::map<std::string, AttachedChat> attached;
  bool exited = false;    // the process exited and every attached Chat completed
  bool stopping = false;  // the daemon is ending the process
  std::optional<ChatEventSink> event_sink;
  pid_t process_group = 0;
};

// Neither stop flag is set; takes the server lock.
bool app_server_is_running(SharedAppServer& server);
// Registered servers that are running; the caller holds the chat lock.
uint64_t count_running_app_servers(ChatRegistry& registry);

// Events for Chats, collected under the server lock and delivered after it.
// When the run is attached: a diagnostic of that Chat.
void record_chat_diagnostic(SharedAppServer& server, const std::string& run_id, const std::string& text,
                            ChatDeliveries& deliveries);
void broadcast_app_server_diagnostic(SharedAppServer& server, const std::string& text, ChatDeliveries& deliveries);
// Items for a Chat become its provider records while it is attached; items
// for the app server go on the input queue as compact JSON lines.
void publish_provider_record(SharedAppServer& server, OutgoingItems&& items, ChatDeliveries& deliveries);

// The identity key (compact JSON of argv, client, environment and identity
// names) and the Chat's command environment (its identity variables).
inline constexpr const char* kIdentityVariables[] = {
    "QUILLMORET_SHARED_SESSION_ID", "QUILLMORET_SESSION_ID",    "QUILLMORET_WORKSPACE_ID",
    "QUILLMORET_CHAT_RUN_ID",       "QUILLMORET_WORKTREE_PATH", "QUILLMORET_TERMINAL_ID"};
struct AppServerIdentity {
  std::string key;
  Json command_environment = Json::object();
};
// `explicit_env` holds the variables the prepared command sets itself (not
// the ones it inherits or removes).
AppServerIdentity app_server_identity(const std::string& client_id, const std::vector<std::string>& resolved_command,
                                      const std::map<std::string, std::string>& explicit_env);

// The process arguments of a shared start: the resolved command without its
// program and its last word, then "-c", "thread_unload_delay_secs=0",
// "app-server".
std::vector<std::string> app_server_arguments(const std::vector<std::string>& resolved_command);

// What the start prepared for the process.
struct PreparedAppServerCommand {
  std::string program;
  std::vector<std::string> argv;  // argv[0] first
  std::map<std::string, std::string> env;           // the whole environment
  std::map<std::string, std::string> explicit_env;  // the part the command sets itself
  std::string working_dir;
};

// Creates the Chat's run, joins it to a running server of its key that
// reported the per-turn command environment, or to a new one, and writes the
// initial input. The chat lock is held.
StartOutcome spawn_structured_provider(ChatRegistry& registry, const std::string& client_id,
                                       const std::string& run_id, const PreparedAppServerCommand& command,
                                       const std::vector<std::string>& resolved_command, const std::string& cwd,
                                       const std::string& initial_input, const std::string& executable,
                                       const std::optional<std::string>& version);

// Under the server lock (taken here). A reused server must have reported the
// per-turn command environment.
bool attach_chat_to_app_server(SharedAppServer& server, const std::string& run_id, std::shared_ptr<ChatRun> run,
                               Json command_environment, bool require_capability);
// Nothing when the run is not attached. The last Chat leaving a server that
// cannot be reused ends its process group at once.
void detach_chat_from_app_server(const std::shared_ptr<SharedAppServer>& server, const std::string& run_id);

// The idle reaper's pace: a pass every `poll`, a stop once the server has had
// no Chat for `idle`. Tests shorten it before starting servers.
struct IdleReaperTiming {
  std::chrono::milliseconds poll{15000};
  std::chrono::milliseconds idle{120000};
};
void set_idle_reaper_timing(IdleReaperTiming timing);
IdleReaperTiming idle_reaper_timing();
// The reaper's body; ends when the server is gone, stopped or exited.
void reap_idle_app_server(std::weak_ptr<SharedAppServer> server, IdleReaperTiming timing);

}  // namespace qm::agent_session::app_server
