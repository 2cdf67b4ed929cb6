/*
 * Checks how outgoing frames are queued for one client and how a writer thread drains them into a
 * socket. Some tests take frames straight from the queue to see limits, order, labels and byte
 * counts; the others run run_sink_writer on one end of a socket pair and read the other end back
 * with read_frame. Payloads and ready-made shared frames go through the same queue, with responses
 * ahead of notifications. A frame over the length limit can be queued, but it fails in the writer,
 * which then closes the queue and ends.
 */
#include "main/outbound_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "base/json.h"
#include "wire/frame.h"
#include "wire/frame_buffers.h"
#include "support/test_listener.h"

namespace qm {
namespace {

constexpr size_t kMiB = 1024 * 1024;

std::string bytes(size_t n) { return std::string(n, 'x'); }

// Two limits apply together, 4096 frames and 64 MiB of payload, and both are inclusive: 60 + 4 MiB
// fits while 60 + 5 MiB does not. An empty queue ignores the byte limit, so a single oversized
// frame is still taken.
TEST(OutboundQueueLimits, FrameAndByteLimitsAndTheEmptyQueueException) {
  struct Case {
    const char* name;
    size_t queued_frames;
    size_t queued_payload;  // size of each queued frame
    size_t next_payload;
    bool accepted;
    // The text reports what is already queued, not the frame that was refused: 60 MiB is 62914560
    // bytes, and the 5 MiB newcomer does not appear in it.
    const char* error;
  } cases[] = {
      {"4095 frames, room for one more", 4095, 1, 1, true, ""},
      {"4096 frames is full", 4096, 1, 1, false, "client outbound queue is full (frames=4096, bytes=4096)"},
      {"60 MiB plus 5 MiB is too much", 1, 60 * kMiB, 5 * kMiB, false,
       "client outbound queue is full (frames=1, bytes=62914560)"},
      {"60 MiB plus 4 MiB is exactly the limit", 1, 60 * kMiB, 4 * kMiB, true, ""},
      {"an empty queue takes 100 MiB", 0, 0, 100 * kMiB, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundQueue queue;
    for (size_t i = 0; i < c.queued_frames; ++i) ASSERT_TRUE(queue.enqueue(bytes(c.queued_payload), "notification:x"));
    EnqueueError error;
    // The queued frames are notifications and the newcomer is a response, so this also shows that
    // a response gets no extra room.
    EXPECT_EQ(queue.enqueue(bytes(c.next_payload), "response:x#1", &error), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(error.kind, EnqueueError::Kind::kWouldBlock);
      EXPECT_EQ(error.text, c.error);
      // A refusal leaves the queue as it was.
      EXPECT_EQ(queue.frame_count(), c.queued_frames);
      EXPECT_EQ(queue.queued_bytes(), c.queued_frames * c.queued_payload);
    }
  }
}

TEST(OutboundQueueOrder, ResponsesOvertakeNotificationsAndEachKeepsItsOrder) {
  OutboundQueue queue;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.enqueue("n" + std::to_string(i), "notification:fs/changed"));
  ASSERT_TRUE(queue.enqueue("r1", "response:git/status#1"));
  ASSERT_TRUE(queue.enqueue("r2", "response:git/status#2"));
  std::vector<std::string> order;
  while (auto frame = queue.try_next_frame()) order.push_back(frame->payload);
  // The responses were queued last but leave first; within each kind the order of queueing holds.
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}));
  EXPECT_EQ(queue.queued_bytes(), 0u);
}

