// Error values: not-found classification, rewrapping and the debug form.
#include "result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorvex {
namespace {

// is_not_found is true only for Os-kind errors whose code is one of the five listed constants. The
// same code under ErrorKind::Other gives false. So do an unlisted code, a message that mentions
// "not found" and a timeout.
TEST(Result, IsNotFound) {
  struct Case {
    Error error;
    bool not_found;
  };
  const std::vector<Case> cases = {
      {Error::os(kErrorFileNotFound, "x"), true},
      {Error::os(kErrorPathNotFound, "x"), true},
      {Error::os(kErrorInvalidDrive, "x"), true},
      {Error::os(kErrorBadNetpath, "x"), true},
      {Error::os(kErrorBadNetName, "x"), true},
      {Error::os(5, "access denied"), false},
      {Error::msg("not found"), false},
      {Error{ErrorKind::Other, kErrorFileNotFound, "x"}, false},
      {Error::timed_out("late"), false},
  };
  for (const auto& c : cases) {
    // The message and the code together identify which case failed.
    SCOPED_TRACE(c.error.message + " " + std::to_string(c.error.code));
    EXPECT_EQ(c.error.is_not_found(), c.not_found);
  }
}

// rewrap replaces only the message and carries the kind and code over. A wrapped OS not-found
// error therefore still counts as not found, and a wrapped timeout stays TimedOut.
TEST(Result, RewrapKeepsKindAndCode) {
  const Error os = Error::os(kErrorFileNotFound, "program not found");
  const Error wrapped = os.rewrap("failed to execute powershell.exe: " + os.message);
  EXPECT_EQ(wrapped.kind, ErrorKind::Os);
  EXPECT_EQ(wrapped.code, kErrorFileNotFound);
  EXPECT_EQ(wrapped.message, "failed to execute powershell.exe: program not found");
  EXPECT_TRUE(wrapped.is_not_found());

  const Error late = Error::timed_out("timed out").rewrap("probe: timed out");
  EXPECT_EQ(late.kind, ErrorKind::TimedOut);
  EXPECT_EQ(late.message, "probe: timed out");
}

TEST(Result, DebugIsQuotedMessage) {
  struct Case {
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Windows", "\"C:\\\\Windows\""},
      {"it's", "\"it's\""},
      {"a\tb\r\nc", "\"a\\tb\\r\\nc\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"esc\x1b", "\"esc\\u{1b}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Error::msg(c.message).debug(), c.debug);
    // Message errors and OS errors share one debug form, so neither the kind nor the code appears
    // in it.
    EXPECT_EQ(Error::os(2, c.message).debug(), c.debug);
  }
}

// A variant error's debug form nests its names in parentheses, outermost first. A single name
// stands bare, without quotes.
TEST(Result, DebugOfNestedVariants) {
  EXPECT_EQ(Error::variant({"Query", "Identity", "UnknownResource"}, "unknown resource").debug(),
            "Query(Identity(UnknownResource))");
  EXPECT_EQ(Error::variant({"InvalidHierarchy"}, "invalid hierarchy").debug(), "InvalidHierarchy");
  // Wrapping in a sentence makes it a message error again.
  EXPECT_EQ(Error::variant({"Snapshot", "TooOld"}, "too old").rewrap("x").debug(), "\"x\"");
}

// Result<T> is built from either a value or an Error, and both ok() and the bool conversion report
// which one it holds. A default-constructed Result<void> counts as success.
TEST(Result, ValueAndError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error::msg("no");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no");
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = Error::timed_out("late");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::TimedOut);
}

}  // namespace
}  // namespace qorvex
