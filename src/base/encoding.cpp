#include "base/encoding.h"

#include <immintrin.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qm {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
  int8_t v[256];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecode;

// Every twelve-bit value as its two Base64 characters.
struct PairTable {
  char v[4096][2];
  constexpr PairTable() : v() {
    for (int i = 0; i < 4096; ++i) {
      v[i][0] = kAlphabet[i >> 6];
      v[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void encode_base64_portable(std::string_view bytes, char* out) {
  const size_t n = bytes.size();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out;
  size_t i = 0;
  // Six input bytes at a time, read as one big-endian word, make four
  // twelve-bit indices into the pair table.
  for (; i + 8 <= n; i += 6) {
    uint64_t word;
    std::memcpy(&word, in + i, sizeof word);
    word = __builtin_bswap64(word);
    std::memcpy(o, kPairs.v[word >> 52], 2);
    std::memcpy(o + 2, kPairs.v[(word >> 40) & 0xfff], 2);
    std::memcpy(o + 4, kPairs.v[(word >> 28) & 0xfff], 2);
    std::memcpy(o + 6, kPairs.v[(word >> 16) & 0xfff], 2);
    o += 8;
  }
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    std::memcpy(o, kPairs.v[v >> 12], 2);
    std::memcpy(o + 2, kPairs.v[v & 0xfff], 2);
    o += 4;
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t(in[i]) << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

// The vector encoders take twelve input bytes per 128-bit lane and give
// their sixteen characters; each returns how many bytes it took (a multiple
// of three), leaving the rest to the portable encoder. A lane's bytes are
// spread so that each 32-bit slot holds one group of three as (b, a, c, b):
// its low half is a:b and its high half b:c, from which one multiply per half
// moves each six-bit index to the bottom of its own byte.
// The first and third indices are masked out and shifted down by taking the
// high half of a product (>> 10 in the low half, >> 6 in the high half), the
// second and fourth shifted up by the low half of one (<< 4 and << 8).
constexpr uint32_t kFirstAndThirdMask = 0x0fc0fc00;
constexpr uint32_t kFirstAndThirdShift = 0x04000040;
constexpr uint32_t kSecondAndFourthMask = 0x003f03f0;
constexpr uint32_t kSecondAndFourthShift = 0x01000010;
// Each index's character is the index plus an offset that depends on its
// range; the range is told by a small class number: 13 for 0-25, 0 for
// 26-51, 1-12 for 52-63 (the index less 51). Both tables are given twice,
// once per lane of a 256-bit register.
alignas(32) constexpr int8_t kSpread[32] = {1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10};
alignas(32) constexpr int8_t kRangeOffsets[32] = {71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,
                                                  71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0};

__attribute__((target("ssse3"))) size_t encode_base64_ssse3(const unsigned char* in, size_t n, char* out) {
  const __m128i spread = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread));
  const __m128i offsets = _mm_load_si128(reinterpret_cast<const __m128i*>(kRangeOffsets));
  const __m128i mask_13 = _mm_set1_epi32(static_cast<int>(kFirstAndThirdMask));
  const __m128i shift_13 = _mm_set1_epi32(static_cast<int>(kFirstAndThirdShift));
  const __m128i mask_24 = _mm_set1_epi32(static_cast<int>(kSecondAndFourthMask));
  const __m128i shift_24 = _mm_set1_epi32(static_cast<int>(kSecondAndFourthShift));
  size_t i = 0;
  // A load takes sixteen bytes for the twelve it uses.
  for (; i + 16 <= n; i += 12, out += 16) {
    const __m128i groups = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    const __m128i indices = _mm_or_si128(_mm_mulhi_epu16(_mm_and_si128(groups, mask_13), shift_13),
                                         _mm_mullo_epi16(_mm_and_si128(groups, mask_24), shift_24));
    const __m128i below_26 = _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), indices), _mm_set1_epi8(13));
    const __m128i range = _mm_or_si128(_mm_subs_epu8(indices, _mm_set1_epi8(51)), below_26);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(indices, _mm_shuffle_epi8(offsets, range)));
  }
  return i;
}

