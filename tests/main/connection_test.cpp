/*
 * Drives client connections over a real socket and follows them from handshake and registration
 * through requests and notifications to their end. TestListener runs the serving side and
 * TestClient the other, while log lines and the client registry show what the server did. Handlers
 * are put in through ConnectionTestHooks; BlockingMethod uses them to hold workers until a test
 * lets them go, so a busy pool or a full queue is reached by counting, not by sleeping. Objects
 * that hooks refer to are declared before the listener, because they must outlive it.
 */
#include "main/connection.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <stdexcept>
#include <mutex>

#include "main/client_registry.h"
#include "wire/frame.h"
#include "main/notifications.h"
#include "wire/rpc.h"
#include "support/test_listener.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TestClient;
using test::TestListener;

std::string current_thread_name() {
  // Linux thread names have at most 15 bytes plus the closing NUL, so 16 is enough and longer
  // names arrive cut.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Requests named "test/block" run on a worker and wait until released; the
// test watches how many are running at once.
class BlockingMethod {
 public:
  // The dispatch hook keeps a pointer to this object, so it must live longer than the listener
  // that gets the hooks.
  ConnectionTestHooks hooks() {
    ConnectionTestHooks h;
    // Just these two names go to workers. "test/huge" is not among them and is answered inline on
    // the connection's own thread.
    h.runs_on_worker = [](std::string_view method) { return method == "test/block" || method == "test/where"; };
    h.dispatch = [this](const RpcRequest& request, const ClientContext&, std::optional<RpcResponse>* response) {
      if (request.method == "test/where") {
        const std::string name = current_thread_name();
        {
          // Held for the assignment alone: the name is written on a worker or connection thread
          // and read by the test.
          std::lock_guard<std::mutex> guard(lock_);
          last_thread_ = name;
        }
        // A notification has no id and gets no response, but its thread has been recorded by then,
        // which is what the test looks at.
        if (request.id) *response = make_success_response(*request.id, Json(name));
        return true;
      }
      // The string alone is as long as the largest frame, so with the JSON around it the response
      // can never fit.
      if (request.method == "test/huge") {
        *response = make_success_response(*request.id, Json(std::string(kMaxFrameLength, 'x')));
        return true;
      }
      // False means not handled here, and the request goes on to the normal methods. That is how
      // session/ping still works with these hooks.
      if (request.method != "test/block") return false;
      std::unique_lock<std::mutex> guard(lock_);
      ++running_;
      ++started_;
      changed_.notify_all();
      // released_ is a stock of permits, and each handler that wakes takes one. After release(1)
      // with four waiting, one goes on and three find zero again and keep waiting. Permits given
      // before a handler arrives are not lost.
      changed_.wait(guard, [&] { return released_ > 0; });
      --released_;
      --running_;
      changed_.notify_all();
      *response = make_success_response(*request.id, Json("done"));
      return true;
    };
    return h;
  }

  bool wait_running(int n) {
    std::unique_lock<std::mutex> guard(lock_);
    // Waits for exactly n, not for at least n, so ask for a count at which the handlers stay until
    // the test acts.
    return changed_.wait_for(guard, 20s, [&] { return running_ == n; });
  }
  bool wait_started(int n) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return started_ == n; });
  }
  int running() {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
  }
  void release(int n) {
    std::lock_guard<std::mutex> guard(lock_);
    released_ += n;
    // Workers and the test wait on the same condition variable for different things, so waking
    // just one could pick a thread whose condition is still false.
    changed_.notify_all();
  }
  std::string last_thread() {
    std::lock_guard<std::mutex> guard(lock_);
    return last_thread_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int running_ = 0;
  // Grows and never shrinks, unlike running_. It shows that a fifth request has begun even though
  // the number running is four again.
  int started_ = 0;
  // Permits handed out by release and not yet taken by a handler.
  int released_ = 0;
  std::string last_thread_;
};

