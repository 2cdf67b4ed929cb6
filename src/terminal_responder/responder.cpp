#include "terminal_responder/responder.h"

#include <vterm.h>

#include <algorithm>

namespace qm::terminal_responder {
namespace {

constexpr char ESC = 0x1b;

bool ends_with_st(const std::string& s) { return s.size() >= 2 && s[s.size() - 2] == ESC && s.back() == '\\'; }

bool sequence_complete(const std::string& p) {
  const unsigned char second = static_cast<unsigned char>(p[1]);
  const unsigned char last = static_cast<unsigned char>(p.back());
  switch (second) {
    case '[':
      return p.size() > 2 && last >= 0x40 && last <= 0x7e;
    case ']':
      return last == 0x07 || ends_with_st(p);
    case 'P':
    case 'X':
    case '^':
    case '_':
      return ends_with_st(p);
    default:
      if (second >= 0x20 && second <= 0x2f) return p.size() > 2 && last >= 0x30 && last <= 0x7e;
      return true;
  }
}

void discard_output(const char*, size_t, void*) {}

// Only a narrow set of well-formed sequences reaches the emulator: it overruns
// its argument array on long or sub-parameter lists, and misreads some escape
// forms so that the text after them is taken as a control sequence. What is
// kept from it (strings, OSC, most escapes) never moves the cursor.
bool safe_to_emulate(std::string_view seq) {
  if (seq.size() < 2) return false;
  const unsigned char second = static_cast<unsigned char>(seq[1]);
  if (second == '[') {
    if (seq.size() > 48) return false;
    size_t i = 2, separators = 0;
    if (i < seq.size() && seq[i] >= 0x3c && seq[i] <= 0x3f) ++i;  // one private marker
    while (i + 1 < seq.size() && ((seq[i] >= '0' && seq[i] <= '9') || seq[i] == ';')) {
      if (seq[i] == ';') ++separators;
      ++i;
    }
    if (i + 1 < seq.size() && seq[i] >= 0x20 && seq[i] <= 0x2f) ++i;  // one intermediate
    const unsigned char last = static_cast<unsigned char>(seq.back());
    return i + 1 == seq.size() && last >= 0x40 && last <= 0x7e && separators < 12;
  }
  if (seq.size() != 2) return false;
  // Cursor save and restore, index, next line, reverse index, reset, keypad modes.
  return std::string_view("78DEMc=>").find(static_cast<char>(second)) != std::string_view::npos;
}
}  // namespace

struct TerminalResponder::Emulator {
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
};

TerminalResponder::TerminalResponder(uint16_t rows, uint16_t cols)
    : emulator_(std::make_unique<Emulator>()), rows_(std::max<uint16_t>(rows, 1)), cols_(std::max<uint16_t>(cols, 1)) {
  emulator_->vt = vterm_new(rows_, cols_);
  vterm_set_utf8(emulator_->vt, 1);
  // The emulator's own replies are not wanted: the answers come from the
  // query handlers below.
  vterm_output_set_callback(emulator_->vt, discard_output, nullptr);
  emulator_->state = vterm_obtain_state(emulator_->vt);
  vterm_state_reset(emulator_->state, 1);
  // The emulator loops forever on a repeat (CSI b) when no character was
  // ever printed; print one and reset the screen so a repeat always has one.
  feed("x\x1b" "c");
}

TerminalResponder::~TerminalResponder() {
  if (emulator_->vt) vterm_free(emulator_->vt);
}

void TerminalResponder::resize(uint16_t rows, uint16_t cols) {
  rows_ = std::max<uint16_t>(rows, 1);
  cols_ = std::max<uint16_t>(cols, 1);
  vterm_set_size(emulator_->vt, rows_, cols_);
}

void TerminalResponder::feed(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(emulator_->vt, bytes.data(), bytes.size());
}

std::string answer_terminal_csi_query(std::string_view intermediates, long first_param, char final_byte,
                                      uint16_t cursor_row, uint16_t cursor_col, uint16_t rows, uint16_t cols) {
  const std::string esc(1, ESC);
  if (intermediates.empty()) {
    if (final_byte == 'c') return esc + "[?1;2c";
    if (final_byte == 'n' && first_param == 5) return esc + "[0n";
    if (final_byte == 'n' && first_param == 6) {
      return esc + "[" + std::to_string(cursor_row + 1) + ";" + std::to_string(cursor_col + 1) + "R";
    }
    if (final_byte == 't' && first_param == 18) {
      return esc + "[8;" + std::to_string(rows) + ";" + std::to_string(cols) + "t";
    }
    return {};
  }
  if (intermediates == ">" && final_byte == 'c') return esc + "[>0;0;0c";
  if (intermediates == "?" && final_byte == 'u') return esc + "[?0u";
  if (intermediates.size() >= 2 && intermediates[0] == '?' && intermediates[1] == '$' && final_byte == 'p') {
    return esc + "[?" + std::to_string(first_param) + ";0$y";
  }
  return {};
}

std::string answer_terminal_osc_query(const std::vector<std::string_view>& params) {
  if (params.size() < 2 || params[1] != "?") return {};
  const std::string esc(1, ESC);
  if (params[0] == "10") return esc + "]10;rgb:ffff/ffff/ffff" + esc + "\\";
  if (params[0] == "11") return esc + "]11;rgb:0000/0000/0000" + esc + "\\";
  return {};
}

// Private mode changes (ESC [ ? n ; n ... h or l) name several modes at once;
// only bracketed paste is tracked. A full reset (ESC c) turns it off.
void TerminalResponder::track_modes(std::string_view seq) {
  if (seq == "\x1b" "c") {
    bracketed_paste_ = false;
    return;
  }
  if (seq.size() < 4 || seq[1] != '[' || seq[2] != '?' || (seq.back() != 'h' && seq.back() != 'l')) return;
  const std::string_view params = seq.substr(3, seq.size() - 4);
  size_t start = 0;
  for (;;) {
    const size_t semi = params.find(';', start);
    const std::string_view param = params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    if (param == "2004") bracketed_paste_ = seq.back() == 'h';
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
}

void TerminalResponder::handle_sequence(Round& round) {
  const std::string& seq = pending_;
  track_modes(seq);
  // The query is answered from the screen as it stands before the sequence.
  VTermPos cursor;
  vterm_state_get_cursorpos(emulator_->state, &cursor);
  if (seq.size() > 2 && seq[1] == '[') {
    std::string intermediates;
    long first = 0;
    bool in_first = true, seen_digit = false;
    for (size_t i = 2; i + 1 < seq.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(seq[i]);
      if (c >= '0' && c <= '9') {
        if (in_first && first < 100000000) first = first * 10 + (c - '0');
        seen_digit = true;
      } else if (c == ';' || c == ':') {
        in_first = false;
      } else if ((c >= 0x3c && c <= 0x3f) || (c >= 0x20 && c <= 0x2f)) {
        intermediates.push_back(static_cast<char>(c));
      }
    }
    (void)seen_digit;
    answers_ += answer_terminal_csi_query(intermediates, first, seq.back(), static_cast<uint16_t>(cursor.row),
                                          static_cast<uint16_t>(cursor.col), rows_, cols_);
  } else if (seq.size() > 2 && seq[1] == ']') {
    std::string_view body(seq);
    body.remove_prefix(2);
    if (!body.empty() && body.back() == 0x07) body.remove_suffix(1);
    else if (body.size() >= 2 && body[body.size() - 2] == ESC && body.back() == '\\') body.remove_suffix(2);
    std::vector<std::string_view> params;
    size_t start = 0;
    for (;;) {
      size_t semi = body.find(';', start);
      params.push_back(body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    answers_ += answer_terminal_osc_query(params);
  }
  if (safe_to_emulate(seq)) feed(seq);
  if (!answers_.empty()) {
    round.answers += answers_;
    answers_.clear();
  } else if (seq.size() >= 3 && seq[1] == '_' && seq[2] == 'G') {
    // Image-protocol capability queries are dropped: the app has no image
    // support to report.
    std::string_view control(seq);
    control.remove_prefix(3);
    control = control.substr(0, control.find_first_of(std::string_view(";\x1b", 2)));
    bool query = false;
    size_t start = 0;
    for (;;) {
      size_t comma = control.find(',', start);
      if (control.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start) == "a=q") {
        query = true;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (!query) round.chunk += seq;
  } else {
    round.chunk += seq;
  }
  pending_.clear();
}

TerminalResponder::Round TerminalResponder::filter(std::string_view bytes) {
  Round round;
  round.chunk.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (pending_.empty() && bytes[i] != ESC) {
      // A run of plain output goes to the emulator and the chunk at once.
      size_t j = bytes.find(ESC, i);
      if (j == std::string_view::npos) j = bytes.size();
      const std::string_view run = bytes.substr(i, j - i);
      feed(run);
      round.chunk.append(run);
      i = j;
      continue;
    }
    pending_.push_back(bytes[i++]);
    if (pending_.size() < 2) continue;
    if (sequence_complete(pending_) || pending_.size() >= kMaxPendingBytes) handle_sequence(round);
  }
  return round;
}

}  // namespace qm::terminal_responder
