// Finding the end of a plain run in a JSON string a block at a time: the
// reader and the writer both copy long texts (Base64, checkpoints, file
// contents) as they are once they know where the run ends.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

// The length of the longest prefix of `p[0..n)` made of bytes 0x20..0x7f
// other than the quote and the backslash; with `del_ends_run`, 0x7f ends
// the run too.
inline size_t plain_json_run(const unsigned char* p, size_t n, bool del_ends_run) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // 0x7f when it ends the run; else a byte that the signed comparison
  // already flags, so the test changes nothing.
  const __m128i del = _mm_set1_epi8(del_ends_run ? 0x7f : 0x00);
  // Bytes below 0x20 and from 0x80 up are below 0x20 as signed bytes.
  auto special = [&](__m128i v) {
    return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
  };
  auto block_mask = [&](size_t at) {
    return static_cast<uint32_t>(_mm_movemask_epi8(special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)))));
  };
  if (n >= 16) {
    // Most runs are keys and short values, which end in the first block.
    if (const uint32_t mask = block_mask(0)) return static_cast<size_t>(__builtin_ctz(mask));
    i = 16;
  }
  for (; i + 64 <= n; i += 64) {
    const __m128i a = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    const __m128i b = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
    const __m128i c = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)));
    const __m128i d = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    const uint64_t mask = static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(a))) |
                          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(b))) << 16 |
                          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(c))) << 32 |
                          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(d))) << 48;
    return i + static_cast<size_t>(__builtin_ctzll(mask));
  }
  for (; i + 16 <= n; i += 16) {
    if (const uint32_t mask = block_mask(i)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  if (n >= 16 && i < n) {
    // The last bytes, in the block that ends with them; its first bytes
    // were seen already and are dropped from the mask.
    const uint32_t mask = block_mask(n - 16) >> (i - (n - 16));
    return mask ? i + static_cast<size_t>(__builtin_ctz(mask)) : n;
  }
#endif
  const unsigned char high = del_ends_run ? 0x7f : 0x80;
  while (i < n && p[i] >= 0x20 && p[i] < high && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

// The length of the well-formed UTF-8 sequence at `p` (no overlong forms,
// no surrogates, nothing past U+10FFFF), else 0.
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  size_t extra;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) <= extra) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i <= extra; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return extra + 1;
}

}  // namespace qm
