// Fuzzes tool-call validation: any JSON object as the arguments of each of the
// four tools (and an unknown one). Whatever validation accepts must give a
// list query, as the result builder relies on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json_read.hpp"
#include "mcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = qorvex::json_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed || parsed->type != qorvex::JsonValue::Type::Object) return 0;
  for (std::string_view tool : {"get_system_summary", "list_resources", "inspect_resource", "list_children", "x"}) {
    auto validated = qorvex::mcp_validate_call(tool, *parsed);
    if (validated.ok() && !qorvex::mcp_list_query(*validated).ok()) std::abort();
    if (!validated.ok() && validated.error().message.empty()) std::abort();
  }
  return 0;
}
