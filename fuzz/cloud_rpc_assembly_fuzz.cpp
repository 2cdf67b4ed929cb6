// The Mac's JSON-RPC stream reassembled from packets: however the bytes
// are cut, the same frames and the same failure come out as from one piece.
// fuzz-sources: src/cloud_bridge/relay/rpc_stream.cpp
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud_bridge/relay/rpc_stream.h"

using qm::Json;
using qm::cloud_bridge::RpcAssembler;
using qm::cloud_bridge::TextError;

namespace {

struct Outcome {
  std::vector<std::string> frames;
  TextError error;
};

Outcome assemble(const std::string& stream, const std::vector<size_t>& cuts) {
  Outcome out;
  RpcAssembler assembler;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    if (end < at) continue;
    out.error = assembler.append(std::string_view(stream).substr(at, end - at));
    at = end;
    if (out.error) return out;
    for (;;) {
      Json message;
      TextError bad;
      if (!assembler.next(message, bad)) {
        if (bad) {
          out.error = bad;
          return out;
        }
        break;
      }
      out.frames.push_back(qm::dump_json(message));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte says how many cut points follow; the rest is the stream.
  const size_t cut_count = data[0] % 8;
  if (size < 1 + cut_count) return 0;
  const std::string stream(reinterpret_cast<const char*>(data + 1 + cut_count), size - 1 - cut_count);
  std::vector<size_t> cuts;
  size_t at = 0;
  for (size_t i = 0; i < cut_count; ++i) {
    at += data[1 + i];
    cuts.push_back(std::min(at, stream.size()));
  }
  const Outcome whole = assemble(stream, {});
  std::vector<size_t> bytewise;
  for (size_t i = 1; i < stream.size(); ++i) bytewise.push_back(i);
  for (const Outcome& split : {assemble(stream, cuts), assemble(stream, bytewise)}) {
    if (split.frames != whole.frames || split.error != whole.error) abort();
  }
  return 0;
}
