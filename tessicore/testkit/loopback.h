// Test support on 127.0.0.1: a free port, HTTP calls through libcurl, and raw TCP
// exchanges written in separate pieces, read until the server closes.
//   auto reply = HttpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/orvanta/v1/health");
//   std::string answer = RawExchange(port, {"POST /x HTTP/1.1\r\n...", "{body}"});
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testkit/free_port.h"

namespace tessicore::testkit {

using base::testkit::FreePort;

struct HttpReply {
  long status = 0;
  std::string headers;
  std::string body;
};

// One request with libcurl; the error is curl's text and how long the call took, for a
// test that reports what it saw. HEAD asks for the head alone.
base::Result<HttpReply> HttpCall(const std::string& method, const std::string& url, const std::string& body,
                                 std::chrono::milliseconds timeout);

// One request with libcurl (10 s time-out); nothing when the transfer fails.
std::optional<HttpReply> HttpRequest(const std::string& method, const std::string& url,
                                     const std::string& body = "");

// Connects, writes each piece as its own segment, optionally half-closes, then reads
// until the peer closes (at most `timeout`). Empty when the connection fails.
std::string RawExchange(uint16_t port, const std::vector<std::string>& pieces, bool half_close = false,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A peer that sends `text` one byte per `interval` and watches, between bytes, for the
// server to answer or close. `sent` counts the bytes out before that happened (all of
// them when it never did); `answer` is what the server sent before closing.
struct TrickleResult {
  size_t sent = 0;
  bool closed = false;
  std::string answer;
};
TrickleResult Trickle(uint16_t port, const std::string& text, std::chrono::milliseconds interval);

}  // namespace tessicore::testkit
