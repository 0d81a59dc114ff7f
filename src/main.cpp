// The qorvex executable: everything lives in qorvex_core; main only calls the entry.
#include "cli.hpp"

int main(int argc, char** argv) { return qorvex::cli_main(argc, argv); }