TEST(ClientRegistryCount, CountsDistinctClientIdsWhateverTheNumberOfConnections) {
  // With 3 connections each client has one. With 20, client-0 and client-1 have seven each and
  // client-2 six, and the count must still be 3.
  for (size_t connections : {size_t{3}, size_t{20}}) {
    ClientRegistry registry;
    for (size_t i = 0; i < connections; ++i) {
      registry.insert(i + 1, ClientSink{"client-" + std::to_string(i % 3), std::make_shared<OutboundQueue>(),
                                        i % 2 ? ChannelRole::kTerminal : ChannelRole::kControl});
    }
    EXPECT_EQ(registry.connected_client_count(), 3u) << connections;
    EXPECT_EQ(registry.client_ids(), (std::vector<std::string>{"client-0", "client-1", "client-2"}));
    // Connections are removed by their own number, not by client id, and a second removal of the
    // same number reports that nothing was there.
    ASSERT_TRUE(registry.remove(1));
    EXPECT_FALSE(registry.remove(1));
  }
}

TEST(ClientConnection, HandshakeMustArriveWithinFiveSecondsButAnIdleClientStays) {
  LogCapture log;
  TestListener listener;
  TestClient silent;
  ASSERT_TRUE(silent.connect(listener.socket_path()));
  TestClient idle = listener.client("idle-app");
  // This wait is also the idle time of the other client: by the time the silent one is dropped,
  // idle has sent nothing since its handshake.
  EXPECT_TRUE(silent.wait_closed(15s));
  EXPECT_TRUE(log.contains("Daemon client handshake failed: Failed to read handshake frame: "));
  auto pong = idle.call("session/ping");  // well past the 5 seconds
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["id"], 1);
}

TEST(ClientConnection, LogsConnectAndDisconnectAndCountsClientIdsOnce) {
  LogCapture log;
  TestListener listener;
  {
    TestClient control = listener.client("app");
    TestClient terminal = listener.client("app", ChannelRole::kTerminal);
    TestClient other = listener.client("other", ChannelRole::kBulk);
    // Three connections but two client ids: registration counts the former, connected_client_count
    // the latter.
    ASSERT_TRUE(listener.wait_registered(3));
    EXPECT_EQ(listener.clients().connected_client_count(), 2u);
    EXPECT_TRUE(log.contains("client connected: app role=Control (sink #"));
    EXPECT_TRUE(log.contains("client connected: app role=Terminal (sink #"));
    EXPECT_TRUE(log.contains("client connected: other role=Bulk (sink #"));
  }
  ASSERT_TRUE(listener.wait_live_connections(0));  // each logs its end before it finishes
  EXPECT_EQ(log.count("client disconnected: other (sink #"), 1u);
  // The log has one line per connection, so the id that was counted once above appears twice here.
  EXPECT_EQ(log.count("client disconnected: app (sink #"), 2u);
}

// What is sent to a client right after its ack reaches it, behind the ack.
TEST(ClientConnection, AClientIsReachableAsSoonAsItHasItsAck) {
  TestListener listener;
  // Repeated because a gap between ack and registration would be short and show up just now and
  // then.
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "app-" + std::to_string(i);
    TestClient client = listener.client(id);
    // There is deliberately no wait for registration before this. A result of 0 would mean that
    // the client had its ack before the registry knew it.
    ASSERT_EQ(broadcast_notification(listener.clients(), "marker", Json{{"n", i}}, id, ChannelRole::kControl), 1u);
    auto message = client.read_message(10s);
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["method"], "marker");
  }
}

