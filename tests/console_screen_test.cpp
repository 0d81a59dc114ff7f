// Tests of the screen through the console API over a console that records
// the calls and keeps the cells written: attributes, cells, changed rows,
// frames, resizes and the way out.
#include "console_screen.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "utf8.hpp"

namespace qorvex::term {
namespace {

// What the recording console saw and holds; owned by the test, so that it
// outlives the terminal.
struct ConsoleLog {
  // Each entry is one call in the order it was made, such as "create 2" or "write 2 at 0,1 10x2".
  // The checks compare whole lists, so an extra call or a change of order fails them.
  std::vector<std::string> calls;
  // The cells of each buffer, as wide as the window.
  std::map<ConsoleBufferId, std::vector<ConsoleCell>> cells;
  // The window that info reports for every buffer; write and text place rows relative to its y and
  // use its width.
  ConsoleRect window{0, 0, 10, 3};
  // The console's own colours as info reports them; the terminal uses them as the defaults of
  // every cell, so unstyled cells come out as 0x07.
  std::uint16_t attributes = 0x07;
  // When set, create_buffer or activate logs the failure and returns an error, which lets the
  // error paths of the switch be followed.
  bool fail_create = false;
  bool fail_activate = false;
  // Buffer ids are handed out from 2 upward because the rig gives the terminal 1 as the buffer
  // already shown.
  ConsoleBufferId next_buffer = 2;

  // The text of a buffer, one line per row without trailing blanks.
  std::string text(ConsoleBufferId buffer) const {
    std::string out;
    const std::vector<ConsoleCell>& grid = cells.at(buffer);
    // Rows run until the grid ends; write only grows the grid in whole rows of window.width, so
    // each row read here is complete.
    for (std::size_t row = 0; row * window.width < grid.size(); ++row) {
      std::string line;
      for (std::size_t x = 0; x < window.width; ++x) utf8_append(line, grid[row * window.width + x].ch);
      // On an all-blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
      // line is erased and the row shows as an empty line.
      line.erase(line.find_last_not_of(' ') + 1);
      out += line + "\n";
    }
    return out;
  }
};

// Logs each console call into a ConsoleLog and keeps the written cells, answering info from the
// log's window and attributes. It holds only a reference, so the log must outlive it.
class RecordingConsole final : public ConsoleApi {
 public:
  explicit RecordingConsole(ConsoleLog& log) : log_(log) {}

  Result<ConsoleBufferId> create_buffer() override {
    if (log_.fail_create) {
      log_.calls.push_back("create failed");
      return Error::msg("no buffer");
    }
    // Post-increment: the first call gives 2, the next gives 3.
    ConsoleBufferId buffer = log_.next_buffer++;
    log_.calls.push_back("create " + std::to_string(buffer));
    return buffer;
  }
  Result<void> activate(ConsoleBufferId buffer) override {
    if (log_.fail_activate) {
      log_.calls.push_back("activate " + std::to_string(buffer) + " failed");
      return Error::msg("not shown");
    }
    log_.calls.push_back("activate " + std::to_string(buffer));
    return {};
  }
  void close(ConsoleBufferId buffer) override { log_.calls.push_back("close " + std::to_string(buffer)); }
  // Every buffer reports the same window and attributes, so changing log.window changes what each
  // buffer says from then on.
  Result<ConsoleBufferInfo> info(ConsoleBufferId /*buffer*/) override {
    return ConsoleBufferInfo{log_.window, log_.attributes};
  }
  Result<void> set_cursor_visible(ConsoleBufferId buffer, bool visible) override {
    log_.calls.push_back("cursor " + std::to_string(buffer) + (visible ? " shown" : " hidden"));
    return {};
  }
  Result<void> write(ConsoleBufferId buffer, ConsoleRect area, std::span<const ConsoleCell> cells) override {
    log_.calls.push_back("write " + std::to_string(buffer) + " at " + std::to_string(area.x) + "," +
                         std::to_string(area.y) + " " + std::to_string(area.width) + "x" +
                         std::to_string(area.height));
    // The span must hold width times height cells, row by row; a mismatch fails the check.
    EXPECT_EQ(cells.size(), std::size_t{area.width} * area.height);
    std::vector<ConsoleCell>& grid = log_.cells[buffer];
    const std::size_t width = log_.window.width;
    // Rows are kept relative to the window's top: with window y 5, a write at y 5 lands in row 0
    // of the grid.
    const std::size_t top = area.y - log_.window.y;
    // The grid grows to cover the rows written but never shrinks, so rows written earlier below
    // this area stay.
    grid.resize(std::max(grid.size(), (top + area.height) * width));
    for (std::size_t row = 0; row < area.height; ++row) {
      // Columns past the window width are not stored.
      for (std::size_t x = 0; x < area.width && x < width; ++x) {
        grid[(top + row) * width + x] = cells[row * area.width + x];
      }
    }
    return {};
  }

