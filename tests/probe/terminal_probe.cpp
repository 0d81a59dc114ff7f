// A small program for the pseudo-terminal test (scripts/pty_test): takes the
// console terminal into raw mode and the alternate screen, draws a frame,
// logs each key (and "paste" for a bracketed paste) to the file named by its
// argument until q, and gives the terminal back.
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>

#include "terminal.hpp"

using namespace qorvex::term;

namespace {

std::string describe(const KeyEvent& key) {
  std::string text;
  switch (key.code) {
    case KeyCode::Char: text = key.ch < 0x80 ? std::string(1, static_cast<char>(key.ch)) : "U+" + std::to_string(key.ch); break;
    case KeyCode::Up: text = "up"; break;
    case KeyCode::Down: text = "down"; break;
    case KeyCode::Esc: text = "esc"; break;
    case KeyCode::Enter: text = "enter"; break;
    default: text = "other"; break;
  }
  if (key.ctrl) text += " ctrl";
  return text;
}

int run(const char* log_path) {
  auto opened = open_console_terminal();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 2;
  }
  Terminal& terminal = **opened;
  if (!terminal.enter_raw_mode() || !terminal.enter_alternate_screen() || !terminal.set_cursor_visible(false) ||
      !terminal.set_bracketed_paste(true)) {
    return 3;
  }
  std::ofstream log(log_path);
  Screen screen(terminal, true);
  std::string last = "none";
  while (true) {
    auto drawn = screen.draw([&](Buffer& buffer) {
      buffer.set_line(0, 0, Line{{Span{"probe ready", Style{Color::Green}}, Span{" \u65e5\u672c q quits"}}, {}}, buffer.width());
      buffer.set_line(0, 1, Line::plain("last key: " + last), buffer.width());
    });
    if (!drawn) return 4;
    auto event = terminal.poll_event(std::chrono::milliseconds(100));
    if (!event) return 5;
    if (!event->has_value()) continue;
    if (std::holds_alternative<PasteEvent>(**event)) {
      last = "paste";
      log << last << '\n' << std::flush;
    } else if (const auto* key = std::get_if<KeyEvent>(&**event)) {
      last = describe(*key);
      log << last << '\n' << std::flush;
      if (key->code == KeyCode::Char && key->ch == U'q') break;
    }
  }
  (void)terminal.leave_raw_mode();
  (void)terminal.set_bracketed_paste(false);
  (void)terminal.leave_alternate_screen();
  (void)terminal.set_cursor_visible(true);
  terminal.restore_modes();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: terminal_probe LOG\n");
    return 1;
  }
  return run(argv[1]);
}