TEST(ClientConnection, AnswersInlineDropsUnreadableFramesAndRequestsWithoutId) {
  LogCapture log;
  TestListener listener;
  TestClient app = listener.client("app");
  ASSERT_TRUE(app.send_raw(R"({"jsonrpc":"2.0","id":-1,"method":"session/ping"})"));
  ASSERT_TRUE(app.send_notification("session/ping"));
  const uint64_t id = app.send_request("session/ping");
  auto first = app.read_message(20s);
  ASSERT_TRUE(first);
  // Inline requests are answered in order, so this answer coming first proves that neither the
  // frame with id -1 nor the notification before it got one.
  EXPECT_EQ((*first)["id"], id);
  EXPECT_FALSE(first->contains("method"));
  EXPECT_TRUE(log.contains("Failed to parse daemon request: "));
}

TEST(ClientConnection, AnInvalidOrCutFrameEndsTheConnection) {
  // The length is four bytes, highest first: 02 00 00 01 is 2 * 16777216 + 1 = 33554433, one above
  // 32 MiB. The cut payload announces 0x10 = 16 bytes and brings 4. Sizes are given explicitly
  // because the strings contain NUL bytes.
  struct Case {
    const char* name;
    std::string bytes;  // sent after a good request, then the client stops writing
    const char* log;
  } cases[] = {
      {"zero length", std::string("\0\0\0\0", 4), "Daemon client frame read error: Invalid frame length: 0"},
      {"over 32 MiB", std::string("\x02\0\0\x01", 4), "Daemon client frame read error: Invalid frame length: 33554433"},
      {"cut length", std::string("\0\0", 2), "Daemon client frame read error: EOF while reading frame length"},
      {"cut payload", std::string("\0\0\0\x10{\"a\"", 8), "Daemon client frame read error: EOF while reading frame payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TestListener listener;
    TestClient app = listener.client("app");
    ASSERT_TRUE(app.call("session/ping"));
    // The client then closes just its sending half. The server sees the end of the stream in the
    // middle of a frame instead of waiting for the rest, and the client can still observe the
    // close.
    ASSERT_TRUE(app.send_bytes(c.bytes));
    ::shutdown(app.fd(), SHUT_WR);
    EXPECT_TRUE(app.wait_closed(20s));
    EXPECT_TRUE(log.wait_for(c.log));
  }
}

// Large frames, the later ones read into the buffers earlier ones left (and
// read as JSON while they arrive): each is answered, or refused with the
// text and log line, exactly as its text read whole would be, and the
// connection goes on.
TEST(ClientConnection, LargeFramesAreReadAsTheirWholeTextWouldBe) {
  ConnectionTestHooks hooks;
  hooks.dispatch = [](const RpcRequest& request, const ClientContext&, std::optional<RpcResponse>* response) {
    // The answer carries the size of the params written out again and n. A lost or doubled byte
    // changes the size, and megabytes need not travel back.
    if (request.method != "test/size") return false;
    *response = make_success_response(*request.id, Json::array({request.params.dump().size(), request.params["n"]}));
    return true;
  };
  TestListener listener(hooks);
  TestClient app = listener.client("app");
  const std::string big(1536 * 1024, 'x');
  auto request = [&](int id, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"test/size","params":)" + params + "}";
  };
  // The texts vary layout, field order and size and include a repeated key, a raw control
  // character inside a string and text after the closing brace. Number 18 is shorter than those
  // before it and 19 carries 3 MiB, so bytes left over in a reused buffer, or a buffer that fails
  // to grow, would show.
  const std::string texts[] = {
      request(11, R"({"n":1,"t":")" + big + R"("})"),
      request(12, R"({"n":2,"t":")" + big + R"("})"),
      " {\"id\" : 13 ,\"method\":\"test/size\",\"jsonrpc\":\"2.0\", \"params\": {\"n\": 3.5e0, \"t\": \"\\u00e9\xc3\xa9" + big + "\\n\"} }\n",
      R"(["2.0",14,"test/size",{"n":4,"t":")" + big + R"("}])",
      request(15, R"({"n":5,"n":6,"t":")" + big + R"("})"),
      request(16, R"({"n":6,"t":")" + big.substr(0, 1000) + "\x01" + big + R"("})"),
      request(17, R"({"n":7,"t":")" + big + R"("})") + " x",
      request(18, R"({"n":8,"t":")" + big.substr(0, 1100 * 1024) + R"("})"),
      request(19, R"({"n":9,"t":")" + big + big + R"("})"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // New for each text, so an error logged for an earlier one cannot satisfy the check.
    LogCapture log;
    std::string error;
    // Parsing the whole text at once decides what is expected, so the test need not say which
    // texts are refused.
    const auto expected = parse_rpc_request(text, &error);
    ASSERT_TRUE(app.send_raw(text));
    // Sent after every text. For a refused one the pong must be the very next message, which shows
    // that no answer was sent and that the next frame was found at the right place.
    const uint64_t ping = app.send_request("session/ping");
    if (expected) {
      auto answer = app.read_message(20s);
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["id"], *expected->id);
      EXPECT_EQ((*answer)["result"], Json::array({expected->params.dump().size(), expected->params["n"]}));
    } else {
      EXPECT_TRUE(log.wait_for("Failed to parse daemon request: " + error));
    }
    auto pong = app.read_message(20s);
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["id"], ping);
  }
}

