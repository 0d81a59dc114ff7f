// Tests of terminal control that need no terminal: the key sequence parser
// and the Screen over the off-screen terminal.
#include "terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorvex::term {
namespace {

KeyEvent key(KeyCode code, char32_t ch = 0, bool ctrl = false, bool alt = false, bool shift = false) {
  return KeyEvent{code, ch, ctrl, alt, shift, KeyKind::Press};
}

// Feeds the reads one by one, collecting keys after each; `settle` says
// whether the wait for more bytes passes at the end.
std::vector<KeyEvent> parse(const std::vector<std::string>& reads, bool settle) {
  KeyParser parser;
  std::vector<KeyEvent> keys;
  for (const std::string& bytes : reads) {
    parser.feed(bytes);
    while (std::optional<KeyEvent> k = parser.next()) keys.push_back(*k);
  }
  if (settle && parser.has_pending()) {
    if (std::optional<KeyEvent> k = parser.flush()) keys.push_back(*k);
  }
  return keys;
}

TEST(KeyParser, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool settle;
    std::vector<KeyEvent> expected;
  };
  const std::vector<Case> cases = {
      {"letters", {"ab"}, true, {key(KeyCode::Char, U'a'), key(KeyCode::Char, U'b')}},
      {"arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, true,
       {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
      {"ss3 arrows and home", {"\x1bOA\x1bOH"}, true, {key(KeyCode::Up), key(KeyCode::Home)}},
      {"pages, home, end", {"\x1b[5~\x1b[6~\x1b[1~\x1b[4~\x1b[H\x1b[F"}, true,
       {key(KeyCode::PageUp), key(KeyCode::PageDown), key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home),
        key(KeyCode::End)}},
      {"enter, tab, backspace", {"\r\t\x7f\x08"}, true,
       {key(KeyCode::Enter), key(KeyCode::Tab), key(KeyCode::Backspace), key(KeyCode::Backspace)}},
      {"ctrl letters", {"\x03\x11\x01"}, true,
       {key(KeyCode::Char, U'c', true), key(KeyCode::Char, U'q', true), key(KeyCode::Char, U'a', true)}},
      {"lone esc after the wait", {"\x1b"}, true, {key(KeyCode::Esc)}},
      {"esc still waiting", {"\x1b"}, false, {}},
      {"sequence split across reads", {"\x1b", "[", "B"}, false, {key(KeyCode::Down)}},
      {"half-read sequence never looks like esc", {"\x1b[1;"}, true, {}},
      {"half-read ss3 dropped", {"\x1bO"}, true, {}},
      {"modified arrow", {"\x1b[1;5A"}, true, {key(KeyCode::Up, 0, true)}},
      {"shift tab", {"\x1b[Z"}, true, {key(KeyCode::BackTab)}},
      {"alt letter", {"\x1bx"}, true, {key(KeyCode::Char, U'x', false, true)}},
      {"esc esc", {"\x1b\x1b[A"}, true, {key(KeyCode::Esc), key(KeyCode::Up)}},
      {"unknown sequences skipped", {"\x1b[<0;3;4M\x1b[200~q"}, true, {key(KeyCode::Char, U'q')}},
      {"utf-8 split across reads", {"\xc3", "\xa9"}, false, {key(KeyCode::Char, U'\u00e9')}},
      {"invalid byte skipped", {"\xff" "a"}, true, {key(KeyCode::Char, U'a')}},
      {"function keys", {"\x1bOP\x1b[15~\x1b[24~"}, true,
       {key(KeyCode::Function, 1), key(KeyCode::Function, 5), key(KeyCode::Function, 12)}},
      {"insert delete", {"\x1b[2~\x1b[3~"}, true, {key(KeyCode::Insert), key(KeyCode::Delete)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.reads, c.settle), c.expected);
  }
}

TEST(Screen, DrawWritesOnlyChangesAndRedrawsAfterAResize) {
  OffscreenTerminal terminal(TerminalSize{6, 2});
  Screen screen(terminal, true);
  ASSERT_TRUE(screen.draw([](Buffer& b) { b.set_line(0, 0, Line::plain("hello"), 6); }).ok());
  EXPECT_EQ(terminal.written, "\x1b[0m\x1b[2J\x1b[1;1Hhello");
  terminal.written.clear();
  ASSERT_TRUE(screen.draw([](Buffer& b) { b.set_line(0, 0, Line::plain("help"), 6); }).ok());
  EXPECT_EQ(terminal.written, "\x1b[1;4Hp ");
  EXPECT_EQ(buffer_text(screen.current()), "help\n\n");
  terminal.written.clear();
  terminal.set_size(TerminalSize{3, 1});
  ASSERT_TRUE(screen.draw([](Buffer& b) { b.set_line(0, 0, Line::plain("help"), 6); }).ok());
  EXPECT_EQ(terminal.written, "\x1b[0m\x1b[2J\x1b[1;1Hhel");
}

TEST(Screen, InvalidatedScreenIsDrawnWholeOnce) {
  OffscreenTerminal terminal(TerminalSize{6, 2});
  Screen screen(terminal, false);
  const auto fill = [](Buffer& b) { b.set_line(0, 0, Line::plain("hello"), 6); };
  ASSERT_TRUE(screen.draw(fill).ok());
  terminal.written.clear();
  screen.invalidate();
  ASSERT_TRUE(screen.draw(fill).ok());
  EXPECT_EQ(terminal.written, "\x1b[0m\x1b[2J\x1b[1;1Hhello");
  terminal.written.clear();
  ASSERT_TRUE(screen.draw(fill).ok());
  EXPECT_EQ(terminal.written, "");
}

TEST(OffscreenTerminal, QueuedEventsComeInOrder) {
  OffscreenTerminal terminal(TerminalSize{10, 3});
  terminal.push_event(key(KeyCode::Char, U'q'));
  terminal.push_event(ResizeEvent{TerminalSize{20, 5}});
  auto first = terminal.poll_event(std::chrono::milliseconds(100));
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(std::get<KeyEvent>(**first), key(KeyCode::Char, U'q'));
  auto second = terminal.poll_event(std::chrono::milliseconds(100));
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(std::get<ResizeEvent>(**second).size, (TerminalSize{20, 5}));
  auto none = terminal.poll_event(std::chrono::milliseconds(100));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(ConsoleWrite, ChunksNeverSplitASurrogatePair) {
  struct Case {
    std::wstring text;
    std::size_t limit;
    std::size_t expected;
  };
  const std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)};  // U+1F600
  const std::vector<Case> cases = {
      {L"", 4, 0},
      {L"abc", 4, 3},
      {L"abcd", 4, 4},
      {L"abcde", 4, 4},
      {L"abc" + pair, 4, 3},       // the high half would end the chunk
      {L"ab" + pair + L"c", 4, 4},  // the pair fits whole
      {L"abc" + pair, 5, 5},
      {pair + pair, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " " + std::to_string(c.limit));
    EXPECT_EQ(utf16_chunk_length(c.text, c.limit), c.expected);
  }
}

}  // namespace
}  // namespace qorvex::term