 private:
  ConsoleLog& log_;
};

// The console terminal over an off-screen one, as the Windows back end makes
// it with the first buffer 1.
struct Rig {
  ConsoleLog log;
  // Points at the off-screen terminal after its ownership has moved into terminal; it is valid
  // only while terminal is alive.
  OffscreenTerminal* inner = nullptr;
  std::unique_ptr<ConsoleApiTerminal> terminal;

  Rig() {
    auto offscreen = std::make_unique<OffscreenTerminal>(TerminalSize{80, 24});
    inner = offscreen.get();
    // The 1 is the buffer shown at start, the one the terminal returns to; new buffers from the
    // log start at 2.
    terminal = std::make_unique<ConsoleApiTerminal>(std::move(offscreen), std::make_unique<RecordingConsole>(log), 1);
  }
  // Start-up as the terminal UI does it; the calls so far are dropped.
  void prepare() {
    // Raw mode, then the second buffer, then the hidden cursor, so the cursor call goes to the
    // buffer the switch made.
    ASSERT_TRUE(terminal->enter_raw_mode());
    ASSERT_TRUE(terminal->enter_alternate_screen());
    ASSERT_TRUE(terminal->set_cursor_visible(false));
    log.calls.clear();
  }
  // Returns the calls since the last take and empties the log, so each check sees only the calls
  // of the step just before it.
  std::vector<std::string> take_calls() { return std::exchange(log.calls, {}); }
};

// Line y goes to row y, cut at the buffer's height and set across the full width so the rest of
// each row is blank. ASSERT_TRUE here only leaves this helper.
void draw_lines(Screen& screen, const std::vector<Line>& lines) {
  Result<void> drawn = screen.draw([&](Buffer& buffer) {
    for (std::size_t y = 0; y < lines.size() && y < buffer.height(); ++y) {
      buffer.set_line(0, static_cast<std::uint16_t>(y), lines[y], buffer.width());
    }
  });
  ASSERT_TRUE(drawn);
}

// The expected bytes follow the console attribute layout: foreground in the low four bits,
// background in the high four, 0x08 brightening the foreground. A default colour keeps that nibble
// of the defaults. Yellow on blue gives 0x06 | 0x10 = 0x16, cyan over 0x1E keeps background 0x10
// and gives 0x13, and black foreground over 0x70 stays 0x70.
TEST(ConsoleAttributes, Table) {
  struct Case {
    const char* name;
    Style style;
    std::uint16_t defaults;
    bool color;
    std::uint16_t expected;
  };
  // Colour off uses the defaults. Bold sets 0x08 and wins over dim. Dim takes 0x07 and 0x0F to
  // 0x08 and 0x1E to 0x16, and leaves 0x04 and 0x08 as they are. Reversing swaps the nibbles last,
  // so reversed bold turns 0x0F into 0xF0 and reversed dim turns 0x08 into 0x80.
  const std::vector<Case> cases = {
      {"default", Style{}, 0x07, true, 0x07},
      {"the user's colours", Style{}, 0x1E, true, 0x1E},
      {"red", Style{Color::Red}, 0x07, true, 0x04},
      {"yellow on blue", Style{Color::Yellow, Color::Blue}, 0x07, true, 0x16},
      {"cyan on default", Style{Color::Cyan}, 0x1E, true, 0x13},
      {"magenta, white, black", Style{Color::Magenta, Color::White}, 0x07, true, 0x75},
      {"black on default", Style{Color::Black}, 0x70, true, 0x70},
      {"colour off", Style{Color::Red, Color::Blue}, 0x07, false, 0x07},
      {"bold", Style{Color::Default, Color::Default, true}, 0x07, true, 0x0F},
      {"bold green", Style{Color::Green, Color::Default, true}, 0x07, true, 0x0A},
      {"dim grey", Style{Color::Default, Color::Default, false, true}, 0x07, true, 0x08},
      {"dim bright white", Style{Color::Default, Color::Default, false, true}, 0x0F, true, 0x08},
      {"dim bright yellow", Style{Color::Default, Color::Default, false, true}, 0x1E, true, 0x16},
      {"dim red", Style{Color::Red, Color::Default, false, true}, 0x07, true, 0x04},
      {"dim dark grey stays", Style{Color::Default, Color::Default, false, true}, 0x08, true, 0x08},
      {"bold and dim", Style{Color::Default, Color::Default, true, true}, 0x07, true, 0x0F},
      {"reversed", Style{Color::Default, Color::Default, false, false, true}, 0x07, true, 0x70},
      {"reversed green", Style{Color::Green, Color::Default, false, false, true}, 0x07, true, 0x20},
      {"reversed, colour off", Style{Color::Green, Color::Red, false, false, true}, 0x1E, false, 0xE1},
      {"reversed bold", Style{Color::Default, Color::Default, true, false, true}, 0x07, true, 0xF0},
      {"reversed dim", Style{Color::Default, Color::Default, false, true, true}, 0x07, true, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(console_attributes(c.style, c.defaults, c.color), c.expected);
  }
}

// Nine columns: 'a' takes one, the wide cluster two (a blank carrying its reversed attribute in
// the second), and the next cluster U+FFFD plus a blank. The combined cluster keeps only 'e', the
// last cluster is U+FFFD in one cell, and two blanks pad the row.
TEST(ConsoleCells, OneUnitPerCellWideClustersFollowedByABlank) {
  Buffer buffer(9, 2);
  const Style reversed{Color::Default, Color::Default, false, false, true};
  buffer.set_line(0, 0,
                  Line{{Span{"a"}, Span{"\u65e5", reversed}, Span{"\U0001F600"}, Span{"e\u0301"}, Span{"\U00010348"}}, {}},
                  9);
  buffer.set_line(0, 1, Line::plain("row two"), 9);

  // The calls read as buffer, first row, row count, defaults and colour flag: rows 0 and 1 give 9
  // cells, rows 0 and 2 give 18, and row 2 on gives none.
  const std::vector<ConsoleCell> row = console_cells(buffer, 0, 1, 0x07, true);
  const std::vector<ConsoleCell> expected = {
      {u'a', 0x07},      {u'\u65e5', 0x70}, {u' ', 0x70},      {u'\uFFFD', 0x07}, {u' ', 0x07},
      {u'e', 0x07},      {u'\uFFFD', 0x07}, {u' ', 0x07},      {u' ', 0x07},
  };
  EXPECT_EQ(row, expected);

  const std::vector<ConsoleCell> both = console_cells(buffer, 0, 2, 0x07, true);
  ASSERT_EQ(both.size(), 18u);
  EXPECT_EQ(both[9].ch, u'r');
  // Starting past the last row gives no cells rather than failing.
  EXPECT_TRUE(console_cells(buffer, 2, 1, 0x07, true).empty());
}

TEST(ChangedRowRuns, Table) {
  auto frame = [](std::uint16_t width, std::vector<std::string> rows) {
    Buffer buffer(width, static_cast<std::uint16_t>(rows.size()));
    for (std::size_t y = 0; y < rows.size(); ++y) buffer.set_line(0, static_cast<std::uint16_t>(y), Line::plain(rows[y]), width);
    return buffer;
  };
  // Five rows of width 4, 20 cells in all, which the cell limits below divide.
  const Buffer base = frame(4, {"a", "b", "c", "d", "e"});
  struct Case {
    const char* name;
    const Buffer* previous;
    Buffer next;
    std::size_t max_cells;
    std::vector<RowRun> expected;
  };
  // Runs are {first row, row count}. With no previous frame, or a size that differs, all rows form
  // one run; otherwise only rows whose text or style differ are included, and neighbours are
  // joined. The limit caps a run's cells: at width 4 a limit of 8 allows 2 rows, so 5 rows give 2,
  // 2 and 1. A limit below one row's 4 cells still sends each row on its own, and no columns give
  // no runs.
  const std::vector<Case> cases = {
      {"no previous frame: all rows", nullptr, base, 8000, {{0, 5}}},
      {"unchanged: nothing", &base, base, 8000, {}},
      {"two rows apart", &base, frame(4, {"a", "B", "c", "D", "e"}), 8000, {{1, 1}, {3, 1}}},
      {"neighbouring rows", &base, frame(4, {"a", "B", "C", "d", "e"}), 8000, {{1, 2}}},
      {"a style only", &base, [&] {
         Buffer next = base;
         // Only the style of one cell in row 4 changes, and that alone marks row 4 as changed.
         next.patch_style(Rect{2, 4, 1, 1}, Style{Color::Red});
         return next;
       }(), 8000, {{4, 1}}},
      {"another size: all rows", &base, frame(5, {"a", "b", "c", "d", "e"}), 8000, {{0, 5}}},
      {"runs cut at the cell limit", nullptr, base, 8, {{0, 2}, {2, 2}, {4, 1}}},
      {"a limit below one row still writes rows", nullptr, base, 3, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}},
      {"no columns", nullptr, Buffer(0, 3), 8000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changed_row_runs(c.previous, c.next, c.max_cells), c.expected);
  }
}

// Entering raw mode makes no console call and only sets the wrapped terminal raw. The switch
// creates and shows buffer 2, and the cursor call then goes to buffer 2.
TEST(ConsoleApiTerminal, StartUpShowsASecondBufferAndHidesItsCursor) {
  Rig rig;
  ASSERT_TRUE(rig.terminal->enter_raw_mode());
  ASSERT_TRUE(rig.terminal->enter_alternate_screen());
  ASSERT_TRUE(rig.terminal->set_cursor_visible(false));
  EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"create 2", "activate 2", "cursor 2 hidden"}));
  EXPECT_TRUE(rig.inner->raw);
  EXPECT_FALSE(rig.inner->alternate);  // the wrapped terminal writes no sequences
  EXPECT_EQ(rig.inner->written, "");
}

