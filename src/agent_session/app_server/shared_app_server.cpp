/*
 * Finds or starts the process that serves a Chat, attaches and detaches Chats, and ends the
 * process when it is no longer wanted. spawn_structured_provider tries the running servers of the
 * Chat's identity key and otherwise starts one with its threads, then writes the initial input.
 * Messages for the process pass through a LineQueue to the writer thread. Events for Chats are
 * collected as deliveries under the server lock and handed to the sink after its release. The
 * flags `exited` and `stopping`, set under that lock, decide whether a Chat may still attach and
 * whether the group may still be signalled.
 */
#include "agent_session/app_server/shared_app_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <variant>

#include "agent_session/process_group.h"
#include "agent_session/provider_threads.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace qm::agent_session::app_server {

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_timing. Each server start copies the timing into its reaper, so a change reaches only
// servers started afterwards.
std::mutex g_timing_lock;
IdleReaperTiming g_timing;

bool is_identity_variable(const std::string& name) {
  for (const char* identity : kIdentityVariables) {
    if (name == identity) return true;
  }
  return false;
}

// Signals the group only while the process has not been reaped, so the
// group id cannot have been handed to somebody else meanwhile.
void terminate_server_group(SharedAppServer& server) {
  pid_t group = 0;
  // Checks `exited` and signals under one hold of the lock, because the exit watcher sets the flag
  // under the same lock before it reaps. False means the process has already been dealt with.
  auto send = [&](int sig) {
    std::lock_guard<std::mutex> guard(server.lock);
    if (server.exited) return false;
    group = server.process_group;
    (void)signal_process_group(group, sig);
    return true;
  };
  // The wait runs without the lock. Holding it would block the exit watcher, which needs it to
  // mark the exit and go on to reap. SIGKILL follows only when the group outlives the grace
  // period, and send checks `exited` again first.
  if (!send(SIGTERM) || wait_process_group_gone(group, term_grace())) return;
  if (!send(SIGKILL)) return;
  (void)wait_process_group_gone(group, kKillGrace);
}

// Stops the group on a thread of its own, so the caller does not sit through the grace periods.
// The thread's shared pointer keeps the record alive until it is done.
void kill_app_server_group(std::shared_ptr<SharedAppServer> server) {
  try {
    std::thread([server = std::move(server)] { terminate_server_group(*server); }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("could not start the app server stop thread: ") + e.what());
  }
}

