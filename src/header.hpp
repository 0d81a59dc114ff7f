// The compact header of the terminal UI: the CPU and RAM lines with their
// sparklines and environment chips, fitted to the width, and the colouring of
// the environment word that starts a table line. The frame places them (tui).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_accounting.hpp"
#include "monitor.hpp"
#include "screen.hpp"

namespace qorvex {

// One item of a header line: its text (ASCII) and its colour.
struct HeaderChip {
  std::string text;
  term::Color color = term::Color::Default;
};

// True when the environment variable TERM is exactly "dumb" (read anew at
// every call).
bool header_term_is_dumb();

// The CPU value of the header: "{:.1}%", or "N/A".
std::string header_cpu_text(const std::optional<MonitorSnapshot>& snapshot);
// The RAM value: "{used}/{total}{unit}" in G, T, P or E, or "N/A".
std::string header_ram_text(const std::optional<MonitorSnapshot>& snapshot);

// The lines of the compact header (one or two) for an area of width × height.
std::vector<term::Line> header_lines(const std::optional<MonitorSnapshot>& snapshot, std::uint16_t width,
                                     std::uint16_t height, bool colour, bool wsl_only,
                                     std::chrono::nanoseconds interval, MonoTime now);

// The label, then as many chips as fit the width (" ..." where the rest was
// left out); a label wider than the width is cut with "...".
term::Line header_layout_line(std::string_view label, std::span<const HeaderChip> chips, std::uint16_t width,
                              bool colour);

// A table line whose first word is an environment ("Windows", "WSLC", "WSL",
// "Docker") as two spans, the word in its colour and the rest; any other line
// as one plain span.
term::Line header_split_environment(std::string_view line, bool colour);

}  // namespace qorvex
