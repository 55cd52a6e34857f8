/*
 * Runs one table of tokens through JSONPost and checks the whole request each time, including
 * which Authorization values it carries and that no other header slipped in.
 */
#include "veskcore/internal/cloudrequest/cloud_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veskcore::cloudrequest {
namespace {

TEST(JSONPostTest, BodyAndBearerTokenAsTheCloudExpectsThem) {
  struct Case {
    std::string name, token;
    BlankToken blank;
    std::vector<std::string> authorization;  // every "Authorization" value sent
  } cases[] = {
      {"token", "inst-tok", BlankToken::kOmitHeader, {"Bearer inst-tok"}},
      {"token trimmed", " \tinst-tok\n", BlankToken::kOmitHeader, {"Bearer inst-tok"}},
      {"blank token, no header", "", BlankToken::kOmitHeader, {}},
      {"white space is blank", " \n", BlankToken::kOmitHeader, {}},
      {"blank token sent empty", " ", BlankToken::kSendEmpty, {"Bearer "}},
      {"token with send-empty", "t", BlankToken::kSendEmpty, {"Bearer t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rq = JSONPost("https://cloud.example/api/v1/x", R"({"a":1})", c.token, c.blank);
    EXPECT_EQ(rq.method, "POST");
    EXPECT_EQ(rq.url, "https://cloud.example/api/v1/x");
    EXPECT_EQ(rq.body, R"({"a":1})");
    EXPECT_EQ(rq.headers.Get("Content-Type"), "application/json");
    // Compares the full list of values, so a missing header, {}, differs from one sent with an
    // empty token, {"Bearer "}.
    EXPECT_EQ(rq.headers.Values("Authorization"), c.authorization);
    // Content-Type plus the expected Authorization values: 1 header for an omitted token,
    // otherwise 2.
    EXPECT_EQ(rq.headers.size(), 1 + c.authorization.size());
  }
}

}  // namespace
}  // namespace veskcore::cloudrequest