// Frames taken while others are queued, so the queue's storage wraps round
// and then grows with its first frame part-way through.
TEST(OutboundQueueOrder, KeepsOrderWhileTakingAndGrowing) {
  OutboundQueue queue;
  std::vector<std::string> labels;
  size_t taken = 0;
  // Pairs of frames to add and then take. The queue holds 3, 12, 32, 0 and 0 frames after the five
  // rounds, so it grows with older frames still inside, and is used once more after running empty.
  for (const auto& [add, take] : std::vector<std::pair<int, int>>{{10, 7}, {12, 3}, {40, 20}, {0, 32}, {1, 1}}) {
    for (int i = 0; i < add; ++i) {
      const size_t n = labels.size();
      // Every third label is unique ("notification:a0", "notification:a3") and the rest are alike,
      // so a label that slips to a neighbouring frame shows up.
      labels.push_back(n % 3 ? "notification:b" : "notification:a" + std::to_string(n));
      // Labels are given in two forms, through notification_label and as a full string; both must
      // read back as the text kept in labels.
      ASSERT_TRUE(n % 3 ? queue.enqueue("n" + std::to_string(n), notification_label("b"))
                        : queue.enqueue("n" + std::to_string(n), labels.back()));
    }
    for (int i = 0; i < take; ++i, ++taken) {
      auto frame = queue.try_next_frame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->payload, "n" + std::to_string(taken));
      EXPECT_EQ(frame->label, labels[taken]);
    }
    EXPECT_EQ(queue.frame_count(), labels.size() - taken);
  }
  EXPECT_FALSE(queue.try_next_frame());
}

TEST(OutboundQueueClose, RefusesAfterCloseDropsFramesAndShutsTheSocketDown) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The queue gets a duplicate descriptor, so pair[0] stays open in the test after the queue is
  // closed.
  OutboundQueue queue(::dup(pair[0]));
  ASSERT_TRUE(queue.enqueue("pending", "notification:x"));
  queue.close();
  queue.close();  // harmless
  EXPECT_TRUE(queue.is_closed());
  EXPECT_EQ(queue.frame_count(), 0u);
  EXPECT_EQ(queue.queued_bytes(), 0u);
  EnqueueError error;
  EXPECT_FALSE(queue.enqueue("late", "response:x#1", &error));
  EXPECT_EQ(error.kind, EnqueueError::Kind::kBrokenPipe);
  EXPECT_EQ(error.text, "client outbound queue is closed");
  // On a closed queue the waiting call returns empty instead of blocking for a frame that can no
  // longer come.
  EXPECT_FALSE(queue.wait_next_frame().has_value());
  char c;
  // pair[0] is still open here, so closing the duplicate alone would leave this read blocked. The
  // end arrives because shutting down acts on the socket that both descriptors share.
  EXPECT_EQ(::read(pair[1], &c, 1), 0);  // the peer sees the end at once
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(OutboundQueueResponses, LabelsResponsesAndAnswersOversizedOnesWithAnError) {
  OutboundQueue queue;
  ASSERT_TRUE(enqueue_rpc_response(queue, make_success_response(7, Json("pong")), "session/ping"));
  // The text alone is as long as the frame limit, so its quotes and the envelope push the response
  // over. The call still returns true, because a short error goes out instead.
  ASSERT_TRUE(enqueue_rpc_response(queue, make_success_response(8, Json(bytes(kMaxFrameLength))), "fs/readFile"));
  auto small = queue.try_next_frame();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->label, "response:session/ping#7");
  EXPECT_EQ(small->payload, R"({"jsonrpc":"2.0","id":7,"result":"pong"})");
  auto big = queue.try_next_frame();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->label, "response:fs/readFile#8");
  // The error keeps id 8 and the original label, so the caller waiting for that id gets an answer
  // rather than silence.
  EXPECT_EQ(big->payload,
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32003,"message":"The response is larger than the 32 MiB frame limit; request less data."}})");
}

