// Base64, shell quoting, UUIDs and secure random numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

std::string encode_base64(std::string_view bytes);
// The length of the padded Base64 text of `byte_count` bytes.
size_t base64_encoded_size(size_t byte_count);
// Writes exactly base64_encoded_size(bytes.size()) characters at `out`,
// with the widest vector encoder the CPU has.
void encode_base64_to(std::string_view bytes, char* out);
// One encoder in particular, for tests and benchmarks: each writes exactly
// what encode_base64_to writes. False (nothing written) when this CPU cannot
// run it.
enum class Base64Variant { kPortable, kSsse3, kAvx2 };
bool encode_base64_variant_to(Base64Variant variant, std::string_view bytes, char* out);
// Gives the bytes, or nullopt for "Invalid character" (the only failure).
std::optional<std::string> decode_base64(std::string_view text);
inline constexpr const char* kInvalidBase64Message = "Invalid character";

// POSIX single quoting of one shell word.
std::string quote_shell_arg(std::string_view text);

// Cryptographically secure randomness from the operating system.
uint64_t secure_random_u64();
void secure_random_bytes(void* out, size_t len);

// Two lower-case hexadecimal digits.
std::string format_hex_byte(unsigned char byte);

// A random version 4 UUID in lowercase hyphenated form.
std::string new_uuid_v4();
// Accepts the forms a standard UUID parser takes: hyphenated, simple (32 hex
// digits), braced and "urn:uuid:" prefixed, any letter case.
bool is_valid_uuid(std::string_view text);

}  // namespace qm