TEST(ConsoleApiTerminal, FramesWriteOneCallPerChangedRunOfRows) {
  Rig rig;
  rig.log.window = ConsoleRect{0, 0, 10, 4};
  rig.prepare();
  Screen screen(*rig.terminal, true);
  const Style green{Color::Green};

  // Green over defaults 0x07 gives foreground 0x02 on the default background 0, so 'o' is 0x02.
  // Cell 2 is padding after "ok" and keeps 0x07.
  draw_lines(screen, {Line::plain("ok", green), Line::plain("one"), Line::plain("two"), Line::plain("three")});
  EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"write 2 at 0,0 10x4"}));
  EXPECT_EQ(rig.log.text(2), "ok\none\ntwo\nthree\n");
  EXPECT_EQ(rig.log.cells[2][0], (ConsoleCell{u'o', 0x02}));
  EXPECT_EQ(rig.log.cells[2][2], (ConsoleCell{u' ', 0x07}));

  draw_lines(screen, {Line::plain("ok", green), Line::plain("one"), Line::plain("two"), Line::plain("three")});
  // An identical frame writes nothing.
  EXPECT_EQ(rig.take_calls(), std::vector<std::string>{});

  draw_lines(screen, {Line::plain("ok", green), Line::plain("ONE"), Line::plain("TWO"), Line::plain("three")});
  // Rows 1 and 2 changed and are neighbours, so one two-row write starts at y 1.
  EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"write 2 at 0,1 10x2"}));

  draw_lines(screen, {Line::plain("OK", green), Line::plain("ONE"), Line::plain("TWO"), Line::plain("3")});
  // Rows 0 and 3 are not neighbours, so they take two writes.
  EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"write 2 at 0,0 10x1", "write 2 at 0,3 10x1"}));
  EXPECT_EQ(rig.log.text(2), "OK\nONE\nTWO\n3\n");
  EXPECT_EQ(rig.inner->written, "");
}

