/*
 * Feeds terminal output to TerminalResponder::filter and compares both halves of each round:
 * chunk, the text left to show, and answers, the replies to queries found in it. A responder
 * carries its cursor, size, modes and unfinished sequences from one call to the next, so the order
 * of filter calls within a test matters. Table tests build a new responder for each case to keep
 * that state apart.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terminal_responder/responder.h"

namespace qm::terminal_responder {
namespace {

// A separate string, because a hex escape takes in every hex digit after it: written in one
// literal, the escape followed by "c" would be read as a single number.
const std::string E = "\x1b";

TEST(Responder, AnswersQueriesAndRemovesThem) {
  struct Case {
    std::string query;
    std::string answer;  // empty: no answer, the sequence is shown
  };
  // Both ways of ending an OSC query are covered, BEL and escape-backslash. The answer ends in
  // escape-backslash either way.
  const Case cases[] = {
      {E + "[c", E + "[?1;2c"},
      {E + "[0c", E + "[?1;2c"},
      {E + "[?c", ""},
      {E + "[5n", E + "[0n"},
      {E + "[>c", E + "[>0;0;0c"},
      {E + "[>1c", E + "[>0;0;0c"},
      {E + "[?u", E + "[?0u"},
      {E + "[?2026$p", E + "[?2026;0$y"},
      {E + "[18t", E + "[8;32;120t"},
      {E + "[14t", ""},
      {E + "]11;?\x07", E + "]11;rgb:0000/0000/0000" + E + "\\"},
      {E + "]10;?" + E + "\\", E + "]10;rgb:ffff/ffff/ffff" + E + "\\"},
      {E + "]0;title\x07", ""},
      {E + "]52;c;?\x07", ""},
      {E + "[1m", ""},
  };
  for (const auto& c : cases) {
    TerminalResponder r(32, 120);
    // The letters on both sides show exactly what is cut: "ab" remains after an answered query,
    // while an unanswered sequence passes through whole.
    auto round = r.filter("a" + c.query + "b");
    EXPECT_EQ(round.answers, c.answer) << c.query.substr(1);
    EXPECT_EQ(round.chunk, c.answer.empty() ? "a" + c.query + "b" : "ab") << c.query.substr(1);
    EXPECT_EQ(r.pending_size(), 0u);
  }
}

TEST(Responder, CursorReportFollowsTheScreen) {
  TerminalResponder r(32, 120);
  // Only the report request leaves the chunk; the cursor move stays in it, since the real screen
  // still has to perform it.
  auto round = r.filter(E + "[5;10H" + E + "[6n");
  EXPECT_EQ(round.answers, E + "[5;10R");
  EXPECT_EQ(round.chunk, E + "[5;10H");
  // Text moves the cursor too.
  round = r.filter("\r\nabc" + E + "[6n");
  // From row 5 the line feed leads to row 6, the carriage return to column 1, and three letters to
  // column 4.
  EXPECT_EQ(round.answers, E + "[6;4R");
}

TEST(Responder, WindowSizeAfterResize) {
  TerminalResponder r(32, 120);
  EXPECT_EQ(r.filter(E + "[18t").answers, E + "[8;32;120t");
  r.resize(40, 100);
  EXPECT_EQ(r.filter(E + "[18t").answers, E + "[8;40;100t");
  // A size of zero is raised to one row and one column.
  r.resize(0, 0);
  EXPECT_EQ(r.filter(E + "[18t").answers, E + "[8;1;1t");
}

TEST(Responder, QuerySplitAcrossReadsIsAnsweredOnce) {
  TerminalResponder r(24, 80);
  auto first = r.filter("out" + E + "[");
  EXPECT_EQ(first.chunk, "out");
  EXPECT_EQ(first.answers, "");
  // The escape and the bracket are held back, so a half sequence is neither shown nor lost.
  EXPECT_EQ(r.pending_size(), 2u);
  auto second = r.filter("6n more");
  // Column 4 counts "out" but not " more": the cursor is read where the query stands in the
  // stream.
  EXPECT_EQ(second.answers, E + "[1;4R");
  EXPECT_EQ(second.chunk, " more");
}

TEST(Responder, ImageCapabilityQueriesAreDropped) {
  TerminalResponder r(24, 80);
  // The query with a=q vanishes and the text after its terminator survives; an actual
  // transmission, below, passes unchanged.
  EXPECT_EQ(r.filter(E + "_Gi=1,a=q;AAAA" + E + "\\x").chunk, "x");
  const std::string transmit = E + "_Ga=T,f=100;AAAA" + E + "\\";
  EXPECT_EQ(r.filter(transmit).chunk, transmit);
}

TEST(Responder, EndlessSequenceIsShownAtTheCap) {
  TerminalResponder r(24, 80);
  // Four bytes of prefix plus kMaxPendingBytes of text, with no terminator, so the sequence runs
  // past the cap by four.
  std::string osc = E + "]0;" + std::string(kMaxPendingBytes, 'x');
  auto round = r.filter(osc);
  // Held back up to the cap, then shown as it stands; the rest is plain text.
  EXPECT_EQ(round.chunk, osc);
  EXPECT_EQ(r.pending_size(), 0u);
}

TEST(Responder, RepeatBeforeAnyCharacterDoesNotHang) {
  TerminalResponder r(24, 80);
  EXPECT_EQ(r.filter(E + "[b" + E + "[?1049h" + E + "[b").chunk, E + "[b" + E + "[?1049h" + E + "[b");
  // A doubled escape leaves the emulator inside a sequence that plain text ends.
  EXPECT_EQ(r.filter(E + E).chunk, E + E);
  EXPECT_EQ(r.filter("[;b").chunk, "[;b");
  // An answer here proves that the responder has found its way back to plain text and still
  // handles queries.
  EXPECT_FALSE(r.filter(E + "[6n").answers.empty());
  TerminalResponder fresh(24, 80);
  // The letter moves the cursor to column 2, and three repeats of it move it on to column 5.
  EXPECT_EQ(fresh.filter("a" + E + "[3b" + E + "[6n").answers, E + "[1;5R");
}

TEST(Responder, BracketedPasteFollowsTheLastModeChange) {
  struct Case {
    std::vector<std::string> reads;  // successive output rounds
    bool on;
  };
  // The near misses 12004 and 20040 contain 2004 as digits, so they check that the whole number is
  // compared.
  const Case cases[] = {
      {{"plain text"}, false},
      {{E + "[?2004h"}, true},
      {{E + "[?2004h", "text", E + "[?2004l"}, false},
      {{E + "[?1049;2004h"}, true},  // one of several modes
      {{E + "[?2004h", E + "[?1;2004;25l"}, false},
      {{E + "[?20", "04h"}, true},  // split across reads
      {{E + "[?2004h", E + "c"}, false},  // full reset
      {{E + "[2004h"}, false},  // not a private mode
      {{E + "[?12004h", E + "[?20040h"}, false},
      {{E + "[?2004h", E + "[?1l"}, true},  // another mode changes nothing
  };
  for (const auto& c : cases) {
    TerminalResponder r(32, 120);
    std::string shown;
    // All reads of a case go through one responder, in order, so each starts from the mode the
    // previous one left.
    for (const auto& read : c.reads) shown += r.filter(read).chunk;
    // The message drops the first character, usually the escape. The length test is needed because
    // substr(1) throws on an empty string.
    EXPECT_EQ(r.bracketed_paste(), c.on) << shown.substr(shown.empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace qm::terminal_responder
