/*
 * Runs the message functions on literal strings, without a socket. Tables of requests pin down the
 * parsed fields, the point at which a request counts as complete, and the framing verdict. The
 * framing test also passes each verdict on to FramingRefusal and the writer, so parser, refusal
 * and wire text are checked as one chain. Answers are compared byte for byte, except for two
 * checked by status line alone.
 */
#include "tessicore/http/http_message.h"

#include <gtest/gtest.h>

namespace tessicore::http {
namespace {

// The edges are text with no CR LF, which is all request line, a missing path, which stays empty,
// and a body shorter or longer than its announced length. With no Content-Length, everything after
// the blank line is body.
TEST(ParseHttpRequestTest, MethodPathAndBody) {
  const struct {
    std::string text, method, path, body;
  } cases[] = {
      {"GET /orvanta/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/orvanta/v1/health", ""},
      {"GET /orvanta/v1/capabilities", "GET", "/orvanta/v1/capabilities", ""},
      // The body is what Content-Length frames, never what a pipelined request sends after it.
      {"POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}\r\n\r\nrest", "POST", "/p", "{}"},
      {"POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}POST /p HTTP/1.1\r\n", "POST", "/p", "{}"},
      {"POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\n{}", "POST", "/p", "{}"},
      {"POST /p HTTP/1.1\r\ncontent-length: 0\r\n\r\n{}", "POST", "/p", ""},
      {"POST /p HTTP/1.1\r\n\r\n{} and the rest", "POST", "/p", "{} and the rest"},
      {"get   /x?y=1 HTTP/1.1\r\n\r\n", "get", "/x?y=1", ""},
      {"", "", "", ""},
      {"GET\r\n\r\n", "GET", "", ""},
  };
  // The request text is printed on a mismatch, since the rows have no names.
  for (const auto& c : cases) {
    HttpRequest r = ParseHttpRequest(c.text);
    EXPECT_EQ(r.method, c.method) << c.text;
    EXPECT_EQ(r.path, c.path) << c.text;
    EXPECT_EQ(r.body, c.body) << c.text;
  }
}

// The length counts only bytes after the blank line: "{}" is short of 5, while {"a"} is exactly 5.
// The unreadable "x5" is complete because it will be refused, and X-Content-Length because the
// whole name must match, which leaves no body to wait for.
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
      // A head that is refused is answered without waiting for its body.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHttpRequestComplete(c.text), c.complete) << c.text;
}

// Rows with both kinds of header show that a transfer coding wins, even after an unreadable
// length. An empty Transfer-Encoding value still counts, as the name alone decides, whereas an
// empty Content-Length is invalid.
TEST(ParseHttpRequestTest, FramingThatIsNotReadIsRefused) {
  const struct {
    std::string headers;
    HttpFraming framing;
  } cases[] = {
      {"Content-Length: 2\r\n", HttpFraming::kPlain},
      {"Content-Length: 002\r\nContent-Length: 2\r\n", HttpFraming::kPlain},
      {"X-Transfer-Encoding: chunked\r\n", HttpFraming::kPlain},
      {"Transfer-Encoding: chunked\r\n", HttpFraming::kTransferCoding},
      {"transfer-ENCODING: identity\r\n", HttpFraming::kTransferCoding},
      {"Transfer-Encoding: gzip, chunked\r\nContent-Length: 2\r\n", HttpFraming::kTransferCoding},
      {"Transfer-Encoding : chunked\r\n", HttpFraming::kTransferCoding},
      {"Transfer-Encoding:\r\n", HttpFraming::kTransferCoding},
      {"Content-Length: x5\r\nTransfer-Encoding: chunked\r\n", HttpFraming::kTransferCoding},
      {"Content-Length: x5\r\n", HttpFraming::kInvalidLength},
      {"Content-Length: -1\r\n", HttpFraming::kInvalidLength},
      {"Content-Length: +2\r\n", HttpFraming::kInvalidLength},
      {"Content-Length: 2, 2\r\n", HttpFraming::kInvalidLength},
      {"Content-Length:\r\n", HttpFraming::kInvalidLength},
      {"Content-Length: 2\r\nContent-Length: 3\r\n", HttpFraming::kInvalidLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // Each row ends its last header with CR LF, so the one added here makes the blank line and
    // "{}" becomes the body.
    const HttpRequest r = ParseHttpRequest("POST /p HTTP/1.1\r\n" + c.headers + "\r\n{}");
    EXPECT_EQ(r.framing, c.framing);
    // Uses the framing the parser returned, not the expected one from the table.
    const auto refusal = FramingRefusal(r.framing);
    EXPECT_EQ(refusal.has_value(), c.framing != HttpFraming::kPlain);
    if (c.framing == HttpFraming::kTransferCoding) {
      // The 58 is the byte count of the JSON body, so changing the message text changes this
      // number too.
      EXPECT_EQ(WriteHttpResponse(*refusal),
                "HTTP/1.1 501 Not Implemented\r\nContent-Type: application/json\r\nContent-Length: 58\r\n"
                "Connection: close\r\n\r\n{\"code\":501,\"message\":\"transfer_encoding_not_implemented\"}");
    }
    if (c.framing == HttpFraming::kInvalidLength) {
      // Here the body is 47 bytes long.
      EXPECT_EQ(WriteHttpResponse(*refusal),
                "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 47\r\n"
                "Connection: close\r\n\r\n{\"code\":400,\"message\":\"invalid_content_length\"}");
    }
  }
}

// The 200 answer is compared whole, which fixes the order of the header lines and the blank line
// before the body. For 404 and 422 only the status line matters, so their bodies are left empty.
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
