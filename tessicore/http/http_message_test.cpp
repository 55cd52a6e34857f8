#include "tessicore/http/http_message.h"

#include <gtest/gtest.h>

namespace tessicore::http {
namespace {

TEST(ParseHttpRequestTest, MethodPathAndBody) {
  const struct {
    std::string text, method, path, body;
  } cases[] = {
      {"GET /orvanta/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/orvanta/v1/health", ""},
      {"GET /orvanta/v1/capabilities", "GET", "/orvanta/v1/capabilities", ""},
      {"POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}\r\n\r\nrest", "POST", "/p", "{}\r\n\r\nrest"},
      {"get   /x?y=1 HTTP/1.1\r\n\r\n", "get", "/x?y=1", ""},
      {"", "", "", ""},
      {"GET\r\n\r\n", "GET", "", ""},
  };
  for (const auto& c : cases) {
    HttpRequest r = ParseHttpRequest(c.text);
    EXPECT_EQ(r.method, c.method) << c.text;
    EXPECT_EQ(r.path, c.path) << c.text;
    EXPECT_EQ(r.body, c.body) << c.text;
  }
}

TEST(IsHttpRequestCompleteTest, HeadersThenContentLengthBytes) {
  const struct {
    std::string text;
    bool complete;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}", false},
      {"POST / HTTP/1.1\r\ncontent-LENGTH:  5 \r\n\r\n{\"a\"}", true},
      {"POST / HTTP/1.1\r\nContent-Length: x5\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHttpRequestComplete(c.text), c.complete) << c.text;
}

TEST(WriteHttpResponseTest, ExactHeadAndReasons) {
  EXPECT_EQ(WriteHttpResponse(MakeJsonResponse(200, "{}")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
  EXPECT_TRUE(WriteHttpResponse(MakeJsonResponse(404, "")).starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(
      WriteHttpResponse(MakeJsonResponse(422, "")).starts_with("HTTP/1.1 422 Unprocessable Entity\r\n"));
}

}  // namespace
}  // namespace tessicore::http
