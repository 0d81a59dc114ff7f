// The compact header lines and the environment word colouring of table lines.
// The classic one-line header and the frame itself are in tui.
#include "header.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include "numbers.hpp"
#include "output.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace qorvex {

namespace {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

// Header values are padded to this many columns so that the sparklines line up.
constexpr std::size_t kValueWidth = 10;  // "CPU {:<10}"
// Each chip's value is right-aligned in this many columns after its label.
constexpr std::size_t kChipCellWidth = 6;

struct EnvironmentChip {
  const char* label;
  Color color;
};

// windows, wsl, wslc, docker.
constexpr std::array<EnvironmentChip, 4> kChips = {{
    {"Win", Color::Blue},
    {"WSL", Color::Blue},
    {"WSLC", Color::Magenta},
    {"Docker", Color::Cyan},
}};

// The indices follow the order of kChips: 0 Windows, 1 WSL, 2 WSLC, and any higher index Docker.
const std::optional<EnvironmentUsage>& usage_of(const EnvironmentTotals& totals, std::size_t index) {
  switch (index) {
    case 0: return totals.windows;
    case 1: return totals.wsl;
    case 2: return totals.wslc;
    default: return totals.docker;
  }
}

std::string chip_cpu_cell(std::optional<double> percent) {
  if (!percent) return "N/A";
  std::string text = format_fixed(*percent, 1) + "%";
  // At seven characters or more, such as "1234.5%", the decimal is dropped.
  if (text.size() >= 7) text = format_fixed(*percent, 0) + "%";
  return text;
}

std::string chip_memory_cell(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "N/A";
  std::string text = format_bytes(*bytes);
  // The text from format_bytes is used whenever it already fits the cell.
  if (text.size() <= kChipCellWidth) return text;
  static constexpr std::array<char, 7> kUnits = {'B', 'K', 'M', 'G', 'T', 'P', 'E'};
  // The unit is chosen on the exact count: as a double, 2^60 - 1 bytes would
  // round up to 1 E although it is below 1024 P.
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size() && (*bytes >> (10 * unit)) >= 1024) ++unit;
  // ldexp scales by 1024 to the power of the unit exactly. The loop then tries 2, 1 and 0
  // decimals; if even 0 is too wide, the last text is kept.
  const double value = std::ldexp(static_cast<double>(*bytes), -10 * static_cast<int>(unit));
  for (int decimals = 2; decimals >= 0; --decimals) {
    text = format_fixed(value, decimals) + kUnits[unit];
    if (text.size() <= kChipCellWidth) break;
  }
  return text;
}

// Pads the text on the right to kValueWidth columns.
std::string padded(std::string_view text) {
  std::string out;
  append_padded_right(out, text, kValueWidth);
  return out;
}

std::vector<HeaderChip> cpu_chips(const std::optional<MonitorSnapshot>& snapshot) {
  std::vector<HeaderChip> chips;
  for (std::size_t i = 0; i < kChips.size(); ++i) {
    std::optional<double> value;
    if (snapshot) {
      // The Windows chip reads the CPU breakdown, not the environment totals; the other three read
      // their totals.
      if (i == 0) {
        if (snapshot->cpu_breakdown) value = snapshot->cpu_breakdown->windows;
      } else if (const auto& usage = usage_of(snapshot->environment_totals, i)) {
        value = usage->cpu_percent;
      }
    }
    // When the overlap is unresolved the WSL label becomes "WSL*", the same four columns as "WSL
    // ".
    bool starred = i == 1 && snapshot && snapshot->cpu_overlap_unresolved;
    std::string text = starred ? "WSL*" : std::string(kChips[i].label) + " ";
    append_padded_left(text, chip_cpu_cell(value), kChipCellWidth);
    chips.push_back({std::move(text), kChips[i].color});
  }
  return chips;
}

std::vector<HeaderChip> memory_chips(const std::optional<MonitorSnapshot>& snapshot) {
  std::vector<HeaderChip> chips;
  for (std::size_t i = 0; i < kChips.size(); ++i) {
    std::optional<std::uint64_t> value;
    if (snapshot) {
      if (const auto& usage = usage_of(snapshot->environment_totals, i)) value = usage->memory_bytes;
    }
    std::string text = std::string(kChips[i].label) + " ";
    append_padded_left(text, chip_memory_cell(value), kChipCellWidth);
    chips.push_back({std::move(text), kChips[i].color});
  }
  return chips;
}

}  // namespace

bool header_term_is_dumb() {
  const char* term = std::getenv("TERM");
  // An unset TERM counts as not dumb.
  return term != nullptr && std::string_view(term) == "dumb";
}

std::string header_cpu_text(const std::optional<MonitorSnapshot>& snapshot) {
  if (!snapshot || !snapshot->host_cpu_percent) return "N/A";
  return format_fixed(*snapshot->host_cpu_percent, 1) + "%";
}

