// Shared by the loop's tests and its fuzz target: a script of events (keys,
// resizes, pastes), stream updates between them, pauses and the clock's
// steps, run through tui_event_loop on a scripted terminal and again with one
// frame after every event, with what each run ended with written down; and
// random scripts made from any source of choices. Not a test itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "query_api.hpp"
#include "screen.hpp"
#include "stream.hpp"
#include "terminal.hpp"
#include "tui.hpp"
#include "tui_loop.hpp"

namespace qorvex::replay {

// The loop's clock at the start of a run.
inline const MonoTime kStart = MonoTime{} + std::chrono::seconds(1000);

// The events so far are used up: a wait of no time finds nothing.
struct Pause {};
// The clock moves on.
struct Elapse {
  std::chrono::nanoseconds time{};
};
using Item = std::variant<term::Event, StreamUpdate, Pause, Elapse>;

struct Script {
  CollectorOptions options;
  bool tree = false;
  bool color = false;
  CpuScale cpu_scale = CpuScale::Core;
  HeaderMode header_mode = HeaderMode::Compact;
  term::TerminalSize size{130, 30};
  std::chrono::nanoseconds per_event{std::chrono::milliseconds(1)};
  bool worker_answers = false;  // a started worker sends its outcome at once
  std::vector<Item> items;      // a pause and q follow the last
};

// Plays the script to the loop: the events one per wait; the updates and
// clock steps after an event before the next wait; a pause ends the events
// that have come (a wait of no time finds nothing), and updates after it come
// during a wait that finds no event. Each event moves the clock by
// per_event; a resize event sets the size it carries. Frames are counted.
class ScriptTerminal final : public term::Terminal {
 public:
  ScriptTerminal(const Script& script, Sender<StreamUpdate> updates)
      : script_(script), updates_(std::move(updates)), size_(script.size) {
    (void)take_between();
  }

  Result<void> enter_raw_mode() override { return {}; }
  Result<void> leave_raw_mode() override { return {}; }
  Result<void> enter_alternate_screen() override { return {}; }
  Result<void> leave_alternate_screen() override { return {}; }
  Result<void> set_cursor_visible(bool) override { return {}; }
  Result<term::TerminalSize> size() override { return size_; }
  Result<void> write(std::string_view) override { return {}; }
  Result<void> draw_frame(const term::Buffer* previous, const term::Buffer& next, bool color) override {
    ++frames;
    return Terminal::draw_frame(previous, next, color);
  }
  Result<std::optional<term::Event>> poll_event(std::chrono::milliseconds timeout) override {
    const std::vector<Item>& items = script_.items;
    while (next_ < items.size() && std::holds_alternative<Pause>(items[next_])) {
      if (timeout.count() == 0) return std::optional<term::Event>();
      ++next_;
      if (take_between()) return std::optional<term::Event>();
    }
    if (next_ == items.size()) {
      if (timeout.count() == 0) return std::optional<term::Event>();
      now += script_.per_event;
      played_through_ = true;
      return std::optional<term::Event>(term::KeyEvent{term::KeyCode::Char, U'q'});
    }
    term::Event event = std::get<term::Event>(items[next_++]);
    now += script_.per_event;
    if (const auto* resize = std::get_if<term::ResizeEvent>(&event)) size_ = resize->size;
    (void)take_between();
    return std::optional<term::Event>(std::move(event));
  }
  void restore_modes() override {}

  // The q after the script was given: a quit key in it did not end the run
  // before.
  [[nodiscard]] bool played_through() const { return played_through_; }

  MonoTime now = kStart;
  int frames = 0;

 private:
  // The updates and clock steps up to the next event or pause; true when an
  // update was sent.
  bool take_between() {
    bool sent = false;
    const std::vector<Item>& items = script_.items;
    for (; next_ < items.size(); ++next_) {
      if (const auto* update = std::get_if<StreamUpdate>(&items[next_])) {
        (void)updates_.send(*update);
        sent = true;
      } else if (const auto* elapse = std::get_if<Elapse>(&items[next_])) {
        now += elapse->time;
      } else {
        break;
      }
    }
    return sent;
  }

