// The reading of one connection's requests: its head straight into a Request on
// Boost.Beast's parser, then its body as the route table's admission planned it, from
// bytes given in pieces of any size. The event loops (loop.cpp) read the server's
// requests with it, and internal::ReadConnection the fuzz target's, so that both read
// alike. Beast's parser stays inside request_reader.cpp: the reader keeps it in room of
// its own, so reading a request allocates nothing more than the parser's own buffer.
//   internal::RequestReader reader(rq, options.max_header_bytes);
//   if (reader.Head(bytes) == 0) reader.Plan(cap, /*fixed_answer=*/false, /*expects_continue=*/false);
//   if (reader.WantsBody()) status = reader.Body(bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/http/server.h"

namespace base::http::internal {

// What a handler sees of a body whose declared length is over its cap.
inline constexpr std::uint64_t kDeclaredOverPrefix = 64 * 1024;
// What reading a head or a body came to when it is neither done (0) nor the status of the
// server's own answer.
inline constexpr int kNeedMore = -1;

// Splits the request target into raw path and raw query; false for a target that is
// neither origin-form, absolute-form nor "*".
[[nodiscard]] bool SplitTarget(std::string_view target, Request& rq);

// Whether the client's first Connection header names "close", as Beast's message reads it.
[[nodiscard]] bool AsksToClose(const Request& rq);

// Readies a request for the next one read on the same handler thread: every member as a
// new Request has it (the context let go), the strings and the header list keeping their
// room, unless that is unusually large.
void Renew(Request& rq);

// How much of a request's body is read, decided from its head before any of it is.
struct BodyPlan {
  bool declared_over = false;    // its Content-Length is over the cap
  std::uint64_t prefix_cap = 0;  // the most of it that is read
  bool too_large = false;        // over the cap before a byte is read
};

// One request's reading: its head into the Request, then its body as planned, from bytes
// given in pieces of any size. The event loop reads the server's requests with it, and
// ReadConnection the fuzz target's, so that both read alike.
class RequestReader {
 public:
  RequestReader(Request& rq, std::size_t max_header_bytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the head from the front of `in` (what it takes is removed): 0 once it is in,
  // kNeedMore, or the status of the server's own answer. The whole head (request line,
  // fields, blank line) is held to max_header_bytes.
  [[nodiscard]] int Head(std::string_view& in);
  // A byte of the head itself (past a skipped empty line) has come.
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] std::size_t head_bytes() const { return head_bytes_; }

  // Once the head is in: how much of the body is read. A fixed answer over the cap needs
  // no byte of the body. A handler gets the body's first bytes, so that it can tell what
  // kind of body was cut off: up to the cap for a body found too large while reading it,
  // at most kDeclaredOverPrefix of one declared too large, and none when the client waits
  // for a "100 Continue" such a body is not given. keep_prefix: the bytes up to the cap
  // stay in the body (no fixed answer).
  void Plan(std::uint64_t cap, bool fixed_answer, bool expects_continue);
  // The body is still to be read (after Plan).
  [[nodiscard]] bool WantsBody() const;
  // There is a body the head announced (read or not).
  [[nodiscard]] bool HasBody() const;
  [[nodiscard]] bool too_large() const { return too_large_; }

  // Reads body bytes from the front of `bytes` (what it takes is removed) into the
  // request's body: 0 once it is in or found over the cap, kNeedMore, or a status. What
  // the parser holds whole before it goes on (a chunk's size line, the last chunk and the
  // trailer section) is held to max_header_bytes: Beast's parser has no bound there. It is
  // shown at most that much at once, so the bound is the same however the bytes arrived.
  [[nodiscard]] int Body(std::string_view& bytes);

 private:
  // Beast's parser with the request as its store (request_reader.cpp), built in parser_:
  // its size is checked there against this room.
  class RequestParser;
  static constexpr std::size_t kParserBytes = 128;
  RequestParser& parser();
  const RequestParser& parser() const;

  Request& rq_;
  alignas(std::max_align_t) std::byte parser_[kParserBytes];
  const std::uint32_t limit_;
  const std::size_t max_held_;
  std::uint32_t used_ = 0;
  std::size_t head_bytes_ = 0;
  bool started_ = false;
  bool skipped_line_ = false;
  BodyPlan plan_{};
  bool keep_prefix_ = true;
  bool too_large_ = false;
  std::uint64_t ceiling_ = kNoLimit;
};

}  // namespace base::http::internal