std::string header_ram_text(const std::optional<MonitorSnapshot>& snapshot) {
  if (!snapshot || !snapshot->host_memory) return "N/A";
  const HostMemory& memory = *snapshot->host_memory;
  // A zero total, or more available memory than total, shows "N/A".
  if (memory.total_bytes == 0 || memory.total_bytes < memory.available_bytes) return "N/A";
  static constexpr std::array<char, 4> kUnits = {'G', 'T', 'P', 'E'};
  std::size_t unit = 0;
  int shift = 30;
  // Starts at G and moves up while the total holds at least 1024 of the current unit. Example:
  // 2048 GiB shows in T.
  while (unit + 1 < kUnits.size() && (memory.total_bytes >> shift) >= 1024) {
    ++unit;
    shift += 10;
  }
  double scale = std::ldexp(1.0, shift);
  double total = static_cast<double>(memory.total_bytes) / scale;
  double used = static_cast<double>(memory.total_bytes - memory.available_bytes) / scale;
  // One decimal while the total rounds below 100.0 (for example "7.2/15.6G"), otherwise none (for
  // example "300/512G").
  int decimals = std::round(total * 10.0) < 1000.0 ? 1 : 0;
  return format_fixed(used, decimals) + "/" + format_fixed(total, decimals) + kUnits[unit];
}

std::vector<Line> header_lines(const std::optional<MonitorSnapshot>& snapshot, std::uint16_t width,
                               std::uint16_t height, bool colour, bool wsl_only, std::chrono::nanoseconds interval,
                               MonoTime now) {
  std::string cpu = header_cpu_text(snapshot);
  std::string ram = header_ram_text(snapshot);
  // With fewer than two rows, CPU and RAM share a single unpadded line.
  if (height < 2) return {header_layout_line("CPU " + cpu + " RAM " + ram, {}, width, colour)};
  if (width < 80) {
    // Narrow widths get no sparklines or chips; below 14 columns even the padding is dropped.
    if (width >= 14) {
      return {header_layout_line("CPU " + padded(cpu), {}, width, colour),
              header_layout_line("RAM " + padded(ram), {}, width, colour)};
    }
    return {header_layout_line("CPU " + cpu, {}, width, colour), header_layout_line("RAM " + ram, {}, width, colour)};
  }
  std::string cpu_label = "CPU " + padded(cpu);
  std::string ram_label = "RAM " + padded(ram);
  if (!wsl_only) {
    // The sparklines are 15 slots wide below 120 columns and 23 from there on. A dumb terminal
    // gets ASCII sparklines.
    std::size_t slots = width < 120 ? 15 : 23;
    bool ascii = header_term_is_dumb();
    // Without a snapshot, a fresh empty history stands in so both sparklines are still drawn.
    CpuHistory empty = cpu_history_new(now, interval);
    const CpuHistory& cpu_history = snapshot ? snapshot->cpu_history : empty;
    const CpuHistory& memory_history = snapshot ? snapshot->memory_history : empty;
    cpu_label += " " + cpu_history_sparkline(cpu_history, slots, now, ascii);
    ram_label += " " + cpu_history_sparkline(memory_history, slots, now, ascii);
  }
  std::vector<HeaderChip> cpu_line_chips = cpu_chips(snapshot);
  std::vector<HeaderChip> memory_line_chips = memory_chips(snapshot);
  return {header_layout_line(cpu_label, cpu_line_chips, width, colour),
          header_layout_line(ram_label, memory_line_chips, width, colour)};
}

Line header_layout_line(std::string_view label, std::span<const HeaderChip> chips, std::uint16_t width, bool colour) {
  std::size_t used = utf8_length(label);
  if (used > width) {
    // A label wider than the area is cut to width − 3 characters plus "..."; below 3 columns the
    // line is dots only.
    if (width < 3) return Line::plain(std::string(width, '.'));
    return Line::plain(std::string(first_characters(label, width - 3u)) + "...");
  }
  Line line = Line::plain(std::string(label));
  for (std::size_t k = 0; k < chips.size(); ++k) {
    // The first chip follows " | "; later chips are spaced by one column below 120 columns and by
    // three from there on.
    std::size_t separator = k == 0 ? 3 : (width < 120 ? 1 : 3);
    // Every chip but the last keeps 4 columns free, so " ..." still fits if the next chip has to
    // be left out.
    std::size_t reserve = k + 1 < chips.size() ? 4 : 0;
    if (used + separator + chips[k].text.size() + reserve > width) {
      if (used + 4 <= width) line.spans.push_back(Span{" ..."});
      break;
    }
    Style separator_style;
    if (k == 0 && colour) separator_style.dim = true;
    line.spans.push_back(Span{k == 0 ? " | " : std::string(separator, ' '), separator_style});
    Style chip_style;
    if (colour) chip_style.fg = chips[k].color;
    line.spans.push_back(Span{chips[k].text, chip_style});
    used += separator + chips[k].text.size();
  }
  return line;
}

Line header_split_environment(std::string_view line, bool colour) {
  static constexpr std::array<EnvironmentChip, 4> kWords = {{
      {"Windows", Color::Blue},
      {"WSLC", Color::Magenta},
      {"WSL", Color::Blue},
      {"Docker", Color::Cyan},
  }};
  for (const EnvironmentChip& word : kWords) {
    std::string_view w = word.label;
    if (line.substr(0, w.size()) != w) continue;
    // The word must end the line or be followed by a space, so "WSLC" is not taken for "WSL" and
    // "Dockerfile" is not taken for "Docker".
    if (line.size() != w.size() && line[w.size()] != ' ') continue;
    Style style;
    if (colour) style.fg = word.color;
    return Line{{Span{std::string(w), style}, Span{std::string(line.substr(w.size()))}}, {}};
  }
  return Line::plain(std::string(line));
}

}  // namespace qorvex
