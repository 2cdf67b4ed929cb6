// Opening channel packets from arbitrary bytes: no crash, a refused packet
// leaves the sequence alone, an opened one advances it and gives exactly
// the ciphertext's length; sealing the input and opening it gives it back.
// fuzz-sources: src/cloud_bridge/crypto/channel_keys.cpp src/cloud_bridge/crypto/hmac.cpp src/cloud_bridge/crypto/sha256.cpp src/cloud_bridge/crypto/x25519.cpp
// fuzz-libs: -lcrypto
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud_bridge/crypto/channel_keys.h"

using qm::cloud_bridge::ChannelKey;
using qm::cloud_bridge::CloudChannelKeys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ChannelKey a{};
  ChannelKey b{};
  a.fill(0x5a);
  b.fill(0xa5);
  // The packet's own first byte picks the expected sequence, so in-order
  // and out-of-order packets both occur.
  const uint64_t expected = size > 0 ? data[0] % 3 : 0;
  CloudChannelKeys host(a, b, 0, expected);
  auto opened = qm::cloud_bridge::open_cloud_frame(host, input);
  if (opened.ok()) {
    if (opened.value().size() + 24 != size || host.receive_sequence != expected + 1) abort();
  } else if (host.receive_sequence != expected || opened.error().empty()) {
    abort();
  }

  CloudChannelKeys mac(b, a);
  CloudChannelKeys peer(a, b);
  auto sealed = qm::cloud_bridge::seal_cloud_frame(mac, input);
  if (!sealed.ok() || sealed.value().size() != size + 24) abort();
  auto back = qm::cloud_bridge::open_cloud_frame(peer, sealed.value());
  if (!back.ok() || back.value() != input) abort();
  // A flipped bit anywhere after the sequence is refused.
  std::string tampered = sealed.value();
  tampered[8 + (size > 0 ? data[size - 1] % (size + 16) : 0)] ^= 1;
  CloudChannelKeys again(a, b);
  if (qm::cloud_bridge::open_cloud_frame(again, tampered).ok()) abort();
  return 0;
}