// A pipe may accept only part of a line, so the rest is written from `done` onwards. An
// interrupted write is retried; any other error, or a write of nothing, gives up and returns
// false.
bool write_line(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void run_app_server_writer(std::shared_ptr<LineQueue> queue, int stdin_fd) {
  // A process that closed its input answers EPIPE here instead of a signal.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // The mask belongs to this thread alone; the rest of the daemon keeps its own SIGPIPE handling.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // Ends when the sender has closed and the queue is empty, or when a write fails.
  while (auto line = queue->receive()) {
    if (!write_line(stdin_fd, *line)) break;
  }
  // From here on send returns false, which makes publish_provider_record let go of the queue.
  // Without this, lines would pile up with nobody to write them.
  queue->close_receiver();
  ::close(stdin_fd);
}

void read_app_server_diagnostics(std::shared_ptr<SharedAppServer> server, int stderr_fd) {
  std::optional<ChatEventSink> sink;
  {
    std::lock_guard<std::mutex> guard(server->lock);
    sink = server->event_sink;
  }
  read_lines(stderr_fd, [&](std::string_view raw) {
    // Invalid bytes are replaced before the text goes into a record, and a line that is blank
    // after trimming yields no diagnostic.
    const std::string line = to_valid_utf8(trim_ascii(raw));
    if (line.empty()) return;
    ChatDeliveries deliveries;
    {
      std::lock_guard<std::mutex> guard(server->lock);
      broadcast_app_server_diagnostic(*server, line, deliveries);
    }
    deliver_chat_events(std::move(deliveries), sink);
  });
}

// Waits for the exit without reaping, so the group id stays ours until every
// Chat has completed and `exited` is set.
void watch_app_server_exit(std::shared_ptr<SharedAppServer> server, pid_t pid, WatchedThread out_reader,
                           WatchedThread err_reader) {
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  // Only a normal exit has a code: exit(3) gives 3, while death by a signal or a failed waitid
  // gives -1.
  const int32_t exit_code = waited == 0 && info.si_code == CLD_EXITED ? info.si_status : -1;
  // Lets the readers route the last output first, so that a Chat's final records come before its
  // completion.
  join_thread_briefly(out_reader);
  join_thread_briefly(err_reader);
  pid_t group;
  {
    std::lock_guard<std::mutex> guard(server->lock);
    group = server->process_group;
  }
  // Ends helpers of the group that outlived the process itself. It runs without the server lock,
  // since it may take time, and the unreaped process still reserves the group id.
  const MaybeError drain_error = terminate_process_group(group);

  ChatDeliveries deliveries;
  std::optional<ChatEventSink> sink;
  {
    std::lock_guard<std::mutex> guard(server->lock);
    server->exited = true;
    // Wakes the writer if it is waiting on an empty queue, so that it can end and close the
    // process's input.
    if (server->input_queue) server->input_queue->close_sender();
    server->input_queue.reset();
    // Emptying `attached` in the same hold of the lock that sets `exited` means no Chat can join
    // in between, and a later detach finds no entry and returns.
    std::map<std::string, AttachedChat> attached = std::move(server->attached);
    server->attached.clear();
    for (auto& [run_id, chat] : attached) {
      // Taken inside the server lock, which is the required order: server lock first, run lock
      // second.
      std::lock_guard<std::mutex> run_guard(chat.run->lock);
      if (chat.run->completed) continue;
      // The diagnostic goes in ahead of the completion, so the completion stays the Chat's last
      // record here.
      if (drain_error) {
        deliveries.push_back({chat.run, ingest_provider_record(*chat.run, run_id, kDiagnostic, std::nullopt,
                                                               "failed to drain provider process group: " + *drain_error,
                                                               std::nullopt)});
      }
      deliveries.push_back({chat.run, record_chat_completion(*chat.run, run_id, exit_code)});
    }
    sink = server->event_sink;
  }
  // Reaping frees the process id for reuse, so it comes after `exited` is set and
  // terminate_server_group has stopped signalling. There is nothing to reap this way when waitid
  // failed.
  if (waited == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  deliver_chat_events(std::move(deliveries), sink);
}

// Owns the six pipe ends. Whatever has not been taken is closed on destruction, so a failed start
// needs no cleanup of its own.
struct AppServerPipes {
  int fds[6] = {-1, -1, -1, -1, -1, -1};  // stdin r/w, stdout r/w, stderr r/w
  ~AppServerPipes() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool open() {
    for (int i = 0; i < 6; i += 2) {
      // Each pass fills a read end at i and a write end at i + 1. O_CLOEXEC keeps the daemon's
      // ends out of child processes; a child holding the write end of its own input would never
      // see end of file.
      if (::pipe2(fds + i, O_CLOEXEC) != 0) return false;
    }
    return true;
  }
  // Hands over the descriptor: the caller must close it, and the -1 left behind keeps the
  // destructor from closing it again.
  int take(int index) {
    int fd = fds[index];
    fds[index] = -1;
    return fd;
  }
};

std::vector<std::string> env_list(const std::map<std::string, std::string>& env) {
  std::vector<std::string> list;
  list.reserve(env.size());
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

// Starts the process and its threads; the server, or the failure text.
std::variant<std::shared_ptr<SharedAppServer>, std::string> start_app_server(
    const PreparedAppServerCommand& command, const std::optional<ChatEventSink>& sink) {
  AppServerPipes pipes;
  if (!pipes.open()) return "failed to start structured provider process: " + os_error_text(errno);
  SpawnSpec spec;
  spec.program = command.program;
  spec.argv = command.argv;
  spec.env = env_list(command.env);
  spec.working_dir = command.working_dir;
  // The child gets the read end of its input and the write ends of both outputs. The daemon closes
  // its copies of these after the spawn, or its readers would never reach end of file.
  spec.stdin_fd = pipes.fds[0];
  spec.stdout_fd = pipes.fds[3];
  spec.stderr_fd = pipes.fds[5];
  int spawn_error = 0;
  std::optional<pid_t> pid = spawn_process(spec, &spawn_error);
  if (!pid) return "failed to start structured provider process: " + os_error_text(spawn_error);
  ::close(pipes.take(0));
  ::close(pipes.take(3));
  ::close(pipes.take(5));

  auto server = std::make_shared<SharedAppServer>();
  server->input_queue = std::make_shared<LineQueue>();
  server->event_sink = sink;
  server->process_group = *pid;
  try {
    std::thread(run_app_server_writer, server->input_queue, pipes.take(1)).detach();
    WatchedThread out_reader = start_watched_thread([server, fd = pipes.take(2)] { run_app_server_mux(server, fd); });
    WatchedThread err_reader = start_watched_thread([server, fd = pipes.take(4)] { read_app_server_diagnostics(server, fd); });
    std::thread(watch_app_server_exit, server, *pid, std::move(out_reader), std::move(err_reader)).detach();
    // The reaper holds only a weak pointer, so a sleeping pass does not keep a finished server's
    // record alive.
    std::thread(reap_idle_app_server, std::weak_ptr<SharedAppServer>(server), idle_reaper_timing()).detach();
  } catch (const std::system_error& e) {
    // Threads already running end with the process's pipes.
    if (server->input_queue) server->input_queue->close_sender();
    stop_child_and_group(*pid, *pid);
    return std::string("failed to start structured provider process: ") + e.what();
  }
  return server;
}

// The running servers of a key, the stopped ones dropped.
std::vector<std::shared_ptr<SharedAppServer>>& running_servers_of(ChatRegistry& registry, const std::string& key) {
  // Creates an empty list for an unknown key. The reference points into the registry, so a server
  // pushed onto it is registered. Dropping a stopped one releases only the registry's share; its
  // threads keep theirs until they finish.
  auto& servers = registry.app_servers[key];
  std::erase_if(servers, [](const std::shared_ptr<SharedAppServer>& s) { return !app_server_is_running(*s); });
  return servers;
}

}  // namespace

bool LineQueue::send(std::string line) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (receiver_closed_ || sender_closed_) return false;
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

std::optional<std::string> LineQueue::receive() {
  std::unique_lock<std::mutex> guard(lock_);
  // Lines queued before the close are still handed out: after two sends and close_sender, receive
  // returns both lines and then nothing.
  ready_.wait(guard, [&] { return !lines_.empty() || sender_closed_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void LineQueue::close_sender() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    sender_closed_ = true;
  }
  ready_.notify_all();
}

void LineQueue::close_receiver() {
  std::lock_guard<std::mutex> guard(lock_);
  receiver_closed_ = true;
  // Lines still waiting are discarded, as the writer that would have sent them has ended.
  lines_.clear();
}

bool app_server_is_running(SharedAppServer& server) {
  std::lock_guard<std::mutex> guard(server.lock);
  // `stopping` counts too: a server being ended may still have a live process, but must not take
  // new Chats.
  return !server.exited && !server.stopping;
}

uint64_t count_running_app_servers(ChatRegistry& registry) {
  uint64_t count = 0;
  for (const auto& [key, servers] : registry.app_servers) {
    for (const auto& server : servers) count += app_server_is_running(*server) ? 1 : 0;
  }
  return count;
}

void record_chat_diagnostic(SharedAppServer& server, const std::string& run_id, const std::string& text,
                            ChatDeliveries& deliveries) {
  // The caller must hold the server lock, which guards `attached`; only the run lock is taken
  // here.
  auto it = server.attached.find(run_id);
  if (it == server.attached.end()) return;
  ChatRun& run = *it->second.run;
  std::lock_guard<std::mutex> guard(run.lock);
  deliveries.push_back({it->second.run, ingest_provider_record(run, run_id, kDiagnostic, std::nullopt, text, std::nullopt)});
}

void broadcast_app_server_diagnostic(SharedAppServer& server, const std::string& text, ChatDeliveries& deliveries) {
  for (const auto& [run_id, chat] : server.attached) record_chat_diagnostic(server, run_id, text, deliveries);
}

void publish_provider_record(SharedAppServer& server, OutgoingItems&& items, ChatDeliveries& deliveries) {
  for (auto& item : items) {
    if (item.run_id) {
      auto it = server.attached.find(*item.run_id);
      // A Chat that has left gets nothing more; the remaining items are still published in order.
      if (it == server.attached.end()) continue;
      std::lock_guard<std::mutex> guard(it->second.run->lock);
      deliveries.push_back(
          {it->second.run, item.text ? ingest_provider_record_text(*it->second.run, *item.run_id, *item.text,
                                                                   item.named_session_id)
                                     : ingest_provider_record(*it->second.run, *item.run_id, kProviderRecord,
                                                              std::move(item.message), std::nullopt, std::nullopt)});
      continue;
    }
    if (!server.input_queue) continue;
    // The text only views the line being routed, so it is copied before it goes to the writer
    // thread.
    std::string line = item.text ? std::string(*item.text) : dump_json(item.message);
    line += '\n';
    // A failed send means the writer has ended. Dropping the queue makes the check above skip all
    // later items for the process.
    if (!server.input_queue->send(std::move(line))) server.input_queue.reset();
  }
}

AppServerIdentity app_server_identity(const std::string& client_id, const std::vector<std::string>& resolved_command,
                                      const std::map<std::string, std::string>& explicit_env) {
  AppServerIdentity identity;
  Json environment = Json::array();
  Json names = Json::array();
  for (const auto& [name, value] : explicit_env) {
    if (is_identity_variable(name)) {
      // Only the name of an identity variable enters the key; its value goes into the command
      // environment. Two Chats that differ just in the value of QUILLMORET_CHAT_RUN_ID thus share
      // a server, while one lacking the variable gets another key.
      names.push_back(to_valid_utf8(name));
      identity.command_environment[to_valid_utf8(name)] = to_valid_utf8(value);
    } else if (name != "PWD" && name != "OLDPWD") {
      environment.push_back(Json::array({to_valid_utf8(name), to_valid_utf8(value)}));
    }
  }
  Json argv = Json::array();
  for (const auto& word : resolved_command) argv.push_back(to_valid_utf8(word));
  identity.key = dump_json(Json{{"argv", std::move(argv)},
                                {"client", to_valid_utf8(client_id)},
                                {"environment", std::move(environment)},
                                {"identity", std::move(names)}});
  return identity;
}

std::vector<std::string> app_server_arguments(const std::vector<std::string>& resolved_command) {
  std::vector<std::string> argv;
  if (resolved_command.empty()) return argv;
  argv.push_back(resolved_command.front());
  // Skips the last word, which "app-server" replaces: {"p", "-x", "w"} becomes {"p", "-x", "-c",
  // "thread_unload_delay_secs=0", "app-server"}. A single word is kept as the program.
  for (size_t i = 1; i + 1 < resolved_command.size(); ++i) argv.push_back(resolved_command[i]);
  argv.insert(argv.end(), {"-c", kThreadUnloadDelayArgument, "app-server"});
  return argv;
}

StartOutcome spawn_structured_provider(ChatRegistry& registry, const std::string& client_id,
                                       const std::string& run_id, const PreparedAppServerCommand& command,
                                       const std::vector<std::string>& resolved_command, const std::string& cwd,
                                       const std::string& initial_input, const std::string& executable,
                                       const std::optional<std::string>& version) {
  StartOutcome outcome;
  auto run = std::make_shared<ChatRun>();
  run->owner_client_id = client_id;
  run->provider = "quillmoret";
  run->cwd = cwd;
  if (auto it = command.explicit_env.find("QUILLMORET_SHARED_SESSION_ID"); it != command.explicit_env.end()) {
    run->shared_session_id = it->second;
  }
  run->drained = true;
  const AppServerIdentity identity = app_server_identity(client_id, resolved_command, command.explicit_env);

  std::shared_ptr<SharedAppServer> server;
  // Looking the key up first avoids creating an empty list for it before a server exists.
  if (registry.app_servers.count(identity.key)) {
    for (const auto& candidate : running_servers_of(registry, identity.key)) {
      // A candidate may begin stopping after the list was filtered. The attach checks again under
      // the server lock and returns false, and the next candidate is tried.
      if (attach_chat_to_app_server(*candidate, run_id, run, identity.command_environment, true)) {
        server = candidate;
        break;
      }
    }
  }
  if (!server) {
    auto started = start_app_server(command, registry.event_sink);
    if (auto* error = std::get_if<std::string>(&started)) {
      outcome.error = *error;
      return outcome;
    }
    server = std::get<std::shared_ptr<SharedAppServer>>(started);
    // The capability is not required here: a server just started has been sent no input, so it
    // cannot have reported anything yet.
    attach_chat_to_app_server(*server, run_id, run, identity.command_environment, false);
    running_servers_of(registry, identity.key).push_back(server);
  }
  {
    std::lock_guard<std::mutex> guard(run->lock);
    run->shared_app_server = server;
  }
  registry.runs[run_id] = run;

  if (!initial_input.empty()) {
    if (auto error = write_chat_input(*server, run_id, initial_input)) {
      // Undoes the attach and the registration. The server itself is left to the detach, which
      // either stops it at once or starts its idle time.
      detach_chat_from_app_server(server, run_id);
      registry.runs.erase(run_id);
      outcome.error = *error;
      return outcome;
    }
  }
  StartedChat started;
  started.run_id = run_id;
  started.executable = executable;
  started.version = version;
  started.shared_app_server = true;
  outcome.started = std::move(started);
  return outcome;
}

bool attach_chat_to_app_server(SharedAppServer& server, const std::string& run_id, std::shared_ptr<ChatRun> run,
                               Json command_environment, bool require_capability) {
  std::lock_guard<std::mutex> guard(server.lock);
  if (server.exited || server.stopping) return false;
  if (require_capability && !supports_turn_command_environment(server.mux)) return false;
  // Attaching a run id again moves it to the end of the order instead of listing it twice. Its
  // route and input buffer start afresh below.
  std::erase(server.mux.attach_order, run_id);
  server.mux.attach_order.push_back(run_id);
  server.mux.chats[run_id] = ChatRoute{{}, std::move(command_environment)};
  server.attached[run_id] = AttachedChat{{}, std::move(run)};
  // Stops the idle clock. The reaper reads it under the same lock, so either this Chat arrives
  // first and the server stays, or `stopping` is already set and the attach has failed.
  server.idle_since.reset();
  return true;
}

void detach_chat_from_app_server(const std::shared_ptr<SharedAppServer>& server, const std::string& run_id) {
  ChatDeliveries deliveries;
  std::optional<ChatEventSink> sink;
  bool stop_now = false;
  {
    std::lock_guard<std::mutex> guard(server->lock);
    // Makes a second detach harmless, as well as one that comes after the exit watcher has emptied
    // the map.
    if (server->attached.erase(run_id) == 0) return;
    if (server->mux.chats.count(run_id)) {
      // The Chat's entry is already gone, so items addressed to it are dropped, while interrupts
      // and unsubscriptions still reach the process.
      publish_provider_record(*server, detach_chat_route(server->mux, run_id), deliveries);
    }
    if (server->attached.empty()) {
      server->idle_since = Clock::now();
      // Without the capability no later Chat could join this server, so waiting out the idle time
      // would gain nothing. Setting `stopping` under the lock also makes the idle reaper stand
      // down.
      if (!server->exited && !server->stopping && !supports_turn_command_environment(server->mux)) {
        server->stopping = true;
        stop_now = true;
      }
    }
    sink = server->event_sink;
  }
  deliver_chat_events(std::move(deliveries), sink);
  if (stop_now) kill_app_server_group(server);
}

void set_idle_reaper_timing(IdleReaperTiming timing) {
  std::lock_guard<std::mutex> guard(g_timing_lock);
  g_timing = timing;
}

IdleReaperTiming idle_reaper_timing() {
  std::lock_guard<std::mutex> guard(g_timing_lock);
  return g_timing;
}

void reap_idle_app_server(std::weak_ptr<SharedAppServer> weak, IdleReaperTiming timing) {
  for (;;) {
    std::this_thread::sleep_for(timing.poll);
    // The strong pointer lasts for one pass only and is released before the next sleep.
    std::shared_ptr<SharedAppServer> server = weak.lock();
    if (!server) return;
    {
      std::lock_guard<std::mutex> guard(server->lock);
      if (server->exited || server->stopping) return;
      // The idle time is checked once per pass, so a stop can come up to one poll late. With the
      // defaults, a server idle since second 1 has 119 s at the pass at 120 s and stays; the pass
      // at 135 s finds 134 s and stops it.
      if (!server->idle_since || Clock::now() - *server->idle_since < timing.idle) continue;
      // Set before the lock is released, so no Chat can attach between this decision and the
      // signal.
      server->stopping = true;
    }
    terminate_server_group(*server);
    return;
  }
}

}  // namespace qm::agent_session::app_server
