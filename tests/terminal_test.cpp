// Tests of terminal control that need no terminal: the key sequence parser
// and the Screen over the off-screen terminal.
#include "terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorvex::term {
namespace {

// Builds a press event whose modifier flags default to off, so a case names only what it sets:
// key(KeyCode::Up, 0, true) is Ctrl+Up, and key(KeyCode::Char, U'q', false, true) is Alt+q.
KeyEvent key(KeyCode code, char32_t ch = 0, bool ctrl = false, bool alt = false, bool shift = false) {
  return KeyEvent{code, ch, ctrl, alt, shift, KeyKind::Press};
}

// Feeds the reads one by one, collecting keys after each; an empty read
// stands for the wait for more bytes passing there. `settle` says whether the
// wait passes at the end.
std::vector<KeyEvent> parse(const std::vector<std::string>& reads, bool settle) {
  // A fresh parser for each call, so no pending bytes, open string or Alt prefix carries from one
  // case into the next.
  KeyParser parser;
  std::vector<KeyEvent> keys;
  // Models the escape wait running out: flush is called only while the parser holds pending bytes,
  // and a key it returns is kept, so a lone ESC becomes Esc while an unfinished sequence gives
  // nothing.
  const auto wait_passes = [&] {
    if (!parser.has_pending()) return;
    if (std::optional<KeyEvent> k = parser.flush()) keys.push_back(*k);
  };
  for (const std::string& bytes : reads) {
    // The empty read only marks the wait; feeding it afterwards adds no bytes, so the wait falls
    // between the previous read and the next one.
    if (bytes.empty()) wait_passes();
    // After each feed, next is drained until it returns nothing, so a key comes out as soon as its
    // last byte has arrived, whatever read that byte was in.
    parser.feed(bytes);
    while (std::optional<KeyEvent> k = parser.next()) keys.push_back(*k);
  }
  // With settle false, bytes still pending at the end give no key; this is why "esc still waiting"
  // expects nothing while "lone esc after the wait" expects Esc.
  if (settle) wait_passes();
  return keys;
}

// The bytes in reads of one byte each.
std::vector<std::string> byte_reads(const std::string& bytes) {
  std::vector<std::string> reads;
  // One string per byte, so every multi-byte sequence is cut at every byte boundary.
  for (char c : bytes) reads.emplace_back(1, c);
  return reads;
}

// Reads that parse to the expected keys.
struct KeyCase {
  // Shown through SCOPED_TRACE when the case fails.
  const char* name;
  std::vector<std::string> reads;
  // Whether the wait passes after the last read.
  bool settle;
  // The keys in order; the whole list is compared, so a missing or extra key fails as well as a
  // wrong one.
  std::vector<KeyEvent> expected;
};

void expect_keys(const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.reads, c.settle), c.expected);
  }
}

