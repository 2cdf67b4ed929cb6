// The channel keys and sealed packets against known answers made with an
// independent implementation (tests/fixtures/cloud_channel/make_vectors.py),
// and the ways a packet is refused.
#include "cloud_bridge/crypto/channel_keys.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/encoding.h"
#include "cloud_bridge/crypto/hmac.h"
#include "base/json.h"
#include "support/test_client.h"

namespace qm::cloud_bridge {
namespace {

// Decodes a base64 field into a fixed-size array. A bad text or a wrong size is recorded as a
// failure and gives a zeroed array, so nothing is copied past the end. EXPECT is used because
// ASSERT cannot return from a function with a result.
template <class Array>
Array bytes_of(const Json& text) {
  const auto raw = decode_base64(text.get<std::string>());
  Array out{};
  EXPECT_TRUE(raw && raw->size() == out.size());
  if (raw && raw->size() == out.size()) std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// A field that does not decode becomes "?", which then fails the comparison it is used in.
std::string raw_of(const Json& text) { return decode_base64(text.get<std::string>()).value_or("?"); }

Json vectors() {
  return Json::parse(test::slurp(std::string(QM_SOURCE_DIR) + "/tests/fixtures/cloud_channel/vectors.json"));
}

// The first key sends and the second receives. They differ, so a mix-up of directions cannot pass
// unnoticed, and both sequences start at 0.
CloudChannelKeys sample_keys() {
  ChannelKey a{};
  ChannelKey b{};
  a.fill(0x11);
  b.fill(0x22);
  return CloudChannelKeys(a, b);
}

// The other end of a channel: it seals with the host's receive key.
CloudChannelKeys peer_of(const CloudChannelKeys& host) { return CloudChannelKeys(host.receive_key, host.send_key); }

TEST(ChannelCrypto, DerivationSealAndOpenMatchTheKnownAnswers) {
  // Held by name: a range over a member of the temporary would outlive it.
  const Json known = vectors();
  for (const Json& c : known["cases"]) {
    const auto identity = bytes_of<X25519Key>(c["identity_secret"]);
    // Checks that the fixture's secret and public key belong together before anything is derived
    // from them.
    ASSERT_EQ(encode_base64(byte_view(*x25519_public_from_secret(identity))), c["identity_public"]);
    auto keys = derive_cloud_channel_keys(identity, bytes_of<X25519Key>(c["ephemeral_public"]),
                                          bytes_of<ChannelNonce>(c["client_nonce"]),
                                          bytes_of<ChannelNonce>(c["host_nonce"]), c["ticket"].get<std::string>());
    ASSERT_TRUE(keys.ok()) << keys.error();
    EXPECT_EQ(encode_base64(byte_view(keys.value().receive_key)), c["receive_key"]);
    EXPECT_EQ(encode_base64(byte_view(keys.value().send_key)), c["send_key"]);
    EXPECT_EQ(keys.value().send_sequence, 0u);
    EXPECT_EQ(keys.value().receive_sequence, 0u);
    for (const Json& p : c["packets"]) {
      // The sequence is stored as text and read as an unsigned 64-bit number, since the cases go
      // up to the largest value.
      const uint64_t sequence = std::stoull(p["sequence"].get<std::string>());
      const std::string plaintext = raw_of(p["plaintext"]);
      const std::string packet = raw_of(p["packet"]);
      // Sealing and opening advance the counters, so each packet works on its own copy and sets
      // the sequence it needs.
      CloudChannelKeys k = keys.value();
      if (p["key"] == "send") {
        // The host seals this one: the same bytes come out.
        k.send_sequence = sequence;
        // For a given key, sequence and plaintext the sealed bytes are fixed, so they can be
        // compared directly with the known packet.
        auto sealed = seal_cloud_frame(k, plaintext);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        EXPECT_EQ(encode_base64(sealed.value()), p["packet"]);
        EXPECT_EQ(k.send_sequence, sequence + 1);
      } else {
        // The client sealed this one: the host opens it.
        k.receive_sequence = sequence;
        auto opened = open_cloud_frame(k, packet);
        // The largest value is never accepted, even with a genuine packet, because the counter
        // would have no next value to move to.
        if (sequence == std::numeric_limits<uint64_t>::max()) {
          ASSERT_FALSE(opened.ok());
          EXPECT_EQ(opened.error(), "Cloud sequence exhausted");
          continue;
        }
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(opened.value(), plaintext);
        EXPECT_EQ(k.receive_sequence, sequence + 1);
      }
    }
  }
}

TEST(ChannelCrypto, ALowOrderEphemeralKeyIsRefused) {
  X25519Key identity{};
  identity.fill(7);
  // With a low-order public key the shared secret would not depend on the identity, so derivation
  // must fail and hand out no keys.
  auto keys = derive_cloud_channel_keys(identity, X25519Key{}, ChannelNonce{}, ChannelNonce{}, "t");
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error(), "Invalid key agreement");
}

TEST(ChannelCrypto, PacketsThatDoNotOpenLeaveTheSequenceWhereItWas) {
  CloudChannelKeys host = sample_keys();
  CloudChannelKeys mac = peer_of(host);
  // These two carry sequences 0 and 1. The length 6 is given because the text starts with a zero
  // byte, which would otherwise end it at once.
  const std::string first = seal_cloud_frame(mac, std::string("\x00hello", 6)).value();
  const std::string second = seal_cloud_frame(mac, std::string("\x00world", 6)).value();
  std::string flipped = first;
  // This byte lies after the sequence: the expected refusal is the authentication one, not the
  // out-of-order one.
  flipped[12] ^= 1;
  std::string bad_tag = first;
  bad_tag.back() ^= 0x80;
  // The rows follow the order of the checks: length, then sequence, then authentication. The
  // second packet is genuine but carries 1 while the host expects 0. The last row seals with a
  // copy of the host's keys, so the host's own send counter does not move.
  const struct {
    std::string packet;
    const char* error;
  } cases[] = {
      {std::string(23, '\0'), "Invalid cloud frame length"},
      {std::string(kMaxCloudPacket + 1, '\0'), "Invalid cloud frame length"},
      {second, "Replayed or out-of-order cloud frame"},
      {flipped, "Cloud frame authentication failed"},
      {bad_tag, "Cloud frame authentication failed"},
      // Sealed under the host's own send key: the wrong direction.
      {seal_cloud_frame(*std::make_unique<CloudChannelKeys>(host), "x").value(), "Cloud frame authentication failed"},
  };
  for (const auto& c : cases) {
    auto opened = open_cloud_frame(host, c.packet);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error);
    // The same host is used for all rows, so a refused packet that moved the counter would also
    // spoil the rows after it.
    EXPECT_EQ(host.receive_sequence, 0u);
  }
  // The genuine packet still opens after all the refusals. The host then expects 1, so the same
  // packet is refused as a replay, and the second one, refused before, now opens.
  EXPECT_EQ(open_cloud_frame(host, first).value(), std::string("\x00hello", 6));
  auto replay = open_cloud_frame(host, first);
  EXPECT_EQ(replay.error(), "Replayed or out-of-order cloud frame");
  EXPECT_EQ(open_cloud_frame(host, second).value(), std::string("\x00world", 6));
}

TEST(ChannelCrypto, SealingStopsAtTheSizeLimitAndTheLastSequence) {
  CloudChannelKeys host = sample_keys();
  auto largest = seal_cloud_frame(host, std::string(kMaxCloudPlaintext, 'a'));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest.value().size(), kMaxCloudPacket);
  auto too_large = seal_cloud_frame(host, std::string(kMaxCloudPlaintext + 1, 'a'));
  EXPECT_EQ(too_large.error(), "Cloud frame too large");
  // Only the successful seal used up a sequence; the one that was too large did not.
  EXPECT_EQ(host.send_sequence, 1u);