TEST(ClientConnection, BackgroundMethodsRunOnWorkersOnlyWhenTheyHaveAnId) {
  BlockingMethod method;
  TestListener listener(method.hooks());
  TestClient app = listener.client("app");
  auto with_id = app.call("test/where");
  ASSERT_TRUE(with_id);
  EXPECT_EQ((*with_id)["result"], "quillmoret-daem");  // the 15-byte cut of the worker's name
  ASSERT_TRUE(app.send_notification("test/where"));
  ASSERT_TRUE(app.call("session/ping"));  // inline, so served after the line above
  // The first call left the worker's name in last_thread_. A different name therefore proves both
  // that the notification ran and that it ran off the workers.
  EXPECT_NE(method.last_thread(), "quillmoret-daem");
}

TEST(ClientConnection, FourWorkersServeInParallelAndTheFifthRequestWaits) {
  BlockingMethod method;
  TestListener listener(method.hooks());
  TestClient app = listener.client("app");
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(app.send_request("test/block"));
  ASSERT_TRUE(method.wait_running(4));
  // Inline methods are not held up by busy workers.
  ASSERT_TRUE(app.call("session/ping"));
  // Gives a fifth handler time to start if there were a thread for it; the count must still be
  // four afterwards.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(method.running(), 4);
  method.release(1);
  ASSERT_TRUE(method.wait_started(5));  // the fifth took the freed worker
  // One permit was used before, so these four cover the three handlers still held and the fifth.
  method.release(4);
  // Looked up by id, because the workers may finish in any order.
  for (uint64_t id : ids) {
    auto response = app.wait_response(id);
    ASSERT_TRUE(response) << id;
    EXPECT_EQ((*response)["result"], "done");
  }
}

TEST(ClientConnection, ARequestFindingTheWorkerQueueFullEndsTheConnection) {
  LogCapture log;
  BlockingMethod method;
  TestListener listener(method.hooks());
  TestClient app = listener.client("app");
  for (int i = 0; i < 4; ++i) app.send_request("test/block");
  // The four must be running before more is sent. Otherwise some of them could still sit in the
  // queue, and fewer than 256 places would be left.
  ASSERT_TRUE(method.wait_running(4));
  for (int i = 0; i < 256; ++i) app.send_request("test/block");
  ASSERT_TRUE(app.call("session/ping", Json::object(), 20s));  // all 256 were taken
  // Request 261: four are running and 256 are waiting, so there is no place left.
  app.send_request("test/block");
  EXPECT_TRUE(app.wait_closed(20s));
  EXPECT_TRUE(log.wait_for("Daemon background request queue is unavailable: sending on a full channel"));
  // The client leaves the registry while its workers are still blocked, so the end of a connection
  // does not wait for them.
  EXPECT_TRUE(listener.wait_registered(0));
  // Far more permits than the 260 accepted requests could use, so no handler stays blocked
  // whichever of them still run.
  method.release(1000);
  EXPECT_TRUE(log.wait_for("Failed to enqueue daemon background response: client outbound queue is closed"));
  // The connection counts as live until its workers are done, so this can hold just after the
  // release.
  EXPECT_TRUE(listener.wait_live_connections(0));
}

