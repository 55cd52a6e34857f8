#include "tessicore/net/accept_loop.h"

#include <utility>

namespace tessicore::net {

void AcceptLoop::Start(Socket listening, Serve serve) {
  listening_socket_ = std::move(listening);
  stop_requested_.store(false);
  thread_ = std::thread([this, serve = std::move(serve)] { Run(serve); });
}

void AcceptLoop::Stop() {
  stop_requested_.store(true);
  // Shut down before joining and close only after: a blocked accept returns, and the
  // descriptor cannot be reused under the accept thread's feet.
  listening_socket_.Shutdown();
  if (thread_.joinable()) thread_.join();
  listening_socket_.Close();
}

void AcceptLoop::Run(const Serve& serve) {
  while (!stop_requested_.load()) {
    Socket connection = Accept(listening_socket_);
    if (!connection.valid()) {
      if (stop_requested_.load()) break;
      continue;
    }
    // Requests and answers are small and go one after the other: no Nagle delay.
    (void)SetNoDelay(connection);
    serve(connection);
    connection.Close();
  }
}

}  // namespace tessicore::net
