#include "tessicore/skills/bridge_token.h"

#include <gtest/gtest.h>

namespace tessicore {
namespace {

TEST(BridgeTokenErrorTest, ExactBytesOnly) {
  const struct {
    std::string configured, sent, want;
  } cases[] = {
      {"", "", "software_robot_uia_bridge_token_not_configured"},
      {"", "anything", "software_robot_uia_bridge_token_not_configured"},
      {"s3cret", "s3cret", ""},
      {"s3cret", "S3cret", "software_robot_uia_bridge_unauthorized"},
      {"s3cret", " s3cret", "software_robot_uia_bridge_unauthorized"},
      {"s3cret", "s3cre", "software_robot_uia_bridge_unauthorized"},
      {"s3cret", "", "software_robot_uia_bridge_unauthorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(BridgeTokenError(c.configured, c.sent), c.want) << c.sent;
}

}  // namespace
}  // namespace tessicore