TEST(ClientConnection, ClosingTheClientWhileAWorkerIsBusyEndsTheConnectionAtOnce) {
  LogCapture log;
  BlockingMethod method;
  TestListener listener(method.hooks());
  TestClient app = listener.client("app");
  app.send_request("test/block");
  ASSERT_TRUE(method.wait_running(1));
  app.close();
  // Logged while the worker is still blocked, since release comes later. The worker's answer then
  // finds the queue closed and is dropped with a log line.
  EXPECT_TRUE(log.wait_for("client disconnected: app (sink #"));
  EXPECT_TRUE(listener.wait_registered(0));
  method.release(1);
  EXPECT_TRUE(log.wait_for("Failed to enqueue daemon background response: client outbound queue is closed"));
}

TEST(ClientConnection, AResponseTooLargeForAFrameIsAnsweredWithAnError) {
  BlockingMethod method;
  TestListener listener(method.hooks());
  TestClient app = listener.client("app");
  // Building and measuring 32 MiB of JSON is slow work on a loaded machine.
  auto huge = app.call("test/huge", Json::object(), 120s);
  ASSERT_TRUE(huge);
  // A small error takes the place of the oversized response, so the caller gets an answer instead
  // of waiting, and the connection can still be used.
  EXPECT_EQ((*huge)["error"]["code"], rpc_code::kOperationFailed);
  EXPECT_EQ((*huge)["error"]["message"], kResponseTooLargeMessage);
  EXPECT_TRUE(app.call("session/ping"));
}

TEST(ClientConnection, AThrowingHandlerAnswersInternalErrorAndLogsOnlyTheKindOfFailure) {
  // Exception texts may quote the request; none of it reaches the log.
  struct Case {
    std::string method;
    std::function<void()> raise;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"test/throw-runtime", [] { throw std::runtime_error("token=s3cret-value"); }, "unexpected exception"},
      {"test/throw-json", [] { (void)Json::parse("{\"s3cret-value\""); }, "JSON error 101"},
      {"test/throw-range", [] { throw std::out_of_range("s3cret-value"); }, "out of range"},
  };
  ConnectionTestHooks hooks;
  hooks.dispatch = [&cases](const RpcRequest& request, const ClientContext&, std::optional<RpcResponse>*) {
    for (const auto& c : cases) {
      // raise throws out of the hook, so the return below is reached just for other methods such
      // as session/ping.
      if (c.method == request.method) c.raise();
    }
    return false;
  };
  LogCapture log;
  TestListener listener(std::move(hooks));
  TestClient app = listener.client("app");
  for (const auto& c : cases) {
    auto answer = app.call(c.method);
    ASSERT_TRUE(answer) << c.method;
    EXPECT_EQ((*answer)["error"]["code"], rpc_code::kInternalError) << c.method;
    EXPECT_EQ((*answer)["error"]["message"], "Internal error") << c.method;
    EXPECT_TRUE(log.wait_for("Request handler failed: " + c.method + ": " + c.kind)) << c.method;
  }
  EXPECT_TRUE(app.call("session/ping"));
  // Checked last, after the log lines of all three failures have been waited for.
  EXPECT_FALSE(log.contains("s3cret"));
}

