// The server's reading of one connection's requests, reachable without a socket: the
// same reader, parser and limits the event loop (loop.cpp) reads requests with
// (request_reader.cpp), for the fuzz target of request heads (request_head_fuzz.cpp). Not
// for other callers.
//   internal::ReadConnection(bytes, {.max_header_bytes = 256}, {}, [](Request& rq, auto, auto) {});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/http/server.h"

namespace base::http::internal {

// The options the server reads a request under (no admission: every request admitted).
struct ReadLimits {
  std::size_t max_header_bytes = 1 << 20;
  std::uint64_t max_body_bytes = kNoLimit;
  // As a too_large_answer does: a body over the cap keeps none of its bytes.
  bool fixed_too_large = false;
};

// Sees each request read whole, as the handler would, with where its bytes lie in the
// input: [begin, end).
using ReadHandler = std::function<void(Request& request, std::size_t begin, std::size_t end)>;

// Reads `bytes` as what one connection receives, in pieces of the sizes in `pieces` (taken
// in turn, 0 counting as 1; none: as much as a read takes), request after request, each
// into a Request of its own as the server reads them, until the bytes end or a request ends the
// connection (one over its cap, one asking to close). Returns the status of the server's
// own answer when a request it could not read ended the connection, 0 otherwise.
int ReadConnection(std::string_view bytes, const ReadLimits& limits, std::span<const std::size_t> pieces,
                   const ReadHandler& handler);

}  // namespace base::http::internal
