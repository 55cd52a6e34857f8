// The native core's framed-socket front end for the desktop shell: one frame in and
// one reply frame out per connection, connections served one after another on the
// accept thread against the listener's own copy of the skill registry.
//   NativeSocketListener listener(SkillCallService::CreateWithBuiltins());
//   auto started = listener.Start({"127.0.0.1", 0, 16});  // error text "bind/listen failed: 10048"
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "tessicore/net/accept_loop.h"
#include "tessicore/net/socket.h"
#include "tessicore/net/socket_error.h"
#include "tessicore/skills/skill_call_service.h"
#include "tessicore/socket/socket_commands.h"

namespace tessicore::socket {

class NativeSocketListener {
 public:
  explicit NativeSocketListener(SkillCallService service);
  ~NativeSocketListener();
  NativeSocketListener(const NativeSocketListener&) = delete;
  NativeSocketListener& operator=(const NativeSocketListener&) = delete;

  // Ok at once when running. Errors: "invalid listener host" and the socket error
  // texts of "socket", "bind/listen" and "getsockname"; `failure` (if given) then names
  // the host, the port and the system's reason ("address already in use").
  [[nodiscard]] base::Status Start(const net::ListenerEndpoint& endpoint,
                                   net::EndpointFailure* failure = nullptr);
  // Always the full sequence, running or not; waits for the connection in progress.
  // Must not be called from the accept thread.
  void Stop();

  uint16_t Port() const { return port_.load(); }
  bool IsRunning() const { return running_.load(); }

  SocketCommandResult DispatchSocketCommand(int32_t code, std::string_view payload) const;

 private:
  void HandleConnection(const net::Socket& connection) const;

  SkillCallService service_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  net::AcceptLoop accept_loop_;
};

// Reads one frame's 8 header bytes and its body; false when the peer closes, a
// receive fails, the deadline passes, or the length is 0 or above 0x2000000 (the body
// is then not read). The magic is not checked here.
[[nodiscard]] bool ReadFrame(const net::Socket& connection, std::string* frame, net::Deadline deadline);

}  // namespace tessicore::socket