// A large answer written as text goes out from the text's own buffer, which
// the writer keeps for a later frame once the frame is written.
TEST(OutboundQueueResponses, ALargeTextAnswerIsFramedInPlaceAndItsBufferKept) {
  while (pooled_frame_buffer_bytes() > 0) (void)take_frame_buffer(kPooledFrameBufferMinimum);
  const std::string body = "\"" + bytes(2 * kMiB) + "\"";
  // Room for the envelope is requested up front, so that wrapping the body in its JSON-RPC message
  // need not move the text to a larger buffer.
  std::string text = take_frame_buffer(body.size() + kRpcEnvelopeRoom);
  // Copying into the string keeps the buffer just taken, as its capacity suffices; moving body in
  // could replace it and defeat the address checks below.
  text = body;
  const char* buffer = text.data();
  OutboundQueue queue;
  ASSERT_TRUE(enqueue_rpc_response(queue, response_from_result(3, RpcResult::success_text(std::move(text))),
                                   "agentSession/history"));
  auto frame = queue.try_next_frame();
  ASSERT_TRUE(frame);
  // Equal addresses show that the 2 MiB text was neither copied nor reallocated on its way through
  // the response and the queue.
  EXPECT_EQ(frame->payload.data(), buffer);
  EXPECT_EQ(frame->payload, R"({"jsonrpc":"2.0","id":3,"result":)" + body + "}");
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  IoError error;
  EXPECT_TRUE(write_outbound_frame(null_fd, *frame, &error)) << error.text;
  ::close(null_fd);
  // The pool was emptied at the start, so getting the same address back means that writing the
  // frame returned its buffer to the pool.
  EXPECT_EQ(take_frame_buffer(body.size()).data(), buffer);
}

// Frames waiting together go out in one write, in order; a frame the
// writer refuses, queued behind them, still fails alone and by its label.
TEST(SinkWriter, WaitingFramesGoOutTogetherAndARefusedOneBehindThemFailsAlone) {
  test::LogCapture log;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto queue = std::make_shared<OutboundQueue>(::dup(pair[0]));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->enqueue("{\"n\":" + std::to_string(i) + "}", "notification:a"));
  ASSERT_TRUE(queue->enqueue_framed(std::make_shared<const std::string>(framed_bytes("{\"s\":1}")), "notification:b"));
  // One byte over the frame limit is still far below the queue's 64 MiB, so enqueue accepts it and
  // the refusal is left to the writer.
  ASSERT_TRUE(queue->enqueue(bytes(kMaxFrameLength + 1), "notification:huge"));
  // The writer starts only after all five frames are queued; otherwise it could take them one by
  // one and never find several waiting.
  std::thread writer([&] { run_sink_writer("app", queue, 7, pair[0]); });
  std::string got;
  for (int i = 0; i < 4; ++i) {
    auto frame = read_frame(pair[1]);
    ASSERT_TRUE(std::holds_alternative<std::string>(frame));
    got += std::get<std::string>(frame);
  }
  // No close is needed before joining: the refused frame ends the writer by itself.
  writer.join();
  EXPECT_EQ(got, "{\"n\":0}{\"n\":1}{\"n\":2}{\"s\":1}");
  EXPECT_TRUE(queue->is_closed());
  EXPECT_TRUE(log.contains("sink writer failed: sink #7 client=app label=notification:huge: Invalid payload length"));
  // A plain end of stream, rather than a read error, shows that no part of the refused frame, not
  // even its length, reached the peer.
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(read_frame(pair[1])));
  ::close(pair[1]);
}

TEST(OutboundQueueSlowLog, ThresholdIs250Milliseconds) {
  using std::chrono::milliseconds;
  // The threshold is inclusive: 249 ms gives no text, 250 ms does.
  EXPECT_FALSE(slow_queue_log_text(3, "app", "notification:x", milliseconds(249)));
  EXPECT_EQ(slow_queue_log_text(3, "app", "notification:x", milliseconds(250)).value_or(""),
            "slow outbound queue: sink #3 client=app label=notification:x delayMs=250");
}

