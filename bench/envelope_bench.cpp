// Cost of the per-request codec work: reading and parsing a typical request,
// serialising a response, and Base64 of terminal and file data.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/encoding.h"
#include "wire/frame.h"
#include "wire/rpc.h"

namespace {

// About 200 bytes, the size of a typical terminal or fs request.
const std::string kRequest =
    R"({"jsonrpc":"2.0","id":4242,"method":"terminal/write","params":{"terminalId":"3f0c2a4e-8d1b-4c7a-9e21-5b6f7a8c9d0e",)"
    R"("data":"bHMgLWxhIC9ob21lL3VzZXIvcHJvamVjdHMK","inputSeq":118,"clientTs":1765900000123}})";

void BM_ReadFrameAndParseRequest(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  for (auto _ : state) {
    // The same thread writes and then reads, which works because a frame of about 200 bytes fits
    // in the socket buffer. A request too big for that buffer would block here, as nobody drains
    // the other end.
    qm::write_frame(fds[1], kRequest);
    auto frame = qm::read_frame(fds[0]);
    std::string error;
    auto req = qm::parse_rpc_request(std::get<std::string>(frame), &error);
    benchmark::DoNotOptimize(req);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // Only the JSON payload is counted, not what the framing adds, and each iteration counts it once
  // although it is both written and read.
  state.SetBytesProcessed(state.iterations() * kRequest.size());
}
BENCHMARK(BM_ReadFrameAndParseRequest);

void BM_ParseRequestOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    auto req = qm::parse_rpc_request(kRequest, &error);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_ParseRequestOnly);

void BM_SerialiseResponse(benchmark::State& state) {
  // Built once outside the loop, so the timing leaves out the making of this object.
  qm::Json result = {{"ok", true}, {"terminalId", "3f0c2a4e-8d1b-4c7a-9e21-5b6f7a8c9d0e"}, {"inputSeq", 118}};
  for (auto _ : state) {
    auto text = qm::write_rpc_response(qm::make_success_response(4242, result));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SerialiseResponse);

void BM_ParseAndSerialiseRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    auto req = qm::parse_rpc_request(kRequest, &error);
    // The id is dereferenced unchecked, so kRequest must parse and must carry an id, as it does
    // with 4242.
    auto text = qm::write_rpc_response(qm::make_success_response(*req->id, qm::Json{{"ok", true}}));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ParseAndSerialiseRoundTrip);

void BM_Base64Encode1MiB(benchmark::State& state) {
  std::string data(1 << 20, '\0');
  // 131 is odd, so the low byte runs through all 256 values before it repeats: index 1 gives 131,
  // index 2 gives 262, which is kept as 6.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  for (auto _ : state) {
    auto text = qm::encode_base64(data);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Base64Encode1MiB);

void BM_Base64Decode1MiB(benchmark::State& state) {
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  const std::string text = qm::encode_base64(data);
  for (auto _ : state) {
    auto bytes = qm::decode_base64(text);
    benchmark::DoNotOptimize(bytes);
  }
  // Throughput counts the decoded bytes, not the Base64 text that is a third longer, so the figure
  // compares directly with the encode benchmark.
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Base64Decode1MiB);

}  // namespace

BENCHMARK_MAIN();
