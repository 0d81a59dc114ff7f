// An MCP server over standard input and output with the stub tool handler, so
// that the session's tests can speak to it through real pipes. Its one
// optional argument is the drain in milliseconds (the session's own default
// without it). The process ends as soon as the session returns, without
// waiting for tool calls that still run.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "mcp_stub_handler.hpp"

int main(int argc, char** argv) {
  qorvex::McpSessionLimits limits;
  if (argc > 1) limits.drain = std::chrono::milliseconds(std::strtoll(argv[1], nullptr, 10));
  static qorvex::testing::StubToolHandler handler;
  auto input = qorvex::stdin_byte_source();
  auto* pool = new qorvex::McpWorkerPool(4);  // never joined: see above
  auto served = qorvex::mcp_session_serve(*input, qorvex::stdout_byte_sink(), handler, *pool, limits);
  if (!served) {
    std::fputs(("Error: " + served.error().debug() + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::_Exit(0);
}
