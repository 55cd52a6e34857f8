// One listening socket's connections served one after another on its own thread: the
// accept loop and the shut-down-join-close stop both native listeners share. Every
// accepted connection has TCP_NODELAY set before it is served.
//   AcceptLoop loop;
//   loop.Start(std::move(listening), [](const Socket& c) { ... });  // c is closed after
//   loop.Stop();  // wakes the blocked accept, waits for the connection in progress
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "tessicore/net/socket.h"

namespace tessicore::net {

class AcceptLoop {
 public:
  using Serve = std::function<void(const Socket& connection)>;

  AcceptLoop() = default;
  ~AcceptLoop() { Stop(); }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Takes a bound, listening socket and starts the thread. Not while running.
  void Start(Socket listening, Serve serve);
  // Safe when never started or already stopped. Must not be called from the thread.
  void Stop();

 private:
  void Run(const Serve& serve);

  std::atomic<bool> stop_requested_{false};
  Socket listening_socket_;  // touched only by Start and Stop, never while the loop reads it
  std::thread thread_;
};

}  // namespace tessicore::net
