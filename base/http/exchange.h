// Internal to base/http's server: the handling of a request its event loop has read
// (loop.cpp) on a handler thread (handler_pool.h): the handler's run, the answer's bytes
// and what becomes of the connection after it (exchange.cpp).
//   // on a handler thread: job.Run(room) -> internal::Serve(handler, exchange, room, stopping)
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/http/handler_pool.h"
#include "base/http/server.h"

namespace base::http::internal {

// The most room a handler thread keeps in one string (a request's body, an answer) from
// one request to the next: a rare large one is let go rather than held for ever.
inline constexpr std::size_t kKeptRoom = 64 * 1024;

// Gives the pages of a large string's room back to the system before the string lets it
// go. A body is read into its event loop's heap and let go on a handler thread: the
// allocator takes such a block back only once that loop looks for room of the same size,
// so each loop would keep the room of its last large body resident.
void GiveBackPages(std::string& s);

// Empties s, keeping its room for the next request unless that is over kKeptRoom.
inline void ClearKeepingRoom(std::string& s) {
  if (s.capacity() > kKeptRoom) {
    GiveBackPages(s);
    // Swapped out, not assigned: assigning an empty string copies its nothing into s's
    // room and keeps the room, whose pages every next request would give back again.
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// What the event loop hands a handler thread with a request it read.
struct Exchange {
  int fd = -1;
  Request* request = nullptr;  // read whole, or only its head when answered without its body
  // The answer when the handler is not called (admission's refusal, or the fixed answer to
  // a body over its cap); null: the handler answers.
  const Response* fixed_answer = nullptr;
  bool client_keep_alive = false;  // HTTP/1.1 and no "Connection: close"
  // Some of its body was left unread (refused from its head, or over its cap): the
  // connection carries no further request, and is drained after the answer.
  bool body_unread = false;
};

// What becomes of a connection once its answer is out.
enum class AfterAnswer {
  kKeep,   // the next request follows
  kClose,  // closed at once (the client asked, the answer was dropped or cut)
  kDrain,  // half-closed: what the client still sends is read and dropped, then closed
};

// Runs one exchange on the calling thread: the handler (unless a fixed answer stands),
// the answer, and whether the connection stays. `stopping` is read as the answer goes
// out: a stopping server closes every connection after its answer. Writes block, up to
// the socket's send time-out for each. With `held`, the answer's bytes are put there
// whole instead, for an event loop to send without waiting: a streamed answer cannot be
// held so, and is dropped (the routes a loop answers itself never stream).
[[nodiscard]] AfterAnswer Serve(const Handler& handler, const Exchange& x, HandlerRoom& room,
                                const std::atomic<bool>& stopping, std::string* held = nullptr);

// The server's own answer to a request it could not read; the handler never sees it.
[[nodiscard]] std::string PlainAnswer(int status);

// The answer to a request refused for want of room (the bound of requests in progress,
// the buffer total, memory or a thread). Fixed, so that sending it needs no memory.
inline constexpr std::string_view kRefusedAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable";

// Sends what the socket takes now, without waiting; true when all of it went.
bool SendNow(int fd, std::string_view bytes);

}  // namespace base::http::internal
