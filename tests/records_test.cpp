// Resource records: enumeration texts and row equality.
#include "records.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace qorvex {
namespace {

TEST(Records, EnvironmentTexts) {
  EXPECT_EQ(environment_text(Environment::Wslc), "wslc");
  EXPECT_EQ(environment_display_name(Environment::Wsl), "WSL");
  EXPECT_EQ(parse_environment("docker"), Environment::Docker);
  EXPECT_EQ(parse_environment("Docker"), std::nullopt);
}

TEST(Records, RowEquality) {
  ResourceRow a;
  a.id = "1";
  ResourceRow b = a;
  EXPECT_EQ(a, b);
  b.start_id = 7;
  EXPECT_NE(a, b);
  a.cpu_percent = NAN;
  ResourceRow c = a;
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace qorvex
