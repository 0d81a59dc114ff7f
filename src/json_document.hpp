// Reading JSON documents by rules: the parser run over a feed into a tree
// builder, one document or documents one after another. The public reads of
// json_read and json_record are made of these two.
#pragma once

#include <cstddef>
#include <string_view>

#include "json_read.hpp"
#include "json_tree.hpp"
#include "result.hpp"

namespace qorvex::json_detail {

// The white space a read takes around its documents: JSON's own (space,
// TAB, LF, CR), or form feeds as well, which the output of some programs
// holds. Inside a document only JSON's.
enum class Spacing { Json, FormFeedsToo };

[[nodiscard]] constexpr bool is_spacing(char c, Spacing spacing) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || (c == '\f' && spacing == Spacing::FormFeedsToo);
}

// Both read `text` from byte `from` on (positions still count from its
// start).

// One document: white space, one value, white space, end.
[[nodiscard]] Result<JsonKept> read_document(std::string_view text, std::size_t from, const JsonKeep& keep,
                                             std::size_t max_values, ReadKind kind,
                                             Spacing spacing = Spacing::Json);

// Documents one after another, separated by optional white space, each read
// by `keep` (by rules, without a budget) and going to `sink` as it ends;
// returns how many there were.
[[nodiscard]] Result<std::size_t> read_documents(std::string_view text, std::size_t from, const JsonKeep& keep,
                                                 const JsonRecordSink& sink, Spacing spacing = Spacing::Json);

}  // namespace qorvex::json_detail