TEST(ConsoleApiTerminal, FramesAreDrawnAtTheWindowsOrigin) {
  Rig rig;
  // The window's top is at y 5, not 0.
  rig.log.window = ConsoleRect{0, 5, 10, 2};
  rig.prepare();
  Screen screen(*rig.terminal, true);
  draw_lines(screen, {Line::plain("a"), Line::plain("b")});
  // Frame row 0 is written at the window's y 5.
  EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"write 2 at 0,5 10x2"}));
  EXPECT_EQ(rig.log.text(2), "a\nb\n");
}

TEST(ConsoleApiTerminal, AResizeDrawsTheNextFrameWhole) {
  Rig rig;
  rig.prepare();
  Screen screen(*rig.terminal, false);
  draw_lines(screen, {Line::plain("a"), Line::plain("b"), Line::plain("c")});
  EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"write 2 at 0,0 10x3"}));

  // The window grew: the frame has another size and is written whole.
  rig.log.window = ConsoleRect{0, 0, 12, 2};
  // The recorded grid is laid out at the old width of 10, so it is dropped before rows are read at
  // width 12.
  rig.log.cells.clear();
  draw_lines(screen, {Line::plain("a"), Line::plain("b")});
  EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"write 2 at 0,0 12x2"}));
  EXPECT_EQ(rig.log.text(2), "a\nb\n");

  // A resize notice with the same window: the console may have moved the
  // text, so the unchanged frame is written whole once more, then not again.
  rig.inner->push_event(ResizeEvent{TerminalSize{80, 24}});
  Result<std::optional<Event>> event = rig.terminal->poll_event(std::chrono::milliseconds(0));
  ASSERT_TRUE(event);
  ASSERT_TRUE(event->has_value());
  // The reported size is the shown buffer's window, 12x2, not the 80x24 the wrapped terminal sent.
  EXPECT_EQ(**event, Event(ResizeEvent{TerminalSize{12, 2}}));  // the shown buffer's window
  draw_lines(screen, {Line::plain("a"), Line::plain("b")});
  EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"write 2 at 0,0 12x2"}));
  draw_lines(screen, {Line::plain("a"), Line::plain("b")});
  EXPECT_EQ(rig.take_calls(), std::vector<std::string>{});
}