__attribute__((target("avx2"))) size_t encode_base64_avx2(const unsigned char* in, size_t n, char* out) {
  const __m256i spread = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpread));
  const __m256i offsets = _mm256_load_si256(reinterpret_cast<const __m256i*>(kRangeOffsets));
  const __m256i mask_13 = _mm256_set1_epi32(static_cast<int>(kFirstAndThirdMask));
  const __m256i shift_13 = _mm256_set1_epi32(static_cast<int>(kFirstAndThirdShift));
  const __m256i mask_24 = _mm256_set1_epi32(static_cast<int>(kSecondAndFourthMask));
  const __m256i shift_24 = _mm256_set1_epi32(static_cast<int>(kSecondAndFourthShift));
  size_t i = 0;
  // Each lane loads its sixteen bytes on its own: the second starts twelve
  // bytes after the first.
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
    const __m256i groups = _mm256_shuffle_epi8(both, spread);
    const __m256i indices = _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(groups, mask_13), shift_13),
                                            _mm256_mullo_epi16(_mm256_and_si256(groups, mask_24), shift_24));
    const __m256i below_26 =
        _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices), _mm256_set1_epi8(13));
    const __m256i range = _mm256_or_si256(_mm256_subs_epu8(indices, _mm256_set1_epi8(51)), below_26);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, range)));
  }
  return i;
}

using WideEncoder = size_t (*)(const unsigned char*, size_t, char*);

// The widest encoder this CPU runs (one static program runs on any x86-64).
WideEncoder widest_encoder() {
  static const WideEncoder chosen = [] () -> WideEncoder {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return encode_base64_avx2;
    if (__builtin_cpu_supports("ssse3")) return encode_base64_ssse3;
    return nullptr;
  }();
  return chosen;
}

// Below this the vector set-up costs more than it saves.
constexpr size_t kWideMinimum = 32;

void encode_with(WideEncoder wide, std::string_view bytes, char* out) {
  const size_t taken = wide && bytes.size() >= kWideMinimum
                           ? wide(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out)
                           : 0;
  encode_base64_portable(bytes.substr(taken), out + taken / 3 * 4);
}

}  // namespace

size_t base64_encoded_size(size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void encode_base64_to(std::string_view bytes, char* out) { encode_with(widest_encoder(), bytes, out); }

bool encode_base64_variant_to(Base64Variant variant, std::string_view bytes, char* out) {
  switch (variant) {
    case Base64Variant::kPortable:
      encode_base64_portable(bytes, out);
      return true;
    case Base64Variant::kSsse3:
      __builtin_cpu_init();
      if (!__builtin_cpu_supports("ssse3")) return false;
      encode_with(encode_base64_ssse3, bytes, out);
      return true;
    case Base64Variant::kAvx2:
      __builtin_cpu_init();
      if (!__builtin_cpu_supports("avx2")) return false;
      encode_with(encode_base64_avx2, bytes, out);
      return true;
  }
  return false;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.resize(base64_encoded_size(bytes.size()));
  encode_base64_to(bytes, out.data());
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  text = text.substr(0, end);
  const size_t n = text.size();
  // A lone final character carries fewer than 8 bits: no encoder makes it.
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  out.resize(n / 4 * 3 + (n % 4 == 3 ? 2 : n % 4 == 2 ? 1 : 0));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int a = kDecode.v[in[i]], b = kDecode.v[in[i + 1]], c = kDecode.v[in[i + 2]],
              d = kDecode.v[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  const size_t rest = n - i;
  if (rest >= 2) {
    const int a = kDecode.v[in[i]], b = kDecode.v[in[i + 1]];
    const int c = rest == 3 ? kDecode.v[in[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    o[0] = static_cast<char>(v >> 16);
    if (rest == 3) o[1] = static_cast<char>(v >> 8);
  }
  return out;
}

std::string quote_shell_arg(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

void secure_random_bytes(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

uint64_t secure_random_u64() {
  uint64_t v;
  secure_random_bytes(&v, sizeof v);
  return v;
}

std::string format_hex_byte(unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{kHex[byte >> 4], kHex[byte & 15]};
}

std::string new_uuid_v4() {
  unsigned char b[16];
  secure_random_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

bool is_valid_uuid(std::string_view t) {
  if (t.size() == 45 && (t.substr(0, 9) == "urn:uuid:" || t.substr(0, 9) == "URN:UUID:")) t = t.substr(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() == 32) {
    for (char c : t) if (!is_hex(c)) return false;
    return true;
  }
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!is_hex(t[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace qm