  // The largest packet opens at the other end.
  CloudChannelKeys mac = peer_of(sample_keys());
  mac.receive_key = host.send_key;
  EXPECT_EQ(open_cloud_frame(mac, largest.value()).value().size(), kMaxCloudPlaintext);

  const uint64_t last = std::numeric_limits<uint64_t>::max();
  // The send counter starts one below the largest value. That sequence can still be used and moves
  // the counter to the last value, where sealing stops for good. Wrapping round to 0 would use
  // sequences again under the same key.
  CloudChannelKeys end(host.send_key, host.receive_key, last - 1, last);
  EXPECT_TRUE(seal_cloud_frame(end, "x").ok());
  EXPECT_EQ(end.send_sequence, last);
  EXPECT_EQ(seal_cloud_frame(end, "x").error(), "Cloud sequence exhausted");
  EXPECT_EQ(end.send_sequence, last);
  EXPECT_EQ(seal_cloud_frame(end, "x").error(), "Cloud sequence exhausted");
}

TEST(ChannelCrypto, BufferFormsKeepTheHeaderAndReuseTheirStorage) {
  CloudChannelKeys host = sample_keys();
  CloudChannelKeys mac = peer_of(host);
  // Has the same keys and counters as mac. Both seal once in each round, which keeps them in step
  // and their packets comparable.
  CloudChannelKeys twin = peer_of(host);
  std::string frame = "HDR";
  std::string plaintext = "left over from an earlier packet, longer than the next";
  // The texts shrink from 2000 bytes to 5 to none, so remains of an earlier packet in the reused
  // buffers would show up.
  for (const std::string& text : {std::string(2000, 'b'), std::string("\x00ping", 5), std::string()}) {
    // Cuts the buffer back to its header; the packet is then written from offset 3. The buffer
    // forms return an error, so false means success.
    frame.resize(3);
    ASSERT_FALSE(seal_cloud_frame(mac, text, frame, 3));
    EXPECT_EQ(frame.substr(0, 3), "HDR");
    ASSERT_EQ(frame.size(), 3 + text.size() + kCloudPacketOverhead);
    // The same bytes as the returning form gives for the same sequence.
    EXPECT_EQ(frame.substr(3), seal_cloud_frame(twin, text).value());
    ASSERT_FALSE(open_cloud_frame(host, std::string_view(frame).substr(3), plaintext));
    EXPECT_EQ(plaintext, text);
  }
  // A failed open leaves nothing readable; a failed seal cuts back to the
  // header and keeps the sequence.
  plaintext = "secret";
  // 30 bytes are enough to pass the length check, but the host has opened three packets and
  // expects sequence 3, which this text does not carry.
  EXPECT_EQ(open_cloud_frame(host, std::string(30, 'x'), plaintext), "Replayed or out-of-order cloud frame");
  EXPECT_TRUE(plaintext.empty());
  frame = "HDR";
  EXPECT_EQ(seal_cloud_frame(mac, std::string(kMaxCloudPlaintext + 1, 'a'), frame, 3), "Cloud frame too large");
  EXPECT_EQ(frame, "HDR");
  // The send counter is already at its last value, so even a short text is refused and the header
  // must be all that remains.
  CloudChannelKeys end(host.send_key, host.receive_key, std::numeric_limits<uint64_t>::max(), 0);
  EXPECT_EQ(seal_cloud_frame(end, "x", frame, 3), "Cloud sequence exhausted");
  EXPECT_EQ(frame, "HDR");
}

}  // namespace
}  // namespace qm::cloud_bridge