// Leaving raw mode makes no console call. Leaving the second screen shows buffer 1 before closing
// 2, and the cursor call then goes to buffer 1. With all of that undone, destroying the terminal
// adds no call.
TEST(ConsoleApiTerminal, TeardownShowsTheFirstBufferAgainAndClosesTheSecond) {
  Rig rig;
  rig.prepare();
  Screen screen(*rig.terminal, true);
  draw_lines(screen, {Line::plain("a")});
  rig.take_calls();

  // As the terminal UI gives the console back.
  (void)rig.terminal->leave_raw_mode();
  (void)rig.terminal->leave_alternate_screen();
  (void)rig.terminal->set_cursor_visible(true);
  EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"activate 1", "close 2", "cursor 1 shown"}));
  EXPECT_FALSE(rig.inner->raw);
  rig.terminal.reset();
  EXPECT_EQ(rig.take_calls(), std::vector<std::string>{});
}

// The destructor alone undoes the switch: it shows 1, then closes 2. It shows buffer 1's cursor
// only when that cursor was hidden before the switch. The cursor hidden on buffer 2 is not shown
// again, since that buffer is closed.
TEST(ConsoleApiTerminal, DestroyingItGivesTheScreenBack) {
  struct Case {
    const char* name;
    bool hide_first_cursor;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"second buffer shown", false, {"activate 1", "close 2"}},
      {"first buffer's cursor hidden too", true, {"activate 1", "close 2", "cursor 1 shown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.hide_first_cursor) {
      ASSERT_TRUE(rig.terminal->set_cursor_visible(false));
    }
    rig.prepare();
    rig.terminal.reset();
    EXPECT_EQ(rig.take_calls(), c.expected);
  }
}

// A failed create leaves nothing to undo. After a failed activate, buffer 2 is closed by the time
// the terminal is gone, and buffer 1 is never activated because it never stopped being shown.
TEST(ConsoleApiTerminal, FailedSwitchesLeaveTheFirstBufferShown) {
  {
    Rig rig;
    rig.log.fail_create = true;
    EXPECT_FALSE(rig.terminal->enter_alternate_screen());
    rig.terminal.reset();
    EXPECT_EQ(rig.take_calls(), std::vector<std::string>{"create failed"});
  }
  {
    Rig rig;
    rig.log.fail_activate = true;
    EXPECT_FALSE(rig.terminal->enter_alternate_screen());
    rig.terminal.reset();
    EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"create 2", "activate 2 failed", "close 2"}));
  }
}

}  // namespace
}  // namespace qorvex::term
