/*
 * Runs at most one background thread per socket, which waits for the handle to become readable and
 * calls the virtual handlers on that thread. Create opens and binds the handle, and starts the
 * loop itself for datagrams; for streams, Connect, Listen or another socket's Accept starts it.
 * The loops consume nothing, so a handler has to read the data or take the waiting connection, or
 * it is called again at once. handle_ and current_record_ are atomic because the owner and the
 * thread both use them.
 */
#include "legacy/xmbs/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

namespace legacy::xmbs {

using namespace legacy::platform;

namespace {

// Messages and their answers are small writes: none waits for the peer's delayed
// acknowledgement of the one before it. A socket that is no TCP stream refuses the
// option, which changes nothing.
void SetNoDelay(Socket s) {
  const int on = 1;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// The thread is created suspended so that thread_ is assigned before fn can run; running_ is
// declared ahead of thread_ and is already 1 by then.
XMBS_ThreadRecord::XMBS_ThreadRecord(Thread::StartFunction fn, bool start_suspended)
    : thread_(Thread::CreateSuspended(std::move(fn))) {
  if (!start_suspended) thread_->Resume();
}

XMBS_ThreadRecord::~XMBS_ThreadRecord() {
  Stop();
  // A thread that never ran, or ran out, is joined here; one that did not stop in time
  // was given up on by Stop.
}

void XMBS_ThreadRecord::Stop() {
  running_ = 0;
  // A thread waiting here for its own exit would only hold itself up for the whole bound, and one
  // never started has no exit to wait for.
  if (thread_->IsCurrentThread() || !thread_->Started()) return;
  // 200 polls of 10 ms make about 2 s, or ten of the loops' 200 ms waits, so an idle loop has time
  // to see the cleared flag.
  for (int i = 0; i < 200 && thread_->ExitCode() == kStillActive; ++i) Sleep(10);
  if (thread_->ExitCode() == kStillActive) thread_->Terminate(0);
}

bool XMBS_SocketStartup() {
  WsaData data;
  if (WSAStartup(0x0202, &data) != 0) return false;
  if (data.version != 0x0202) {
    // A successful WSAStartup has to be balanced even when its version is turned down.
    WSACleanup();
    return false;
  }
  return true;
}

XMBS_Socket::~XMBS_Socket() { XMBS_Socket::Close(); }

void XMBS_Socket::StartReceiveThread(bool datagram) {
  // All loops share one record slot, so the old thread is stopped before current_record_ changes.
  StopReceiveThread();
  // The record pointer is handed over through a slot set before the thread can run.
  auto record = std::make_unique<XMBS_ThreadRecord>(
      [this, datagram]() -> uint32_t {
        XMBS_ThreadRecord* self = current_record_.load();
        return datagram ? DatagramLoop(self) : StreamLoop(self);
      },
      true);
  current_record_ = record.get();
  receive_thread_ = std::move(record);
  if (!start_suspended_) receive_thread_->Resume();
}

void XMBS_Socket::StopReceiveThread() {
  if (receive_thread_ == nullptr) return;
  receive_thread_->Stop();
  receive_thread_.reset();
}

uint32_t XMBS_Socket::StreamLoop(XMBS_ThreadRecord* self) {
  while (self->Running()) {
    const int ready = WaitReadable(handle_.load(), 200);
    if (ready == 0) continue;
    int n = 0;
    if (ready > 0) {
      char c;
      // Peeking at one byte tells data (1) from an orderly close by the peer (0) and leaves that
      // byte for the handler's own Receive.
      n = Recv(handle_.load(), &c, 1, kMsgPeek);
    } else {
      n = kSocketError;
    }
    if (n < 0) {
      const int err = WSAGetLastError();
      if (err == kWsaEmsgsize) {
        OnReceive(0);
        continue;
      }
      // The handle is no longer a socket, so the loop ends without reporting a close.
      if (err == kWsaEnotsock) return 0;
      OnClose(err);
      return 0;  // OnClose may have deleted this socket: touch nothing after it
    }
    if (n == 0) {
      OnClose(0);
      return 0;
    }
    OnReceive(0);
  }
  return 0;
}

uint32_t XMBS_Socket::DatagramLoop(XMBS_ThreadRecord* self) {
  while (self->Running()) {
    const int ready = WaitReadable(handle_.load(), 200);
    if (ready == 0) continue;
    // A failed wait keeps this value and is treated like a failed peek: errors other than
    // kWsaEnotsock still lead to OnReceive.
    int n = kSocketError;
    if (ready > 0) {
      char c;
      n = Recv(handle_.load(), &c, 1, kMsgPeek);
    }
    // A peek of 0 is an empty datagram, not a close: datagram sockets have no end, and
    // OnReceive reads (and so drops) it like any other.
    if (n < 0 && WSAGetLastError() == kWsaEnotsock) return 0;
    OnReceive(0);
  }
  return 0;
}

uint32_t XMBS_Socket::AcceptLoop(XMBS_ThreadRecord* self) {
  while (self->Running()) {
    const int ready = WaitReadable(handle_.load(), 200);
    if (ready == 0) continue;
    if (ready < 0) return 0;
    OnAccept(0);
  }
  return 0;
}

bool XMBS_Socket::Accept(XMBS_Socket* target, uint32_t* address, uint16_t* port) {
  if (target == nullptr) return false;
  Socket s = AcceptFrom(handle_.load(), address, port);
  target->handle_ = s;
  if (s == kInvalidSocket) return false;
  SetNoDelay(s);
  target->StartReceiveThread(false);
  OnSend(WSAGetLastError());
  return true;
}

void XMBS_Socket::Close() {
  StopReceiveThread();
  // The exchange hands the handle to one caller only, so a repeated Close, such as the
  // destructor's, finds kInvalidSocket and returns.
  Socket s = handle_.exchange(kInvalidSocket);
  if (s == kInvalidSocket) return;
  ShutdownBoth(s);
  CloseSocket(s);
}

int XMBS_Socket::Receive(void* buffer, int size, int flags) {
  // A negative size would convert to a huge size_t, so it counts as 0.
  return Recv(handle_.load(), buffer, size < 0 ? 0 : static_cast<size_t>(size), flags);
}

int XMBS_Socket::Send(const void* data, int length, int flags) {
  return platform::Send(handle_.load(), data, length < 0 ? 0 : static_cast<size_t>(length), flags);
}

bool XMBS_Socket::Create(uint32_t port, int type, const char* address) {
  Socket s = OpenSocket(type);
  if (s == kInvalidSocket) return false;
  handle_ = s;
  uint32_t addr = 0;  // any
  if ((address != nullptr && !ParseDottedIpv4(address, &addr)) || SetReuseAddress(s) != 0) {
    Close();
    WSASetLastError(kWsaEinval);
    return false;
  }
  if (BindIpv4(s, addr, static_cast<uint16_t>(port)) != 0) {
    // Saved first, because the calls made by Close can overwrite the error that the caller will
    // ask for.
    const int err = WSAGetLastError();
    Close();
    WSASetLastError(err);
    return false;
  }
  if (type == kSockDgram) {
    StartReceiveThread(true);
    OnSend(WSAGetLastError());
  }
  return true;
}

bool XMBS_Socket::Connect(const char* address, uint32_t port) {
  uint32_t addr = 0;
  if (address == nullptr || !ResolveIpv4(address, &addr)) {
    WSASetLastError(kWsaEinval);
    return false;
  }
  // On a socket set to non-blocking earlier, the connect could return before the connection is
  // made.
  SetNonBlocking(handle_.load(), false);
  if (ConnectIpv4(handle_.load(), addr, static_cast<uint16_t>(port)) != 0) return false;
  SetNoDelay(handle_.load());
  StartReceiveThread(false);
  OnSend(WSAGetLastError());
  return true;
}

bool XMBS_Socket::Listen(int backlog) {
  if (ListenOn(handle_.load(), backlog) != 0) return false;
  // Runs after listening has succeeded, so a failed Listen leaves a running thread in place. The
  // accept thread takes over the same slot, which is how Close stops it too.
  StopReceiveThread();
  auto record = std::make_unique<XMBS_ThreadRecord>(
      [this]() -> uint32_t { return AcceptLoop(current_record_.load()); }, true);
  current_record_ = record.get();
  receive_thread_ = std::move(record);
  if (!start_suspended_) receive_thread_->Resume();
  return true;
}

int XMBS_Socket::SendTo(const void* data, int length, uint32_t port, const char* address, int flags) {
  uint32_t addr = 0xFFFFFFFF;  // broadcast
  if (address != nullptr && !ResolveIpv4(address, &addr)) {
    WSASetLastError(kWsaEinval);
    return kSocketError;
  }
  // The system refuses to send to the broadcast address until the socket has asked for permission.
  if (address == nullptr) SetBroadcast(handle_.load());
  return SendToIpv4(handle_.load(), data, length < 0 ? 0 : static_cast<size_t>(length), flags, addr,
                    static_cast<uint16_t>(port));
}

bool XMBS_Socket::SetIoMode(uint32_t value) { return SetNonBlocking(handle_.load(), value != 0) == 0; }

void XMBS_Socket::CloseHandleOnly() {
  // Neither stops the thread nor shuts the connection down; a later Close still stops the thread
  // and then finds no handle left.
  Socket s = handle_.exchange(kInvalidSocket);
  if (s != kInvalidSocket) CloseSocket(s);
}

}  // namespace legacy::xmbs
