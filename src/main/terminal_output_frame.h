// The "terminal/output" notification written straight into its frame. It is
// the one notification sent at the rate a program prints, so it skips the
// general JSON writer: the data is Base64 and terminal ids are UUIDs, so
// nothing in it needs escaping, and the fixed members are written around the
// Base64 text, which is encoded once, in place, in a buffer sized exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qm {

// The whole frame (length prefix, then the JSON that write_rpc_message makes
// of "terminal/output" with terminal_output_params). An id that would need
// escaping goes through the general writer instead.
std::string terminal_output_frame(std::string_view terminal_id, uint64_t sequence, std::string_view bytes);

// The same frame, immutable, for every queue it goes to. A large one is
// written into the buffer of an earlier frame that every holder has let go,
// when one is kept, and its own buffer is kept in turn once the last holder
// lets go: a flood writes each frame into memory already in place instead of
// new memory that is cleared first and soon handed back to the system. A few
// such buffers are kept at most, for the whole program.
std::shared_ptr<const std::string> shared_terminal_output_frame(std::string_view terminal_id, uint64_t sequence,
                                                                std::string_view bytes);

}  // namespace qm
