// Base64 encoding of a terminal chunk (64 KiB): the encoder of the program
// (the widest vector encoder of the CPU) against its portable encoder (a
// twelve-bit pair table, six bytes a step, which the vector ones fall back
// to) and the plain encoder that one replaced (one six-bit lookup per
// character, three bytes a step), kept here as the reference. The summary
// prints the rates and the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"

namespace {

constexpr size_t kChunkBytes = 65536;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::map<std::string, double> g_rates;

std::string plain_encode(std::string_view bytes) {
  std::string out;
  const size_t n = bytes.size();
  out.resize((n + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  // The last one or two bytes (padding) as the program writes them.
  if (i < n) std::memcpy(o, qm::encode_base64(bytes.substr(i)).data(), 4);
  return out;
}

const std::string& chunk() {
  static const std::string bytes = [] {
    std::string b(kChunkBytes, '\0');
    uint32_t x = 12345;
    for (char& c : b) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return bytes;
}

template <typename Encode>
void run(benchmark::State& state, Encode encode) {
  for (auto _ : state) benchmark::DoNotOptimize(encode(chunk()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}

void BM_Base64Program(benchmark::State& state) {
  if (qm::encode_base64(chunk()) != plain_encode(chunk())) {
    state.SkipWithError("the encoders disagree");
    return;
  }
  run(state, [](std::string_view b) { return qm::encode_base64(b); });
}
void BM_Base64Portable(benchmark::State& state) {
  run(state, [](std::string_view b) {
    std::string out(qm::base64_encoded_size(b.size()), '\0');
    qm::encode_base64_variant_to(qm::Base64Variant::kPortable, b, out.data());
    return out;
  });
}
void BM_Base64Plain(benchmark::State& state) {
  run(state, [](std::string_view b) { return plain_encode(b); });
}
BENCHMARK(BM_Base64Program);
BENCHMARK(BM_Base64Portable);
BENCHMARK(BM_Base64Plain);

// Collects each benchmark's rate for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) g_rates[run.benchmark_name()] = rate->second / 1048576.0;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double program = g_rates["BM_Base64Program"];
  const double portable = g_rates["BM_Base64Portable"];
  const double plain = g_rates["BM_Base64Plain"];
  std::printf("\nBase64 of a 64 KiB chunk: program %.0f MiB/s, portable pair table %.0f MiB/s (%.2fx), "
              "plain table %.0f MiB/s (%.2fx)\n",
              program, portable, portable > 0 ? program / portable : 0, plain, plain > 0 ? program / plain : 0);
  return 0;
}