  const Script& script_;
  Sender<StreamUpdate> updates_;
  term::TerminalSize size_;
  std::size_t next_ = 0;
  bool played_through_ = false;
};

// What a run ended with.
struct Outcome {
  std::string state;   // state_text of the state after q
  // The last frame drawn, its text and its style map, when the run ended at
  // the q after the script: a loop that quits in a batch draws no frame of
  // the keys before the quit key.
  std::string frame;
  std::vector<TerminationRequest> started;  // the workers started
  int frames = 0;      // frames drawn
  std::uint64_t rebuilds = 0;
  std::uint64_t views_measured = 0;
};

inline std::string row_text(const ResourceRow& row) {
  std::string s = std::string(environment_text(row.environment)) + "/" + std::to_string(static_cast<int>(row.kind)) +
                  "/" + row.id + "/" + row.source.value_or("-") + "/" +
                  (row.pid ? std::to_string(*row.pid) : "-") + "/" +
                  (row.start_id ? std::to_string(*row.start_id) : "-") + " " + row.name + " " +
                  std::to_string(row.cpu_percent);
  return s;
}

// Every field of the state that a key, an update or a frame can change, as
// text; the selection's place as tui_selected_index finds it.
inline std::string state_text(const TuiState& state) {
  std::string s;
  const auto flag = [&s](const char* name, bool value) {
    s += name;
    s += value ? "=1 " : "=0 ";
  };
  s += "selection=" + (state.selection ? row_text(*state.selection) : std::string("-"));
  const std::optional<std::size_t> at = tui_selected_index(state);
  s += " at=" + (at ? std::to_string(*at) : std::string("-")) + "\n";
  flag("worker", state.worker_rx.has_value());
  flag("help_open", state.help_open);
  flag("tree", state.tree);
  flag("hide_infra", state.hide_infra);
  flag("hide_windows", state.hide_windows);
  flag("show_hosts", state.show_hosts);
  flag("hide_zero", state.hide_zero);
  flag("selection_mode", state.selection_mode);
  flag("dialog_fits", state.dialog_fits);
  flag("descending", state.view.descending);
  s += "sort=" + std::to_string(static_cast<int>(state.view.sort_key));
  s += " table_scroll=" + std::to_string(state.table_scroll);
  s += " help_scroll=" + std::to_string(state.help_scroll);
  s += " table_width=" + std::to_string(state.table_width) + "\n";
  s += "status=" + state.status + "\naction=" + state.action_text + "\n";
  s += "pending=" + (state.pending ? state.pending->name + " " + std::to_string(state.pending->pid) : "-") + "\n";
  if (state.snapshot) {
    s += "snapshot scope=" + (state.snapshot->action_scope ? state.snapshot->action_scope->boot : "-");
    s += " host_cpu=" + (state.snapshot->host_cpu_percent ? std::to_string(*state.snapshot->host_cpu_percent) : "-");
    s += " sorted=" + std::to_string(static_cast<int>(state.snapshot->sort_key)) +
         (state.snapshot->descending ? " desc" : " asc") + "\n";
    for (const ResourceRow& row : state.snapshot->resources) s += "  view " + row_text(row) + "\n";
  }
  for (const SelectableRow& entry : state.selectable_rows) {
    s += "  selectable " + std::to_string(entry.line_offset) + " " + row_text(entry.row) + "\n";
  }
  for (const term::Line& line : state.table_lines) {
    s += "  line";
    for (const term::Span& span : line.spans) s += " " + span.text;
    s += "\n";
  }
  return s;
}

inline std::string frame_text(const term::Buffer& buffer) {
  return term::buffer_text(buffer) + "--\n" + term::buffer_style_map(buffer);
}

// The fake worker: keeps the sending end (no outcome ever comes), or sends
// the outcome at once.
inline TuiWorkerStarter fake_worker(const Script& script, std::vector<TerminationRequest>& started,
                                    std::vector<Sender<std::string>>& running) {
  return [&script, &started, &running](Sender<std::string> outcome, TerminationRequest request) {
    started.push_back(std::move(request));
    if (script.worker_answers) {
      (void)outcome.send("SIGTERM accepted");
    } else {
      running.push_back(std::move(outcome));
    }
  };
}

inline TuiState script_state(const Script& script) {
  return tui_state_new(script.options, script.tree, script.cpu_scale, script.color);
}

// The script through tui_event_loop.
inline Outcome run_batched(const Script& script) {
  Outcome outcome;
  Channel<StreamUpdate> channel = make_channel<StreamUpdate>();
  StreamHandle stream;
  stream.updates = std::move(channel.receiver);
  ScriptTerminal terminal(script, std::move(channel.sender));
  term::Screen screen(terminal, script.color);
  TuiState state = script_state(script);
  std::vector<Sender<std::string>> running;
  Result<void> ran = tui_event_loop(
      terminal, screen, state, stream,
      TuiFrameSettings{script.header_mode, script.options.wsl_only, script.options.interval},
      fake_worker(script, outcome.started, running), [&terminal] { return terminal.now; });
  // A quit key in a batch leaves the rows of the view keys before it to be
  // rebuilt: they are never shown.
  if (!terminal.played_through()) tui_rebuild_rows(state);
  outcome.state = ran ? state_text(state) : "error: " + ran.error().message;
  outcome.frame = terminal.played_through() ? frame_text(screen.current()) : "quit in the script";
  outcome.frames = terminal.frames;
  outcome.rebuilds = state.rebuilds;
  outcome.views_measured = state.views_measured;
  return outcome;
}

// The script one event at a time, a frame drawn before each wait, as a loop
// without batches does: the outcome, the updates, a frame, one event.
inline Outcome run_per_event(const Script& script) {
  Outcome outcome;
  Channel<StreamUpdate> channel = make_channel<StreamUpdate>();
  Receiver<StreamUpdate> updates = std::move(channel.receiver);
  ScriptTerminal terminal(script, std::move(channel.sender));
  TuiState state = script_state(script);
  std::vector<Sender<std::string>> running;
  const TuiWorkerStarter start_worker = fake_worker(script, outcome.started, running);
  term::Buffer buffer(script.size.width, script.size.height);
  while (true) {
    tui_take_action_outcome(state);
    for (Received<StreamUpdate> got = updates.try_recv(); got.status == RecvStatus::Value; got = updates.try_recv()) {
      if (auto* snapshot = std::get_if<MonitorSnapshot>(&*got.value)) {
        tui_take_snapshot(state, std::move(*snapshot));
      } else {
        tui_take_stream_failure(state, std::get<StreamFailed>(*got.value).text, terminal.now);
      }
    }
    const term::TerminalSize size = *terminal.size();
    buffer = term::Buffer(size.width, size.height);
    tui_draw_frame(buffer, buffer.area(), state, script.header_mode, script.options.wsl_only, script.options.interval,
                   terminal.now);
    ++outcome.frames;
    std::optional<term::Event> event = *terminal.poll_event(kTuiInputWait);
    if (!event) continue;
    const auto* key = std::get_if<term::KeyEvent>(&*event);
    if (key == nullptr) continue;
    TuiKeyResult result = tui_handle_key(state, *key);
    if (result.quit) break;
    if (result.confirmed) {
      Channel<std::string> worker = make_channel<std::string>();
      state.worker_rx = std::move(worker.receiver);
      start_worker(std::move(worker.sender), std::move(*result.confirmed));
    }
  }
  if (!terminal.played_through()) tui_rebuild_rows(state);
  outcome.state = state_text(state);
  outcome.frame = terminal.played_through() ? frame_text(buffer) : "quit in the script";
  outcome.rebuilds = state.rebuilds;
  outcome.views_measured = state.views_measured;
  return outcome;
}

// ---------------------------------------------------------------------------
// Random scripts. `pick(n)` gives a choice from 0 to n - 1.
// ---------------------------------------------------------------------------

inline ActionScope scope_of(std::string boot) { return ActionScope{"Ubuntu", std::move(boot), "pidns", "mntns", "1000"}; }

// A snapshot of the rows as a measurement makes it: WSL processes and
// infrastructure unmapped, containers with their processes, a host group
// for a host row.
inline MonitorSnapshot snapshot_of(const std::vector<ResourceRow>& rows, const CollectorOptions& options,
                                   std::vector<std::string> warnings, std::optional<ActionScope> scope) {
  AttributionTree tree;
  tree.host_logical_cpu_count = 8;
  for (const ResourceRow& row : rows) {
    if (row.kind == ResourceKind::Host) {
      tree.groups.push_back(HostGroup{"WSL VM", row, row.cpu_percent, {}, 0.0, 0.0, 0.0, MappingStatus::Resolved});
    } else if (row.kind == ResourceKind::Container) {
      ContainerGroup group{row, {}, 0.0, 0.0};
      for (const ResourceRow& member : rows) {
        if (member.source == row.id && member.kind == ResourceKind::Process) group.children.push_back(member);
      }
      tree.docker_groups.push_back(std::move(group));
    } else if (row.environment == Environment::Wsl) {
      tree.unmapped_children.push_back(row);
    }
  }
  MonitorSnapshot snapshot = query_build_views(rows, tree, std::move(warnings), options);
  snapshot.host_logical_cpu_count = 8;
  snapshot.host_cpu_percent = 12.5;
  snapshot.cpu_history = cpu_history_new(kStart - std::chrono::seconds(30), std::chrono::seconds(3));
  snapshot.memory_history = snapshot.cpu_history;
  snapshot.action_scope = std::move(scope);
  return snapshot;
}

template <typename Pick>
ResourceRow random_row(Pick& pick, std::vector<ResourceRow>& rows, std::uint32_t serial) {
  ResourceRow row;
  row.environment = Environment::Wsl;
  row.kind = ResourceKind::Process;
  row.pid = 300 + serial;
  row.start_id = 10 + serial;
  row.id = std::to_string(300 + serial);
  row.name = "p" + std::to_string(serial);
  row.cpu_percent = pick(4) == 0 ? 0.0 : static_cast<double>(pick(400)) / 8.0;
  row.memory_bytes = (1 + pick(64)) << 20;
  switch (pick(9)) {
    case 0:
      row.environment = Environment::Windows;
      row.name += ".exe";
      break;
    case 1:
      row.kind = ResourceKind::Infra;
      row.pid.reset();
      row.start_id.reset();
      row.id = "infra-" + std::to_string(serial);
      break;
    case 2:
      row.environment = Environment::Windows;
      row.kind = ResourceKind::Host;
      row.pid.reset();
      row.start_id.reset();
      row.id = "vm-" + std::to_string(serial);
      row.name = "vmmem";
      break;
    case 3:
      // One identity twice: the same process under another name.
      for (const ResourceRow& other : rows) {
        if (other.environment == Environment::Wsl && other.kind == ResourceKind::Process) {
          const double cpu = row.cpu_percent;
          row = other;
          row.name += "-again";
          row.cpu_percent = cpu;
          break;
        }
      }
      break;
    case 4: {
      row.environment = Environment::Docker;
      row.kind = ResourceKind::Container;
      row.pid.reset();
      row.start_id.reset();
      row.id = "c" + std::to_string(serial);
      row.name = "box" + std::to_string(serial);
      for (std::size_t n = pick(3); n > 0; --n) {
        ResourceRow member;
        member.environment = Environment::Docker;
        member.kind = ResourceKind::Process;
        member.source = row.id;
        member.pid = static_cast<std::uint32_t>(10 + n);
        member.id = std::to_string(10 + n);
        member.name = "worker" + std::to_string(n);
        member.cpu_percent = pick(3) == 0 ? 0.0 : static_cast<double>(pick(80)) / 8.0;
        member.memory_bytes = 1 << 20;
        rows.push_back(member);
      }
      break;
    }
    default: break;
  }
  return row;
}

template <typename Pick>
std::vector<ResourceRow> random_rows(Pick& pick, std::uint32_t& serial) {
  std::vector<ResourceRow> rows;
  for (std::size_t count = 2 + pick(20); count > 0; --count) {
    ResourceRow row = random_row(pick, rows, serial++);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows changed as a later sample changes them: CPU values, a row gone or
// a row new.
template <typename Pick>
void change_rows(Pick& pick, std::vector<ResourceRow>& rows, std::uint32_t& serial) {
  switch (pick(3)) {
    case 0:
      for (ResourceRow& row : rows) {
        if (pick(2) == 0) row.cpu_percent = pick(3) == 0 ? 0.0 : static_cast<double>(pick(400)) / 8.0;
      }
      break;
    case 1:
      if (!rows.empty()) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(pick(rows.size())));
      break;
    default: {
      ResourceRow row = random_row(pick, rows, serial++);
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(pick(rows.size() + 1)), std::move(row));
      break;
    }
  }
}

template <typename Pick>
term::Event random_key(Pick& pick) {
  using term::KeyCode;
  static constexpr char32_t kChars[] = {U'c', U'm', U'n', U'r', U'i', U'w', U'h', U'0', U't', U's',
                                        U'?', U'k', U'y', U'n', U'x', U'e', U'1', U' '};
  static constexpr KeyCode kMoves[] = {KeyCode::Up, KeyCode::Down, KeyCode::PageUp, KeyCode::PageDown};
  term::KeyEvent key;
  switch (pick(10)) {
    case 0:
    case 1:
    case 2:
    case 3: key.ch = kChars[pick(std::size(kChars))]; break;
    case 4:
    case 5:
    case 6: key.code = kMoves[pick(std::size(kMoves))]; break;
    case 7: key.code = pick(4) == 0 ? KeyCode::Esc : KeyCode::Enter; break;
    case 8:
      key.ch = pick(2) == 0 ? U's' : U'k';
      key.kind = pick(2) == 0 ? term::KeyKind::Release : term::KeyKind::Repeat;
      break;
    default:
      key.code = KeyCode::Down;
      key.ctrl = pick(2) == 0;
      break;
  }
  return key;
}

// A script of at most `most_items` items after the first update.
template <typename Pick>
Script random_script(Pick& pick, std::size_t most_items = 60) {
  Script script;
  script.options.limit = pick(3) == 0 ? 3 + pick(8) : 100;
  script.options.container_process_limit = 1 + pick(3);
  script.options.show_container_processes = pick(2) == 0;
  script.options.hide_infra = pick(4) == 0;
  script.options.hide_windows = pick(4) == 0;
  script.options.show_wsl_host = pick(4) == 0;
  script.options.interval = Duration{3, 0};
  script.tree = pick(5) == 0;
  script.color = pick(2) == 0;
  script.cpu_scale = pick(2) == 0 ? CpuScale::Core : CpuScale::Host;
  script.header_mode = pick(3) == 0 ? HeaderMode::Classic : HeaderMode::Compact;
  const auto random_size = [&pick] {
    return term::TerminalSize{static_cast<std::uint16_t>(12 + pick(130)), static_cast<std::uint16_t>(1 + pick(16))};
  };
  script.size = random_size();
  script.per_event = std::chrono::milliseconds(pick(4) == 0 ? 20 : 1);
  script.worker_answers = pick(2) == 0;

  std::uint32_t serial = 0;
  std::vector<ResourceRow> rows = random_rows(pick, serial);
  std::string boot = "boot-1";
  const auto update = [&] {
    std::vector<std::string> warnings;
    if (pick(3) == 0) warnings.push_back("warning " + std::to_string(pick(5)));
    return StreamUpdate(snapshot_of(rows, script.options, std::move(warnings), scope_of(boot)));
  };
  if (pick(8) != 0) script.items.emplace_back(update());
  for (std::size_t count = 1 + pick(most_items); count > 0; --count) {
    switch (pick(20)) {
      case 0:
      case 1:
        change_rows(pick, rows, serial);
        script.items.emplace_back(update());
        break;
      case 2:
        if (pick(4) == 0) {
          boot = "boot-" + std::to_string(pick(3));
          script.items.emplace_back(update());
        } else if (pick(3) == 0) {
          script.items.emplace_back(StreamUpdate(StreamFailed{"stream failed"}));
        } else {
          script.items.emplace_back(update());
        }
        break;
      case 3: script.items.emplace_back(term::Event(term::ResizeEvent{random_size()})); break;
      case 4: script.items.emplace_back(term::Event(term::PasteEvent{})); break;
      case 5: script.items.emplace_back(Pause{}); break;
      case 6: script.items.emplace_back(Elapse{std::chrono::milliseconds(pick(120))}); break;
      default: script.items.emplace_back(random_key(pick)); break;
    }
  }
  return script;
}

// The script in short: "k" a key (its character, or its code's name), "U"
// a snapshot, "F" a failure, "R<w>x<h>" a resize, "P" a paste, "|" a pause,
// "+<ms>" a clock step.
inline std::string describe(const Script& script) {
  std::string s = std::to_string(script.size.width) + "x" + std::to_string(script.size.height) +
                  (script.tree ? " tree" : " flat") + (script.header_mode == HeaderMode::Classic ? " classic" : "") +
                  " limit=" + std::to_string(script.options.limit) + ":";
  for (const Item& item : script.items) {
    s += ' ';
    if (const auto* event = std::get_if<term::Event>(&item)) {
      if (const auto* key = std::get_if<term::KeyEvent>(event)) {
        if (key->kind == term::KeyKind::Release) s += "release-";
        if (key->code == term::KeyCode::Char) {
          s += static_cast<char>(key->ch);
        } else {
          static constexpr const char* kNames[] = {"Char", "Enter", "Tab",  "BackTab", "Backspace", "Esc",
                                                   "Up",   "Down",  "Left", "Right",   "Home",      "End",
                                                   "PgUp", "PgDn",  "Ins",  "Del",     "F"};
          const auto code = static_cast<std::size_t>(key->code);
          s += code < std::size(kNames) ? kNames[code] : "key";
        }
      } else if (const auto* resize = std::get_if<term::ResizeEvent>(event)) {
        s += "R" + std::to_string(resize->size.width) + "x" + std::to_string(resize->size.height);
      } else {
        s += "P";
      }
    } else if (const auto* update = std::get_if<StreamUpdate>(&item)) {
      s += std::holds_alternative<StreamFailed>(*update) ? "F" : "U";
    } else if (std::holds_alternative<Pause>(item)) {
      s += "|";
    } else {
      s += "+" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::get<Elapse>(item).time).count());
    }
  }
  return s;
}

}  // namespace qorvex::replay
