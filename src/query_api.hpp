// The resource model over a snapshot. So far: the one ordering of resource rows
// (query_compare_rows) and the stable sorts built on it.
#pragma once

#include <algorithm>
#include <compare>
#include <vector>

#include "options.hpp"
#include "records.hpp"

namespace qorvex {

// The one ordering of resource rows. Returns std::strong_ordering::less when
// `a` sorts before `b`.
//
// 1. The key: cpu compares cpu_percent (non-finite values count as +0.0; IEEE
//    total order, so -0.0 < +0.0), ties broken by memory_bytes; memory compares
//    memory_bytes, ties broken by cpu_percent as above; name compares the name
//    bytes as unsigned values (a proper prefix first).
// 2. `descending` reverses step 1 only.
// 3. Ties, always ascending: name bytes, environment (declaration order), kind
//    text bytes, source (absent first, then bytes), id bytes, start_id (absent
//    first, then as unsigned numbers).
// pid, ppid, args and cpu_time_seconds never take part.
std::strong_ordering query_compare_rows(bool descending, SortKey key, const ResourceRow& a,
                                        const ResourceRow& b);

// Stable sort of rows with query_compare_rows: rows that compare equal keep
// their input order.
void query_sort_rows(std::vector<ResourceRow>& rows, bool descending, SortKey key);

// Stable sort of groups by their own row: `row_of` maps an item to the row it
// is ordered by (a host group's host row, a container group's container row,
// an application group's application row).
template <typename T, typename RowOf>
void query_sort_by_row(std::vector<T>& items, bool descending, SortKey key, RowOf row_of) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return query_compare_rows(descending, key, row_of(a), row_of(b)) < 0;
  });
}

}  // namespace qorvex