TEST(ClientConnection, AResponseOvertakesNotificationsWaitingBehindAStalledWriter) {
  TestListener listener;
  TestClient app = listener.client("app");
  // The lookup of the client's queue below uses at(0), which throws if the client is not
  // registered yet.
  ASSERT_TRUE(listener.wait_registered(1));
  // Far more than the socket buffers hold, so the writer stalls while the
  // client does not read and the rest waits in the queue.
  constexpr int kNotifications = 40;
  // 40 notifications of 64 KiB each make about 2.5 MiB.
  const std::string filler(64 * 1024, 'f');
  auto queue = listener.clients().find_client_sinks("app").at(0).sink.queue;
  for (int i = 0; i < kNotifications; ++i) {
    ASSERT_TRUE(queue->enqueue(R"({"jsonrpc":"2.0","method":"fs/changed","params":{"seq":)" + std::to_string(i) +
                                   R"(,"fill":")" + filler + "\"}}",
                               "notification:fs/changed"));
  }
  // Wait for the writer to stall on a full socket: it has taken frames and
  // takes no more between two looks. A writer still taking frames would put
  // the response first in its next batch instead of queueing it.
  size_t stalled_at = kNotifications;
  ASSERT_TRUE(test::eventually([&] {
    const size_t now = queue->frame_count();
    // Needs two equal looks in a row after at least one frame was taken. Starting from 40, counts
    // of 37, 35 and 35 would end the wait at the last one.
    const bool still = now < kNotifications && now == stalled_at;
    stalled_at = now;
    return still;
  }));
  const uint64_t id = app.send_request("session/ping");
  // The response is in the daemon: queued ahead of the waiting notifications,
  // or (a writer that was only slow) taken at the head of its next batch.
  ASSERT_TRUE(test::eventually(
      [&] { return queue->response_count() == 1 || queue->frame_count() < stalled_at; }));

  int next_seq = 0;
  int response_after = -1;
  while (next_seq < kNotifications) {
    auto message = app.read_message(20s);
    ASSERT_TRUE(message);
    // The answer is the one message with an id. It is noted by how many notifications came before
    // it and does not advance the sequence.
    if (message->contains("id")) {
      EXPECT_EQ((*message)["id"], id);
      response_after = next_seq;
      continue;
    }
    EXPECT_EQ((*message)["params"]["seq"], next_seq);  // notifications keep their order
    ++next_seq;
  }
  // The loop ends at the last notification, so an answer sent behind all of them would never be
  // read and leave -1 here.
  EXPECT_GE(response_after, 0);
  // At most 38 notifications may come first, so the answer must overtake at least two of the 40.
  EXPECT_LT(response_after, kNotifications - 1);
}

TEST(ClientConnection, AThreadThatCannotStartEndsOnlyItsConnection) {
  struct Case {
    const char* thread;
    const char* log;
  } cases[] = {
      {"writer", "Failed to start client sink writer: "},
      {"worker-2", "Failed to start daemon background worker: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    LogCapture log;
    // Shared with the hook and atomic, because the listener's threads read it while the test
    // changes it.
    auto failing = std::make_shared<std::atomic<bool>>(true);
    ConnectionTestHooks hooks;
    hooks.fail_thread_start = [failing, thread = std::string(c.thread)](std::string_view name) {
      // The result stands for the error of starting the thread: EAGAIN for the chosen name while
      // failing is set, and 0 lets the start go ahead.
      return failing->load() && name == thread ? EAGAIN : 0;
    };
    TestListener listener(std::move(hooks));
    TestClient doomed = listener.client("app");
    EXPECT_TRUE(doomed.wait_closed(20s));
    EXPECT_TRUE(log.wait_for(c.log));
    EXPECT_TRUE(listener.wait_live_connections(0));
    EXPECT_EQ(listener.clients().size(), 0u);
    // The same listener and the same client id are used again, which shows that the failure left
    // nothing behind that blocks a new connection.
    failing->store(false);
    TestClient next = listener.client("app");
    EXPECT_TRUE(next.call("session/ping"));
  }
}

}  // namespace
}  // namespace qm
