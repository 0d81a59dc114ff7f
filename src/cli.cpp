// Program entry. Until the measuring modes arrive it answers --version only.
#include "cli.hpp"

#include <cstdio>
#include <string_view>

namespace qorvex {

int cli_main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    std::fputs("qorvex " QORVEX_VERSION "\n", stdout);
    return 0;
  }
  std::fputs("Error: \"qorvex answers only --version yet\"\n", stderr);
  return 1;
}

}  // namespace qorvex
