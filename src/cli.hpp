// Program entry: reads the command line and runs the chosen mode.
#pragma once

namespace qorvex {

// Returns the process exit code.
int cli_main(int argc, char** argv);

}  // namespace qorvex
