// Tests of the terminal's input decoding: bracketed pastes cut out whole
// however the reads split them, and the settling of unfinished input at a
// time that waits without input do not move.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "terminal.hpp"

namespace qorvex::term {
namespace {

using namespace std::chrono_literals;
using Clock = InputDecoder::Clock;

const Clock::time_point kStart{};

Event press(KeyCode code, char32_t ch = 0) { return KeyEvent{code, ch, false, false, false, KeyKind::Press}; }
Event letter(char32_t ch) { return press(KeyCode::Char, ch); }
const Event kPaste = PasteEvent{};

// Feeds the reads one by one, taking the events after each.
std::vector<Event> decode(const std::vector<std::string>& reads) {
  InputDecoder input;
  std::vector<Event> events;
  for (const std::string& bytes : reads) {
    input.feed(bytes, kStart);
    while (std::optional<Event> event = input.next()) events.push_back(*event);
  }
  return events;
}

// The bytes as reads of one byte each.
std::vector<std::string> bytewise(std::string_view bytes) {
  std::vector<std::string> reads;
  for (char byte : bytes) reads.emplace_back(1, byte);
  return reads;
}

TEST(InputDecoder, PastesAreOneEventAndNeverKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Event> expected;
  };
  const std::vector<Case> cases = {
      {"keys around a paste", {"ab\x1b[200~k y q\x1b[201~c"}, {letter('a'), letter('b'), kPaste, letter('c')}},
      {"markers split across reads", {"x\x1b[20", "0~kq\x1b[2", "01~y"}, {letter('x'), kPaste, letter('y')}},
      {"sequences inside a paste", {"\x1b[200~\x1b[A\x1bq\x1b\x1b[201\x1b[201~"}, {kPaste}},
      {"an end marker outside a paste is no key", {"\x1b[201~q"}, {letter('q')}},
      {"a key of the same prefix", {"\x1b[20~\x1b[2q"}, {press(KeyCode::Function, 9)}},
      {"Esc before a paste", {"\x1b", "\x1b[200~x\x1b[201~"}, {press(KeyCode::Esc), kPaste}},
      {"two pastes", {"\x1b[200~a\x1b[201~\x1b[200~b\x1b[201~n"}, {kPaste, kPaste, letter('n')}},
      {"one byte a read", bytewise("q\x1b[200~ky\x1b[201~z"), {letter('q'), kPaste, letter('z')}},
      {"an open paste gives nothing yet", {"s\x1b[200~kyq"}, {letter('s')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.reads), c.expected);
  }
}

// Control strings and pastes together, whole and split at every byte: a
// string is no key, a paste marker after an ESC in a string still starts a
// paste, and a string inside a paste never reaches the key parser.
TEST(InputDecoder, ControlStringsAndPastes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Event> expected;
  };
  const std::vector<Case> cases = {
      {"both replies, then a key", "\x1b]11;rgb:1c1c/1c1c/1c1c\x1b\\\x1bP1$r0;1m\x1b\\n", {letter('n')}},
      {"a title holding q", "\x1b]2;quit q\x07\x1b]0;q\x1b\\r", {letter('r')}},
      {"a string cut by a paste", "\x1b]11;rgb\x1b[200~q\x1b[201~n", {kPaste, letter('n')}},
      {"a string inside a paste", "\x1b[200~\x1b]2;q\x07\x1bPq\x1b[201~n", {kPaste, letter('n')}},
      {"a paste end cutting a string", "\x1bPq\x1b[201~n", {letter('n')}},
      {"a string after a paste", "\x1b[200~k\x1b[201~\x1b_q\x1b\\\x1b^q\x1b\\\x1bXq\x1b\\n", {kPaste, letter('n')}},
      {"ss3 cut by a paste", "\x1bO\x1b[200~q\x1b[201~n", {kPaste, letter('n')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode({c.bytes}), c.expected);
    EXPECT_EQ(decode(bytewise(c.bytes)), c.expected);
    for (std::size_t at = 1; at < c.bytes.size(); ++at) {
      EXPECT_EQ(decode({c.bytes.substr(0, at), c.bytes.substr(at)}), c.expected) << "split at " << at;
    }
  }
}

TEST(InputDecoder, LargePasteKeepsNothing) {
  InputDecoder input;
  input.feed("\x1b[200~", kStart);
  const std::string chunk(4096, 'k');
  for (int i = 0; i < 256; ++i) input.feed(chunk, kStart);  // 1 MiB
  EXPECT_FALSE(input.next());
  input.feed("\x1b[201~q", kStart);
  EXPECT_EQ(input.next(), kPaste);
  EXPECT_EQ(input.next(), letter('q'));
  EXPECT_FALSE(input.next());
}

// A lone ESC settles kEscapeWait after it was read: asking earlier, as a wait
// cut short by a signal does, neither settles it nor moves its time.
TEST(InputDecoder, EscapeSettlesAtItsOwnTime) {
  InputDecoder input;
  input.feed("\x1b", kStart);
  EXPECT_FALSE(input.next());
  ASSERT_EQ(input.settle_at(), kStart + kEscapeWait);
  for (auto at = kStart; at < kStart + kEscapeWait; at += 1ms) {
    ASSERT_FALSE(input.settle(at));
    ASSERT_EQ(input.settle_at(), kStart + kEscapeWait);
  }
  EXPECT_EQ(input.settle(kStart + kEscapeWait), press(KeyCode::Esc));
  EXPECT_FALSE(input.settle_at());
  EXPECT_FALSE(input.settle(kStart + 1s));
}

TEST(InputDecoder, SettleTimes) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // read 10 ms apart
    std::optional<Clock::duration> settle_after_last;
    std::optional<Event> settled;
  };
  const std::vector<Case> cases = {
      {"whole keys", {"ab"}, std::nullopt, std::nullopt},
      {"an unfinished sequence", {"\x1b[1;"}, kEscapeWait, std::nullopt},
      {"a sequence read on", {"\x1b", "["}, kEscapeWait, std::nullopt},
      {"a sequence completed", {"\x1b", "[A"}, std::nullopt, std::nullopt},
      {"an open paste", {"\x1b[200~abc", "def"}, kPasteWait, kPaste},
      {"a closed paste", {"\x1b[200~abc", "\x1b[201~"}, std::nullopt, std::nullopt},
      {"half an end marker", {"\x1b[200~abc\x1b[20"}, kPasteWait, kPaste},
      {"an unfinished string", {"\x1b]11;rgb:1c"}, kEscapeWait, std::nullopt},
      {"a string read on", {"\x1bP1$r", "0;1m"}, kEscapeWait, std::nullopt},
      {"a string ended", {"\x1b]11;", "rgb\x1b\\"}, std::nullopt, std::nullopt},
      {"an osc ended by bel", {"\x1b]2;q", "\x07"}, std::nullopt, std::nullopt},
      {"an esc in a string", {"\x1b_q\x1b"}, kEscapeWait, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputDecoder input;
    auto at = kStart;
    for (const std::string& bytes : c.reads) {
      at += 10ms;
      input.feed(bytes, at);
      while (input.next()) {
      }
    }
    if (!c.settle_after_last) {
      EXPECT_FALSE(input.settle_at());
      continue;
    }
    ASSERT_EQ(input.settle_at(), at + *c.settle_after_last);
    EXPECT_FALSE(input.settle(at + *c.settle_after_last - 1ms));
    EXPECT_EQ(input.settle(at + *c.settle_after_last), c.settled);
    EXPECT_FALSE(input.settle_at());
    // What follows is read as keys again.
    input.feed("q", at + 2s);
    EXPECT_EQ(input.next(), letter('q'));
  }
}

}  // namespace
}  // namespace qorvex::term