TEST(KeyParser, Table) {
  // 200000 parameter bytes, far past the 256 kept; the final A must give no Up, and the q after it
  // must still come through.
  const std::string long_csi = "\x1b[" + std::string(200000, '7') + "A";
  // 256 parameter bytes are kept, one more drops the sequence.
  const std::string longest_csi = "\x1b[" + std::string(253, '0') + "1;5A";
  // Counting parameter bytes: longest_csi has 253 zeros plus "1;5", 256 in all, and is still read
  // as Ctrl+Up; too_long_csi has 254 zeros plus "1;5", 257, so only its trailing q survives.
  const std::string too_long_csi = "\x1b[" + std::string(254, '0') + "1;5A";
  // The byte_reads variants check that the length limit also holds when a sequence arrives one
  // byte at a time, and the \x01 case shows a byte out of place ending an overlong CSI and then
  // being read again as Ctrl+A.
  const std::vector<KeyCase> cases = {
      {"overlong csi dropped", {long_csi + "q"}, true, {key(KeyCode::Char, U'q')}},
      {"overlong csi in single reads", byte_reads(long_csi + "q"), true, {key(KeyCode::Char, U'q')}},
      {"overlong csi after an alt prefix", byte_reads("\x1b\x80" + long_csi + "q"), true,
       {key(KeyCode::Char, U'q', false, true)}},
      {"longest csi kept", byte_reads(longest_csi), true, {key(KeyCode::Up, 0, true)}},
      {"csi past the limit dropped", byte_reads(too_long_csi + "q"), true, {key(KeyCode::Char, U'q')}},
      {"overlong csi with intermediates dropped", {"\x1b[1" + std::string(300, ' ') + "Aq"}, true,
       {key(KeyCode::Char, U'q')}},
      {"overlong csi cut by a byte out of place", {long_csi.substr(0, 1000) + "\x01"}, true,
       {key(KeyCode::Char, U'a', true)}},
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
  expect_keys(cases);
}

// An ESC before a byte that starts no sequence: the next key gets Alt, and
// what gives no key in between is passed over.
TEST(KeyParser, EscapePrefixes) {
  // An ESC before a keyless byte (\x80, \xff, an invalid UTF-8 run or an unknown sequence) keeps a
  // single Alt for the next real key, and repeated prefixes give still one Alt. An empty read
  // between prefix and key drops the Alt, so "garbage, the wait, a later read" gives a plain q. An
  // ESC left at the end after such a prefix is not settled into Esc.
  const std::vector<KeyCase> cases = {
      {"alt control byte", {"\x1b\x01"}, true, {key(KeyCode::Char, U'a', true, true)}},
      {"alt backspace", {"\x1b\x7f"}, true, {key(KeyCode::Backspace, 0, false, true)}},
      {"alt utf-8 character", {"\x1b\xc3\xa9"}, true, {key(KeyCode::Char, U'\u00e9', false, true)}},
      {"alt character split across reads", {"\x1b\xc3", "\xa9"}, false, {key(KeyCode::Char, U'\u00e9', false, true)}},
      {"alt waits for the rest of its character", {"\x1b\xc3"}, false, {}},
      {"alt with an unfinished character dropped", {"\x1b\xc3"}, true, {}},
      {"continuation byte passed over", {"\x1b\x80q"}, true, {key(KeyCode::Char, U'q', false, true)}},
      {"invalid lead passed over", {"\x1b\xffq"}, true, {key(KeyCode::Char, U'q', false, true)}},
      {"invalid sequence passed over", {"\x1b\xe0\x80q"}, true, {key(KeyCode::Char, U'q', false, true)}},
      {"unknown sequence passed over", {"\x1b\x80\x1b[200~q"}, true, {key(KeyCode::Char, U'q', false, true)}},
      {"alt arrow after garbage", {"\x1b\x80\x1b[A"}, true, {key(KeyCode::Up, 0, false, true)}},
      {"alt esc after garbage", {"\x1b\x80\x1b\x1b"}, true,
       {key(KeyCode::Esc, 0, false, true), key(KeyCode::Esc)}},
      {"prefixes do not stack", {"\x1b\x80\x1b\x80\x1b\x80q"}, true, {key(KeyCode::Char, U'q', false, true)}},
      {"alt applies to one key", {"\x1b\x80qr"}, true,
       {key(KeyCode::Char, U'q', false, true), key(KeyCode::Char, U'r')}},
      {"modified arrow keeps its modifiers", {"\x1b\x80\x1b[1;5A"}, true, {key(KeyCode::Up, 0, true, true)}},
      {"garbage to the end gives nothing", {"\x1b\x80\x1b\x80\x1b\x80"}, true, {}},
      {"garbage then a later read", {"\x1b\x80", "q"}, true, {key(KeyCode::Char, U'q', false, true)}},
      {"garbage, the wait, a later read", {"\x1b\x80", "", "q"}, true, {key(KeyCode::Char, U'q')}},
      {"esc, keyless byte, esc", {"\x1b\x90\x1b"}, true, {}},
      {"esc, keyless byte, esc in single reads", {"\x1b", "\x90", "\x1b"}, true, {}},
      {"esc, keyless byte, esc, then a key", {"\x1b", "\x90", "\x1b", "q"}, true,
       {key(KeyCode::Char, U'q', false, true)}},
      {"esc after the prefix settled", {"\x1b\x90", "", "\x1b"}, true, {key(KeyCode::Esc)}},
      {"esc at the end waits for its key", {"\x1b\x80\x1b", "q"}, false, {key(KeyCode::Char, U'q', false, true)}},
      {"esc at the end is no lone esc", {"\x1b\x80\x1b"}, true, {}},
      {"garbage before the prefix is read", {"\x80\x1bq"}, true, {key(KeyCode::Char, U'q', false, true)}},
  };
  expect_keys(cases);
}

// Control strings that terminals send as replies (OSC, DCS, APC, PM, SOS)
// give no key, however long; BEL ends only an OSC, ST (ESC \) every one, and
// an ESC before another byte ends one and starts what follows.
TEST(KeyParser, ControlStrings) {
  // An OSC reply ended by ST (ESC \); none of its letters may become keys.
  const std::string colour_reply = "\x1b]11;rgb:1c1c/1c1c/1c1c\x1b\\";
  // A DCS reply, also ended by ST.
  const std::string settings_reply = "\x1bP1$r0;1m\x1b\\";
  // 200000 payload bytes ended by BEL, so length alone must not turn the string's bytes into keys.
  const std::string long_osc = "\x1b]0;" + std::string(200000, 'q') + "\x07";
  // Ended by ST, since BEL ends only an OSC.
  const std::string long_dcs = "\x1bP" + std::string(200000, 'q') + "\x1b\\";
  // No terminator at all: it gives nothing whether or not the wait passes.
  const std::string unended = "\x1b]0;" + std::string(200000, 'q');
  // In the last three cases the wait cuts an open string or CSI; bytes read after it are taken
  // fresh as keys, so "c\x1b\\" gives c then Alt+\, and "5A" gives 5 then A.
  const std::vector<KeyCase> cases = {
      {"osc ended by st", {colour_reply + "q"}, true, {key(KeyCode::Char, U'q')}},
      {"osc ended by bel", {"\x1b]0;top q\x07q"}, true, {key(KeyCode::Char, U'q')}},
      {"dcs ended by st", {settings_reply + "n"}, true, {key(KeyCode::Char, U'n')}},
      {"apc ended by st", {"\x1b_Gi=1;OK\x1b\\q"}, true, {key(KeyCode::Char, U'q')}},
      {"pm ended by st", {"\x1b^note\x1b\\q"}, true, {key(KeyCode::Char, U'q')}},
      {"sos ended by st", {"\x1bXtext\x1b\\q"}, true, {key(KeyCode::Char, U'q')}},
      {"bel inside a dcs", {"\x1bPq\x07r\x1b\\s"}, true, {key(KeyCode::Char, U's')}},
      {"bel inside an apc", {"\x1b_q\x07r\x1b\\s"}, true, {key(KeyCode::Char, U's')}},
      {"bel inside a pm", {"\x1b^q\x07r\x1b\\s"}, true, {key(KeyCode::Char, U's')}},
      {"bel inside an sos", {"\x1bXq\x07r\x1b\\s"}, true, {key(KeyCode::Char, U's')}},
      {"control bytes and utf-8 inside", {"\x1b]2;\x03q\r\xc3\xa9\x9d\x07n"}, true, {key(KeyCode::Char, U'n')}},
      {"replies then keys", {colour_reply + settings_reply + "\x1b]2;q\x07nr"}, true,
       {key(KeyCode::Char, U'n'), key(KeyCode::Char, U'r')}},
      {"one byte a read", byte_reads(colour_reply + settings_reply + "q"), false, {key(KeyCode::Char, U'q')}},
      {"st split across reads", {"\x1b]11;rgb\x1b", "\\q"}, false, {key(KeyCode::Char, U'q')}},
      {"a string cut by a key sequence", {"\x1b]11;rgb\x1b[A"}, true, {key(KeyCode::Up)}},
      {"a string cut by esc esc", {"\x1bPq\x1b\x1b[A"}, true, {key(KeyCode::Esc), key(KeyCode::Up)}},
      {"a string cut by an alt key", {"\x1b_q\x1bq"}, true, {key(KeyCode::Char, U'q', false, true)}},
      {"a string cut by another string", {"\x1b]q\x1b]r\x07s"}, true, {key(KeyCode::Char, U's')}},
      {"an alt prefix across a string", {"\x1b\x80\x1b]q\x07r"}, true, {key(KeyCode::Char, U'r', false, true)}},
      {"overlong osc dropped", {long_osc + "n"}, true, {key(KeyCode::Char, U'n')}},
      {"overlong osc in single reads", byte_reads(long_osc + "n"), true, {key(KeyCode::Char, U'n')}},
      {"overlong dcs dropped", {long_dcs + "n"}, true, {key(KeyCode::Char, U'n')}},
      {"unfinished string waits", {unended}, false, {}},
      {"unfinished string dropped after the wait", {unended}, true, {}},
      {"esc ending an unfinished string is no esc", {"\x1b]q\x1b"}, true, {}},
      {"open strings before the wait", {"\x1b]", "q", "\x1bP"}, true, {}},
      {"keys after a string the wait cut", {"\x1b]0;q", "", "n"}, true, {key(KeyCode::Char, U'n')}},
      // The rest of a string the wait cut is read as keys, as is the rest
      // of a CSI the wait cut. (The decoder gives an open string the paste
      // wait, a CSI the escape wait: InputDecoder tests.)
      {"rest of a string the wait cut", {"\x1b]11;rgb:1", "", "c\x1b\\"}, true,
       {key(KeyCode::Char, U'c'), key(KeyCode::Char, U'\\', false, true)}},
      {"rest of a csi the wait cut", {"\x1b[1;", "", "5A"}, true,
       {key(KeyCode::Char, U'5'), key(KeyCode::Char, U'A')}},
      {"alt+] opens an osc", {"\x1b]", "", "q"}, true, {key(KeyCode::Char, U'q')}},
  };
  expect_keys(cases);
}

// ESC O takes one final byte; a control byte, ESC, DEL or a byte above ASCII
// ends it and is read again, as after an unfinished CSI.
TEST(KeyParser, Ss3EndsAtABytePastItsFinal) {
  // An unknown final such as z or a space is taken with the SS3 and gives nothing, so only the q
  // after it comes out; a control byte, ESC, DEL or UTF-8 lead instead ends the SS3 and is read
  // again, so "\x1bO\r" gives Enter.
  const std::vector<KeyCase> cases = {
      {"ss3 then a csi", {"\x1bO\x1b[A"}, true, {key(KeyCode::Up)}},
      {"ss3 then esc", {"\x1bO\x1b"}, true, {key(KeyCode::Esc)}},
      {"ss3 then a string", {"\x1bO\x1b]q\x07r"}, true, {key(KeyCode::Char, U'r')}},
      {"ss3 then ctrl+c", {"\x1bO\x03"}, true, {key(KeyCode::Char, U'c', true)}},
      {"ss3 then enter", {"\x1bO\r"}, true, {key(KeyCode::Enter)}},
      {"ss3 then backspace", {"\x1bO\x7f"}, true, {key(KeyCode::Backspace)}},
      {"ss3 then a utf-8 character", {"\x1bO\xc3\xa9"}, true, {key(KeyCode::Char, U'\u00e9')}},
      {"ss3 split from its end", {"\x1bO", "\x1b[B"}, false, {key(KeyCode::Down)}},
      {"ss3 with an unknown final byte", {"\x1bOzq"}, true, {key(KeyCode::Char, U'q')}},
      {"ss3 with a space", {"\x1bO q"}, true, {key(KeyCode::Char, U'q')}},
  };
  expect_keys(cases);
}

// Every further ESC before garbage once doubled the work; a long paste of
// such bytes is read in one pass, and a key after it still comes.
TEST(KeyParser, LongRunsOfEscapesAndGarbage) {
  std::string garbage;
  // 100000 pairs of ESC and \x80, 200000 bytes; each \x80 gives no key, so the run only leaves an
  // Alt prefix pending.
  for (int i = 0; i < 100000; ++i) garbage += "\x1b\x80";
  // Settling after the run still gives no key: the prefix left pending does not become Esc.
  EXPECT_EQ(parse({garbage}, true), std::vector<KeyEvent>{});
  // The single q after the run carries the Alt of the last prefix.
  EXPECT_EQ(parse({garbage + "q"}, true), std::vector<KeyEvent>{key(KeyCode::Char, U'q', false, true)});
  std::vector<std::string> reads;
  // Reads of 1024 bytes: 195 full ones and a last of 320; 1024 is even, so each read holds whole
  // ESC and \x80 pairs, and the prefix must survive every read boundary.
  for (std::size_t at = 0; at < garbage.size(); at += 1024) reads.push_back(garbage.substr(at, 1024));
  reads.push_back("\x1b[A");  // the last prefix still waits for its key
  EXPECT_EQ(parse(reads, true), std::vector<KeyEvent>{key(KeyCode::Up, 0, false, true)});
  // The empty read goes before the final "\x1b[A", so the wait passes after the garbage and clears
  // the prefix.
  reads.insert(reads.end() - 1, "");  // the wait passed before it: no Alt is left over
  EXPECT_EQ(parse(reads, true), std::vector<KeyEvent>{key(KeyCode::Up)});
  // 200000 plain letters must each give one key; comparing only the count avoids building an
  // expected list of that size.
  std::string letters(200000, 'a');
  EXPECT_EQ(parse({letters}, true).size(), letters.size());
}

// However the bytes are split into reads, with no wait passing between them,
// the keys are those of one read: every split in two, in three for short
// inputs, and reads of one byte.
TEST(KeyParser, SameKeysWholeAndSplit) {
  // Each input gathers cases from the tables above, so that every state held across a read
  // boundary (pending ESC, Alt prefix, open string, partial UTF-8 character, CSI length count) is
  // cut at every position.
  const std::vector<std::string> inputs = {
      "ab\x1b[A\x1b[1;5B\x1bOP\x1b[15~q\x1b[Z",
      "\x1b\x1b[A\x1b\x1b",
      "\x1b\x90\x1b",
      "\x1b\x90\x1bq",
      "\x1b\x80\x1b\x80\x1b\x80q",
      "\x1b\x80\x1b[200~q\x1b\x80\x1b[1;5A",
      "\x1b\x80\x1b\x1b",
      "\x1b\x01\x1b\x7f\x1bx",
      "\xc3\xa9\x1b\xc3\xa9\xe0\x80q\xf0\x9f\x98\x80\xe0\xa0",
      "\x1b\xe0\x80q\xff\x1b\xc3",
      "\x80\x1bq\xed\xa0\x80r",
      "\x1b[1;",
      "\x1bO",
      "\x1bO\x1b[A",
      "\x1b[1 5A\x1b[1 A\x1b[12\x01",
      "\x1b[<0;3;4M\x1b[?1;2cq",
      "\r\t\x7f\x08\x03" + std::string(1, '\0') + "\x1c",
      "\x1b[" + std::string(300, '1') + "A\x1b[" + std::string(254, '1') + ";2A\x1b[" + std::string(255, '1') + "2",
      "\x1b" + std::string(300, '\x80') + "\x1b[" + std::string(300, ' ') + "\x1b[B",
      "\x1b]11;rgb:1c1c/1c1c/1c1c\x1b\\q\x1bP1$r0;1m\x1b\\n",
      "\x1b]0;q\x07\x1b_q\x07\x1b\\\x1b^q\x1b\\\x1bXq\x07\x1b\\r",
      "\x1b]q\x1b[A\x1bPq\x1b\x1b\x1b_q\x1bq",
      "\x1b]q\x1b",
      "\x1b\x80\x1b]q\x1b\\q\x1b]",
      "\x1bO\x1b[A\x1bO\x03\x1bO\x7f\x1bO\xc3\xa9\x1bO",
      "\x1b]" + std::string(300, 'q') + "\x1b\x1bP" + std::string(300, '\x07') + "\x1b\\q",
  };
  for (const std::string& input : inputs) {
    // PrintToString shows the input's escape and high bytes readably in failure output.
    SCOPED_TRACE(::testing::PrintToString(input));
    for (bool settle : {true, false}) {
      // The keys of the input fed in one read are the reference every split must match.
      const std::vector<KeyEvent> whole = parse({input}, settle);
      EXPECT_EQ(parse(byte_reads(input), settle), whole);
      // first runs from 1 to size minus 1, so both parts of each split are non-empty.
      for (std::size_t first = 1; first < input.size(); ++first) {
        EXPECT_EQ(parse({input.substr(0, first), input.substr(first)}, settle), whole) << "split at " << first;
        // Three-part splits take about n squared over two parses: for a 40-byte input, 741 pairs
        // of cut points for each settle value, so longer inputs get only two-part splits.
        if (input.size() > 40) continue;
        for (std::size_t second = first + 1; second < input.size(); ++second) {
          // The parts are [0, first), [first, second) and [second, end), none of them empty.
          EXPECT_EQ(parse({input.substr(0, first), input.substr(first, second - first), input.substr(second)}, settle),
                    whole)
              << "split at " << first << " and " << second;
        }
      }
    }
  }
}

TEST(Screen, DrawWritesOnlyChangesAndRedrawsAfterAResize) {
  // The later resize to {3, 1} writes only "hel", which shows the first field is the width.
  OffscreenTerminal terminal(TerminalSize{6, 2});
  Screen screen(terminal, true);
  ASSERT_TRUE(screen.draw([](Buffer& b) { b.set_line(0, 0, Line::plain("hello"), 6); }).ok());
  // The first draw has no earlier frame to compare with, so it resets attributes, clears the
  // screen, moves to the top-left cell and writes the line.
  EXPECT_EQ(terminal.written, "\x1b[0m\x1b[2J\x1b[1;1Hhello");
  terminal.written.clear();
  ASSERT_TRUE(screen.draw([](Buffer& b) { b.set_line(0, 0, Line::plain("help"), 6); }).ok());
  // Only changed cells are written: "hello" to "help" changes the fourth cell from l to p and the
  // fifth from o to blank, so the cursor goes to row 1, column 4 and writes "p ".
  EXPECT_EQ(terminal.written, "\x1b[1;4Hp ");
  // The screen's current buffer holds the new frame; the second row is empty.
  EXPECT_EQ(buffer_text(screen.current()), "help\n\n");
  terminal.written.clear();
  // The resize makes the next draw a full redraw, with the line cut to the new width of 3.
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
  // invalidate forces exactly one full redraw even though the content is unchanged.
  screen.invalidate();
  ASSERT_TRUE(screen.draw(fill).ok());
  EXPECT_EQ(terminal.written, "\x1b[0m\x1b[2J\x1b[1;1Hhello");
  terminal.written.clear();
  ASSERT_TRUE(screen.draw(fill).ok());
  // The frame after that matches what is on screen, so nothing at all is written.
  EXPECT_EQ(terminal.written, "");
}

TEST(OffscreenTerminal, QueuedEventsComeInOrder) {
  OffscreenTerminal terminal(TerminalSize{10, 3});
  terminal.push_event(key(KeyCode::Char, U'q'));
  terminal.push_event(ResizeEvent{TerminalSize{20, 5}});
  // Events come back in push order, key first, then resize.
  auto first = terminal.poll_event(std::chrono::milliseconds(100));
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(std::get<KeyEvent>(**first), key(KeyCode::Char, U'q'));
  auto second = terminal.poll_event(std::chrono::milliseconds(100));
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(std::get<ResizeEvent>(**second).size, (TerminalSize{20, 5}));
  auto none = terminal.poll_event(std::chrono::milliseconds(100));
  ASSERT_TRUE(none.ok());
  // With the queue empty the call still succeeds but holds no event.
  EXPECT_FALSE(none->has_value());
}

// utf16_chunk_length gives how many UTF-16 units of text go in a chunk of at most limit units
// without ending on a high surrogate: "abc" plus the pair with limit 4 gives 3, since taking 4
// would stop after the high half, and two pairs with limit 3 give 2.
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
    // Text length and limit together identify each case.
    SCOPED_TRACE(std::to_string(c.text.size()) + " " + std::to_string(c.limit));
    EXPECT_EQ(utf16_chunk_length(c.text, c.limit), c.expected);
  }
}

}  // namespace
}  // namespace qorvex::term
