// The resource ordering and the stable sorts of rows.
#include "query_api.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

namespace qorvex {
namespace {

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  // memcmp compares as unsigned char, which is the byte order we want.
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

// cpu_percent as the ordering sees it: every non-finite value is +0.0.
double ordering_cpu(double value) { return std::isfinite(value) ? value : 0.0; }

// IEEE 754 total order of two finite values: -0.0 sorts before +0.0.
std::strong_ordering compare_finite_total(double a, double b) {
  if (a < b) return std::strong_ordering::less;
  if (a > b) return std::strong_ordering::greater;
  // Equal by value: only the sign of a zero can still differ.
  const bool a_negative = std::signbit(a);
  const bool b_negative = std::signbit(b);
  if (a_negative == b_negative) return std::strong_ordering::equal;
  return a_negative ? std::strong_ordering::less : std::strong_ordering::greater;
}

std::strong_ordering compare_cpu(const ResourceRow& a, const ResourceRow& b) {
  return compare_finite_total(ordering_cpu(a.cpu_percent), ordering_cpu(b.cpu_percent));
}

std::strong_ordering compare_key(SortKey key, const ResourceRow& a, const ResourceRow& b) {
  switch (key) {
    case SortKey::Cpu: {
      const auto c = compare_cpu(a, b);
      return c != 0 ? c : a.memory_bytes <=> b.memory_bytes;
    }
    case SortKey::Memory: {
      const auto c = a.memory_bytes <=> b.memory_bytes;
      return c != 0 ? c : compare_cpu(a, b);
    }
    case SortKey::Name:
      return compare_bytes(a.name, b.name);
  }
  return std::strong_ordering::equal;
}

std::strong_ordering reversed(std::strong_ordering c) {
  if (c < 0) return std::strong_ordering::greater;
  if (c > 0) return std::strong_ordering::less;
  return std::strong_ordering::equal;
}

// Absent sorts before present.
std::strong_ordering compare_optional_text(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) {
    return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return a.has_value() ? compare_bytes(*a, *b) : std::strong_ordering::equal;
}

std::strong_ordering compare_optional_u64(const std::optional<std::uint64_t>& a,
                                          const std::optional<std::uint64_t>& b) {
  if (a.has_value() != b.has_value()) {
    return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return a.has_value() ? *a <=> *b : std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering query_compare_rows(bool descending, SortKey key, const ResourceRow& a,
                                        const ResourceRow& b) {
  const auto primary = compare_key(key, a, b);
  if (primary != 0) return descending ? reversed(primary) : primary;
  if (auto c = compare_bytes(a.name, b.name); c != 0) return c;
  if (auto c = static_cast<int>(a.environment) <=> static_cast<int>(b.environment); c != 0) return c;
  if (auto c = compare_bytes(resource_kind_text(a.kind), resource_kind_text(b.kind)); c != 0) return c;
  if (auto c = compare_optional_text(a.source, b.source); c != 0) return c;
  if (auto c = compare_bytes(a.id, b.id); c != 0) return c;
  return compare_optional_u64(a.start_id, b.start_id);
}

void query_sort_rows(std::vector<ResourceRow>& rows, bool descending, SortKey key) {
  query_sort_by_row(rows, descending, key, [](const ResourceRow& row) -> const ResourceRow& { return row; });
}

}  // namespace qorvex
