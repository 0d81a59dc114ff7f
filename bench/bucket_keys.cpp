// qorvex_bucket_keys: prints COUNT object keys ("k" and a number) whose
// std::hash puts them all in one bucket of an unordered container of COUNT
// entries keyed by that hash, as a client that picks the keys of a JSON
// object can compute them: bench/mcp_server.sh sends a line of them beside
// one of ordinary keys, so that what such keys cost a key map shows. The
// benches' own tool, not a test.
// Usage: qorvex_bucket_keys COUNT
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <unordered_map>

int main(int argc, char** argv) {
  std::size_t count = 0;
  const std::string_view text = argc == 2 ? argv[1] : "";
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || count == 0) {
    std::fputs("usage: qorvex_bucket_keys COUNT\n", stderr);
    return 2;
  }
  // The bucket count a map keyed by the hash reaches with COUNT entries.
  std::unordered_multimap<std::size_t, std::size_t> map;
  for (std::size_t i = 0; i < count; ++i) map.emplace(i, i);
  const std::size_t buckets = map.bucket_count();
  char key[32] = {'k'};
  for (std::size_t number = 0, found = 0; found < count; ++number) {
    const std::size_t size = static_cast<std::size_t>(std::to_chars(key + 1, key + sizeof key, number).ptr - key);
    if (std::hash<std::string_view>{}(std::string_view(key, size)) % buckets != 0) continue;
    std::fwrite(key, 1, size, stdout);
    std::fputc('\n', stdout);
    ++found;
  }
  return 0;
}
