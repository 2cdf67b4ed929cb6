// Answers the queries that programs in a command terminal send to their
// terminal (device attributes, cursor position, window size, colours, mode
// and keyboard queries) from a screen emulator kept in step with the output,
// and takes the answered queries out of the output stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::terminal_responder {

// An incomplete escape sequence is held back at most this long; past it the
// bytes are shown as they stand.
inline constexpr size_t kMaxPendingBytes = 65536;

class TerminalResponder {
 public:
  TerminalResponder(uint16_t rows, uint16_t cols);
  ~TerminalResponder();
  TerminalResponder(const TerminalResponder&) = delete;
  TerminalResponder& operator=(const TerminalResponder&) = delete;

  struct Round {
    std::string chunk;    // what the client is shown
    std::string answers;  // what is written back to the terminal's input
  };
  // One read round of output.
  Round filter(std::string_view bytes);
  void resize(uint16_t rows, uint16_t cols);

  size_t pending_size() const { return pending_.size(); }
  // Whether the program asked for bracketed paste (DECSET 2004) and has not
  // turned it off again (DECRST 2004, or a full reset) in the output so far.
  bool bracketed_paste() const { return bracketed_paste_; }
  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }

 private:
  struct Emulator;
  void handle_sequence(Round& round);
  void track_modes(std::string_view seq);
  void feed(std::string_view bytes);

  std::unique_ptr<Emulator> emulator_;
  std::string pending_;
  std::string answers_;
  bool bracketed_paste_ = false;
  uint16_t rows_;
  uint16_t cols_;
};

// The answer to a control sequence (ESC [ ... final), or empty. `intermediates`
// holds private markers and intermediate bytes in their order.
std::string answer_terminal_csi_query(std::string_view intermediates, long first_param, char final_byte,
                                      uint16_t cursor_row, uint16_t cursor_col, uint16_t rows, uint16_t cols);
// The answer to an operating-system command split at ";", or empty.
std::string answer_terminal_osc_query(const std::vector<std::string_view>& params);

}  // namespace qm::terminal_responder
