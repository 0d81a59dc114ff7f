// Tests of the terminal's input decoding: bracketed pastes cut out whole
// however the reads split them, the settling of unfinished input at a time
// that waits without input do not move, and the wait for bytes from a source
// (a scripted one, and on POSIX a pipe) on a clock the tests move.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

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
      {"an unfinished string", {"\x1b]11;rgb:1c"}, kPasteWait, std::nullopt},
      {"a string read on", {"\x1bP1$r", "0;1m"}, kPasteWait, std::nullopt},
      {"a string ended", {"\x1b]11;", "rgb\x1b\\"}, std::nullopt, std::nullopt},
      {"an osc ended by bel", {"\x1b]2;q", "\x07"}, std::nullopt, std::nullopt},
      {"an esc in a string", {"\x1b_q\x1b"}, kPasteWait, std::nullopt},
      {"a sequence after a string", {"\x1b]2;q\x07\x1b["}, kEscapeWait, std::nullopt},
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

// A source whose bytes the test writes and whose clock the test moves; a
// wait that finds no byte lasts its whole time on that clock.
class ScriptedSource final : public InputSource {
 public:
  explicit ScriptedSource(Clock::time_point& clock) : clock_(clock) {}
  Clock::time_point now() override { return clock_; }
  Result<Wait> wait_readable(Clock::duration wait) override {
    if (!bytes_.empty()) return Wait::Readable;
    clock_ += wait;
    return Wait::TimedOut;
  }
  Result<std::size_t> read(char* into, std::size_t size) override {
    const std::size_t count = std::min(size, bytes_.size());
    bytes_.copy(into, count);
    bytes_.erase(0, count);
    return count;
  }
  void write(std::string_view bytes) { bytes_ += bytes; }

 private:
  Clock::time_point& clock_;
  std::string bytes_;
};

// The bytes written to the source, the clock moved on, a poll that waits no
// time and the event it gives (none: nothing).
struct Write {
  std::string bytes;
};
struct Elapse {
  Clock::duration time{};
};
struct Expect {
  std::optional<Event> event;
};
using PollStep = std::variant<Write, Elapse, Expect>;

struct PollCase {
  const char* name;
  std::vector<PollStep> steps;
};

// Each case's steps over a source made by `open` (its writer and the source
// on the clock given).
using OpenSource =
    std::function<std::unique_ptr<InputSource>(Clock::time_point& clock, std::function<void(std::string_view)>& write)>;

void play(const std::vector<PollCase>& cases, const OpenSource& open) {
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point clock = kStart;
    std::function<void(std::string_view)> write;
    std::unique_ptr<InputSource> source = open(clock, write);
    InputDecoder input;
    for (std::size_t n = 0; n < c.steps.size(); ++n) {
      const PollStep& step = c.steps[n];
      if (const auto* written = std::get_if<Write>(&step)) {
        write(written->bytes);
      } else if (const auto* elapse = std::get_if<Elapse>(&step)) {
        clock += elapse->time;
      } else {
        Result<std::optional<Event>> got = input.poll(*source, 0ms);
        ASSERT_TRUE(got) << "step " << n << ": " << got.error().message;
        EXPECT_EQ(*got, std::get<Expect>(step).event) << "step " << n;
      }
    }
  }
}

// The rest of a sequence that was there before its settle time is read
// before anything is settled, however long the caller took meanwhile (the
// keys of one read acted on); a lone ESC settles only once a wait found
// nothing; an open control string waits the paste wait from its last byte,
// and its rest, q or a sort key, gives no key.
const std::vector<PollCase>& poll_cases() {
  static const std::vector<PollCase> cases = {
      {"the rest of a cursor key after the escape wait",
       {Write{"\x1b"}, Expect{}, Write{"[B"}, Elapse{200ms}, Expect{press(KeyCode::Down)}}},
      {"keys before a cut cursor key, the caller slow",
       {Write{"ab\x1b"}, Expect{letter('a')}, Elapse{200ms}, Write{"[B"}, Expect{letter('b')},
        Expect{press(KeyCode::Down)}, Expect{}}},
      {"the rest of a csi after the escape wait",
       {Write{"\x1b[1;"}, Expect{}, Elapse{120ms}, Write{"5A"},
        Expect{KeyEvent{KeyCode::Up, 0, true, false, false, KeyKind::Press}}}},
      {"a lone esc once a wait reached its time",
       {Write{"\x1b"}, Expect{}, Elapse{kEscapeWait - 1ms}, Expect{}, Elapse{1ms}, Expect{press(KeyCode::Esc)},
        Expect{}}},
      {"an osc whose rest holds q",
       {Write{"\x1b]0;abc"}, Expect{}, Elapse{120ms}, Expect{}, Write{"q\x07r"}, Expect{letter('r')}}},
      {"an osc whose rest holds m and r",
       {Write{"\x1b]0;abc"}, Expect{}, Elapse{120ms}, Write{"mr\x07n"}, Expect{letter('n')}}},
      {"the paste wait counts from a string's last byte",
       {Write{"\x1bP1$r"}, Expect{}, Elapse{900ms}, Write{"0;"}, Expect{}, Elapse{900ms}, Expect{},
        Write{"q\x1b\\x"}, Expect{letter('x')}}},
      {"a string the paste wait ended",
       {Write{"\x1b_abc"}, Expect{}, Elapse{kPasteWait - 1ms}, Expect{}, Elapse{1ms}, Expect{}, Write{"q"},
        Expect{letter('q')}}},
  };
  return cases;
}

TEST(InputDecoderPoll, ScriptedSource) {
  play(poll_cases(), [](Clock::time_point& clock, std::function<void(std::string_view)>& write) {
    auto source = std::make_unique<ScriptedSource>(clock);
    write = [raw = source.get()](std::string_view bytes) { raw->write(bytes); };
    return source;
  });
}

#ifndef _WIN32
// The same over a pipe: the console's source, on the test's clock.
TEST(InputDecoderPoll, Pipe) {
  std::vector<std::array<int, 2>> pipes;
  play(poll_cases(), [&pipes](Clock::time_point& clock, std::function<void(std::string_view)>& write) {
    std::array<int, 2> ends{-1, -1};
    EXPECT_EQ(::pipe(ends.data()), 0);
    pipes.push_back(ends);
    write = [fd = ends[1]](std::string_view bytes) {
      EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    return fd_input_source(ends[0], [&clock] { return clock; });
  });
  for (const std::array<int, 2>& ends : pipes) {
    ::close(ends[0]);
    ::close(ends[1]);
  }
}
#endif

}  // namespace
}  // namespace qorvex::term
