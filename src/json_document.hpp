// Reading JSON documents by rules: the parser run over a feed into a tree
// builder, one document or documents one after another. The public reads of
// json_read and json_record are made of these two.
#pragma once

#include <cstddef>
#include <string_view>

#include "json_read.hpp"
#include "result.hpp"

namespace qorvex::json_detail {

// Where a value that the parser refuses though it is JSON (a number beyond a
// double's range, a string with an unpaired surrogate escape) fails a read.
enum class Refused {
  Everywhere,   // as the parser refuses it: a whole read
  WhereStored,  // only where the rules store it: a read by rules
};

// One document: white space, one value, white space, end.
[[nodiscard]] Result<JsonKept> read_document(std::string_view text, const JsonKeep& keep, std::size_t max_values,
                                             Refused refused);

// Documents one after another, separated by optional white space, each read
// by `keep` (without a budget) and going to `sink` as it ends; returns how
// many there were.
[[nodiscard]] Result<std::size_t> read_documents(std::string_view text, const JsonKeep& keep,
                                                 const JsonRecordSink& sink);

}  // namespace qorvex::json_detail
