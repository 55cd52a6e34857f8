// An optional capability of a stream's writer: answering a request line itself, on the
// thread that sends it. A transport whose every answer is the reply to one request line
// (a request-response tunnel) offers it, so a call costs no hand-off between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"

namespace veskcore::codexappserver {

class LineAnswerer {
 public:
  virtual ~LineAnswerer() = default;
  // Sends one request line (without its line feed) and returns every line that answers it,
  // each ending in a line feed; none of them reaches the stream's reader. Fails with the
  // context's error once ctx ends, and with the transport's error when the line cannot be
  // sent; a request the peer refused is answered, not failed.
  [[nodiscard]] virtual base::Result<std::string> Answer(const base::Context& ctx, std::string_view line) = 0;
};

// A line answerer that also takes the request and gives its answers as messages, so that
// neither side reads again a line the other has just written. The request is the value
// its line reads back as; each answer the value its line would read back as, members in
// the line's order: the client writes one back as that line (base::json::WriteAsIs)
// where it needs the message's own bytes.
class MessageAnswerer : public LineAnswerer {
 public:
  // As Answer, with the request and the answering messages (in their order) as values.
  [[nodiscard]] virtual base::Result<std::vector<base::json::Value>> AnswerMessage(
      const base::Context& ctx, base::json::Value request) = 0;
};

}  // namespace veskcore::codexappserver
