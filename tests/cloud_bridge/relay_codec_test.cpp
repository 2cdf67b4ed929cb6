// The relay's byte-level pieces: the key agreement, the key derivation, the
// frame codec and the handshake payloads.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "cloud_bridge/crypto/hmac.h"
#include "cloud_bridge/crypto/x25519.h"
#include "cloud_bridge/relay/frame.h"
#include "cloud_bridge/relay/handshake.h"

namespace qm::cloud_bridge {
namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  // Stops before an unpaired last digit, so text of odd length loses that digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xa5 gives 'a' from
  // its high half and '5' from its low half.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

X25519Key key_from_hex(std::string_view hex) {
  // Must decode to no more bytes than the key holds, since the copy below has no bound of its own.
  // A shorter text leaves zeros at the end.
  const std::string bytes = from_hex(hex);
  X25519Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// RFC 7748, section 6.1.
const char kAlicePrivate[] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char kBobPublic[] = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// What Alice's secret and Bob's public key must agree on.
const char kShared[] = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(RelayCrypto, KeyAgreementMatchesTheReferenceAndRefusesAZeroResult) {
  auto shared = x25519_shared_secret(key_from_hex(kAlicePrivate), key_from_hex(kBobPublic));
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_EQ(to_hex(byte_view(shared.value())), kShared);

  // The all-zero point (and the other low-order points) agree on zero.
  X25519Key low_order{};
  // A zero result would be the same for every secret, so it must come back as an error and not as
  // a usable key.
  auto refused = x25519_shared_secret(key_from_hex(kAlicePrivate), low_order);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Invalid key agreement");
  // Keys are little-endian, so this is the point 1, another one of low order.
  low_order[0] = 1;
  EXPECT_EQ(x25519_shared_secret(key_from_hex(kAlicePrivate), low_order).error(), "Invalid key agreement");
}

// The hkdf_sha256 arguments are salt, key material, info and length. The 42 bytes asked for exceed
// one 32-byte SHA-256 block, so the chaining into a second block is covered as well.
TEST(RelayCrypto, HmacAndHkdfMatchTheirReferenceVectors) {
  // RFC 4231, test case 2.
  EXPECT_EQ(to_hex(byte_view(hmac_sha256("Jefe", "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869, test case 1.
  EXPECT_EQ(to_hex(hkdf_sha256(from_hex("000102030405060708090a0b0c"), std::string(22, '\x0b'),
                               from_hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(RelayCrypto, KeysDecodeFromPaddedStandardBase64Only) {
  // 44 characters ending in a single '=', from which the cases below are cut.
  const std::string k32 = encode_base64(std::string(32, '\x07'));
  // The two errors tell two stages apart. Text that is not padded standard base64 is an "Invalid
  // public key"; text that decodes to other than 32 bytes has an "Invalid key length". Empty text
  // decodes to zero bytes and so falls under the second.
  struct Case {
    std::string text;
    const char* error;  // null: decoded
  } cases[] = {
      {k32, nullptr},
      {k32.substr(0, 43), "Invalid public key"},  // padding left out
      {encode_base64(std::string(31, 'a')), "Invalid key length"},
      {encode_base64(std::string(33, 'a')), "Invalid key length"},
      {"", "Invalid key length"},
      {std::string(43, '_') + "=", "Invalid public key"},  // URL-safe alphabet
      {"not base64 at all!!!", "Invalid public key"},
      {k32.substr(0, 42) + "=A", "Invalid public key"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_x25519_public_key(c.text);
    if (!c.error) {
      EXPECT_TRUE(decoded.ok()) << c.text;
    } else {
      EXPECT_EQ(decoded.ok() ? std::string("decoded") : decoded.error(), c.error) << c.text;
    }
  }
  X25519Key sevens;
  sevens.fill(7);
  EXPECT_EQ(decode_x25519_public_key(k32).value(), sevens);
}

TEST(RelayFrameCodec, FramesAreTypeIdAndPayload) {
  ChannelId id{};
  // The bytes a0 to af are all different, so a shifted or swapped byte would show in the
  // comparisons and in the printed form.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xa0 + i);
  const std::string frame = build_relay_frame(kDataFrame, id, "abc");
  // One type byte, 16 id bytes and three of payload. The shortest valid frame is therefore 17
  // bytes.
  ASSERT_EQ(frame.size(), 20u);
  EXPECT_EQ(frame[0], '\x06');
  // Reads the id straight from the raw frame, without parsing it first.
  EXPECT_EQ(frame_channel(frame), id);

  auto parsed = parse_relay_frame(frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, kDataFrame);
  EXPECT_EQ(parsed->channel, id);
  EXPECT_EQ(parsed->payload, "abc");

  // 17 bytes carry an empty payload; 16 are no frame.
  auto empty = parse_relay_frame(build_relay_frame(kKeepAliveFrame, kZeroChannelId, ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  EXPECT_TRUE(is_zero_channel(empty->channel));
  EXPECT_FALSE(parse_relay_frame(std::string(16, '\x07')));

  // Printed in the UUID grouping of 4, 2, 2, 2 and 6 bytes.
  EXPECT_EQ(channel_id_text(id), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

TEST(RelayHandshake, HelloCopiesTheIdentityAndTheTicketGeneration) {
  // The enabled member must not appear in the hello; only the key and the host id are carried
  // over, under other names.
  const Json identity{{"public_key", "PK="}, {"host_id", "0123"}, {"enabled", true}};
  // Compared as text, so member order counts too. A missing ticket generation is sent as null and
  // not left out.
  EXPECT_EQ(build_host_hello_payload(identity, Json()),
            R"({"hostPublicKey":"PK=","relayHostID":"0123","relayVersion":1,"ticketGeneration":null})");
  EXPECT_EQ(build_host_hello_payload(identity, Json{{"n", 4}}),
            R"({"hostPublicKey":"PK=","relayHostID":"0123","relayVersion":1,"ticketGeneration":{"n":4}})");
}

TEST(RelayHandshake, ChallengeFaultsNameTheirField) {
  const X25519Key secret = key_from_hex(kAlicePrivate);
  const std::string key = encode_base64(from_hex(kBobPublic));
  const std::string nonce = encode_base64(std::string(32, 'n'));
  // Each challenge has one fault. A key of the wrong type counts as missing, the nonce follows the
  // same length rule as a key, and the all-zero key passes decoding and fails only at the
  // agreement.
  struct Case {
    Json challenge;
    const char* error;
  } cases[] = {
      {Json{{"nonce", nonce}}, "Missing relay key"},
      {Json{{"relayPublicKey", 5}, {"nonce", nonce}}, "Missing relay key"},
      {Json{{"relayPublicKey", key}}, "Missing relay nonce"},
      {Json{{"relayPublicKey", "%%%="}, {"nonce", nonce}}, "Invalid public key"},
      {Json{{"relayPublicKey", key}, {"nonce", encode_base64(std::string(31, 'n'))}}, "Invalid key length"},
      {Json{{"relayPublicKey", encode_base64(std::string(32, '\0'))}, {"nonce", nonce}}, "Invalid key agreement"},
  };
  for (const auto& c : cases) {
    auto proof = build_host_proof_payload(secret, std::string(32, 'h'), c.challenge);
    EXPECT_EQ(proof.ok() ? std::string("proved") : proof.error(), c.error) << c.challenge.dump();
  }
  // The same inputs without a fault, so the errors above come from the challenge and not from the
  // secret or host id.
  auto proof = build_host_proof_payload(secret, std::string(32, 'h'), Json{{"relayPublicKey", key}, {"nonce", nonce}});
  ASSERT_TRUE(proof.ok());
  const Json mac = Json::parse(proof.value());
  EXPECT_EQ(mac.size(), 1u);
  // A 32-byte MAC takes 44 characters in base64. Only its shape is checked here, not its value.
  EXPECT_EQ(mac["mac"].get<std::string>().size(), 44u);
}

}  // namespace
}  // namespace qm::cloud_bridge