// Notifications are queued as whole shared frames; the writer treats both
// forms alike.
TEST(SinkWriter, WritesInQueueOrderThenFailsOnAFrameTooLargeAndClosesTheQueue) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared whole frames" : "payloads");
    // Offers the same payload either bare or as a complete shared frame, so that one test body
    // covers both forms.
    auto enqueue = [shared](OutboundQueue& queue, std::string payload, std::string label) {
      if (!shared) return queue.enqueue(std::move(payload), std::move(label));
      return queue.enqueue_framed(std::make_shared<const std::string>(framed_bytes(payload)), std::move(label));
    };
    test::LogCapture log;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto queue = std::make_shared<OutboundQueue>(::dup(pair[0]));
    ASSERT_TRUE(enqueue(*queue, "{\"n\":1}", "notification:a"));
    // Queued second but read first below. Both frames are in place before the writer starts, so
    // the order does not depend on timing.
    ASSERT_TRUE(queue->enqueue("{\"r\":1}", "response:b#1"));
    std::thread writer([&] { run_sink_writer("app", queue, 42, pair[0]); });
    auto first = read_frame(pair[1]);
    auto second = read_frame(pair[1]);
    ASSERT_TRUE(std::holds_alternative<std::string>(first));
    ASSERT_TRUE(std::holds_alternative<std::string>(second));
    EXPECT_EQ(std::get<std::string>(first) + std::get<std::string>(second), "{\"r\":1}{\"n\":1}");

    while (queue->frame_count() != 0) std::this_thread::yield();
    // 100 MiB is over the byte limit and is accepted only by an empty queue, hence the wait above
    // for the frame count to reach zero.
    ASSERT_TRUE(enqueue(*queue, bytes(100 * kMiB), "notification:huge"));
    writer.join();  // the failed write ends the writer
    EXPECT_TRUE(queue->is_closed());
    EXPECT_TRUE(log.contains("sink writer failed: sink #42 client=app label=notification:huge: Invalid payload length: 104857600"));
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(read_frame(pair[1])));
    ::close(pair[1]);
  }
}

// Small whole frames that find the writer idle go out on the offering thread;
// with a send buffer far smaller than what is offered, those sends stop part
// way through a frame and the writer must finish it before anything else.
TEST(SinkWriter, FramesOfferedToAnIdleWriterArriveWholeAndInOrderWhenTheSocketFills) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const timeval patience{20, 0};  // a lost frame fails the test instead of hanging it
  ASSERT_EQ(::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  auto queue = std::make_shared<OutboundQueue>(::dup(pair[0]));
  std::thread writer([&] { run_sink_writer("app", queue, 7, pair[0]); });

  // The first frame is read before the next is offered, so the writer is
  // idle by then or soon after; the peer then stops reading.
  auto framed = [](int n, size_t fill) {
    return std::make_shared<const std::string>(
        framed_bytes(R"({"n":)" + std::to_string(n) + R"(,"f":")" + std::string(fill, 'f') + "\"}"));
  };
  ASSERT_TRUE(queue->enqueue_framed(framed(0, 10), "notification:a"));
  auto first = read_frame(pair[1]);
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  constexpr int kFrames = 120;
  for (int n = 1; n < kFrames; ++n) {
    // The fill grows by 97 bytes a frame, from 1097 to 12543, so each frame has a length of its
    // own and a cut or swapped one is noticed. Together they far exceed the send buffer.
    ASSERT_TRUE(queue->enqueue_framed(framed(n, 1000 + 97 * n), "notification:a"));
    if (n % 40 == 0) {
      // Reached for n = 40 and n = 80 only, which is why the reading loop waits for two responses.
      ASSERT_TRUE(queue->enqueue("{\"r\":" + std::to_string(n) + "}", "response:b#1"));
    }
  }
  int next = 1;
  int responses = 0;
  while (next < kFrames || responses < 2) {
    auto frame = read_frame(pair[1]);
    ASSERT_TRUE(std::holds_alternative<std::string>(frame));
    Json message = Json::parse(std::get<std::string>(frame));
    // A response may overtake notifications still queued, so its place among them is not fixed;
    // only the notifications are checked for sequence.
    if (message.contains("r")) {
      ++responses;
      continue;
    }
    EXPECT_EQ(message["n"], next);
    EXPECT_EQ(message["f"].get<std::string>().size(), 1000u + 97 * next);
    ++next;
  }
  // The peer can read the last bytes before the sending side has finished its accounting, so the
  // counts are polled rather than checked once.
  EXPECT_TRUE(test::eventually([&] { return queue->frame_count() == 0 && queue->queued_bytes() == 0; }));
  // With nothing left to send, the writer would go on waiting for frames; closing the queue lets
  // the join return.
  queue->close();
  writer.join();
  ::close(pair[1]);
}

TEST(OutboundQueueLimits, ASharedFrameCountsItsPayloadInEveryQueueThatHoldsIt) {
  auto shared = std::make_shared<const std::string>(framed_bytes("{\"n\":1}"));
  OutboundQueue one;
  OutboundQueue other;
  ASSERT_TRUE(one.enqueue_framed(shared, "notification:a"));
  ASSERT_TRUE(one.enqueue("{\"r\":1}", "response:b#1"));
  // Two payloads of 7 bytes each; the length prefix inside the shared frame is not counted.
  EXPECT_EQ(one.queued_bytes(), 14u);
  for (size_t i = 0; i < kOutboundQueueMaxFrames; ++i) ASSERT_TRUE(other.enqueue_framed(shared, "notification:a"));
  // Each entry counts in full although all 4096 point to the same bytes: 4096 * 7 = 28672.
  EXPECT_EQ(other.queued_bytes(), 4096u * 7);
  EnqueueError error;
  EXPECT_FALSE(other.enqueue_framed(shared, "notification:a", &error));
  EXPECT_EQ(error.text, "client outbound queue is full (frames=4096, bytes=28672)");
  auto frame = one.try_next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "{\"r\":1}");
  frame = one.try_next_frame();
  ASSERT_TRUE(frame && frame->framed);
  EXPECT_EQ(frame->framed, shared);  // the same bytes, not a copy
  EXPECT_EQ(one.queued_bytes(), 0u);
}

TEST(OutboundQueueLimits, ABatchIsCountedFrameByFrameAndStopsAtTheFirstRefused) {
  std::vector<std::shared_ptr<const std::string>> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(std::make_shared<const std::string>(framed_bytes("{\"n\":" + std::to_string(i) + "}")));
  OutboundQueue queue;
  // Fills 4094 places, leaving two for a batch of three.
  for (size_t i = 0; i + 2 < kOutboundQueueMaxFrames; ++i) ASSERT_TRUE(queue.enqueue("{}", "notification:x"));
  EnqueueError error;
  EXPECT_FALSE(queue.enqueue_framed_batch(batch, "notification:a", &error));
  EXPECT_EQ(error.kind, EnqueueError::Kind::kWouldBlock);
  // The first two frames of the batch stay queued when the third is refused: 4094 * 2 + 2 * 7 =
  // 8202 bytes. A failed batch is therefore not undone, and offering it again whole would repeat
  // those two.
  EXPECT_EQ(error.text, "client outbound queue is full (frames=4096, bytes=" + std::to_string(4094 * 2 + 2 * 7) + ")");
  EXPECT_EQ(queue.frame_count(), kOutboundQueueMaxFrames);

  OutboundQueue fresh;
  ASSERT_TRUE(fresh.enqueue_framed_batch(batch, "notification:a"));
  EXPECT_EQ(fresh.queued_bytes(), 3u * 7);
  for (const auto& framed : batch) {
    auto frame = fresh.try_next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->framed, framed);
    EXPECT_EQ(frame->label, "notification:a");
  }
  fresh.close();
  EXPECT_FALSE(fresh.enqueue_framed_batch(batch, "notification:a", &error));
  // The same error object held kWouldBlock from the earlier refusal, so this also shows that a new
  // failure overwrites it.
  EXPECT_EQ(error.kind, EnqueueError::Kind::kBrokenPipe);
}

}  // namespace
}  // namespace qm
