// XMBS_Socket: a Winsock-style socket with its own receive thread that turns readiness
// into notifications (OnReceive, OnClose, ...), and the thread record every transport
// thread uses. Subclasses are the TCP server, the TCP channel and the UDP channel.
//   class Echo : public XMBS_Socket { void OnReceive(int) override { ... Receive(...); } };
//   Echo s;  s.Create(0, kSockStream, nullptr);  s.Connect("127.0.0.1", port);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "legacy/platform/thread.h"
#include "legacy/platform/winsock.h"

namespace legacy::xmbs {

// A transport thread and its running flag; the thread loops while the flag is set.
class XMBS_ThreadRecord {
 public:
  // start_suspended: the thread is created but not resumed (the station server's
  // transport is built that way until something starts it).
  XMBS_ThreadRecord(platform::Thread::StartFunction fn, bool start_suspended);
  ~XMBS_ThreadRecord();

  bool Running() const { return running_.load() != 0; }
  bool Resume() { return thread_->Resume(); }
  // Clears the flag; unless called on the thread itself, polls its exit every 10 ms
  // at most 200 times, then gives up on it.
  void Stop();
  uint32_t ThreadId() const { return thread_->Id(); }

 private:
  std::atomic<int32_t> running_{1};
  std::unique_ptr<platform::Thread> thread_;
};

class XMBS_Socket {
 public:
  XMBS_Socket() = default;
  XMBS_Socket(const XMBS_Socket&) = delete;
  XMBS_Socket& operator=(const XMBS_Socket&) = delete;
  // As Close. Subclasses close in their own destructors while their handlers exist.
  virtual ~XMBS_Socket();

  virtual bool Accept(XMBS_Socket* target, uint32_t* address, uint16_t* port);
  // Stops the receive thread, shuts both directions down and closes the handle.
  virtual void Close();
  virtual int Receive(void* buffer, int size, int flags);
  virtual int Send(const void* data, int length, int flags);
  virtual void OnReceive(int error) {}
  virtual void OnSend(int error) {}
  virtual void OnAccept(int error) {}
  virtual void OnConnect(int error) {}
  virtual void OnClose(int error) {}

  // IPv4 socket of type kSockStream or kSockDgram with address reuse, bound to the
  // dotted address (any when null) and port. A datagram socket gets its receive thread.
  bool Create(uint32_t port, int type, const char* address);
  // Dotted address or host name; blocking; starts the receive thread.
  bool Connect(const char* address, uint32_t port);
  // Listens and starts a thread that calls OnAccept whenever a connection waits.
  bool Listen(int backlog);
  // Null address means the broadcast address.
  int SendTo(const void* data, int length, uint32_t port, const char* address, int flags);
  // FIONBIO: 1 non-blocking, 0 blocking.
  bool SetIoMode(uint32_t value);
  void CloseHandleOnly();

  platform::Socket Handle() const { return handle_.load(); }
  uint16_t LocalPort() const { return platform::LocalPort(handle_.load()); }
  // Threads made from now on are created suspended (see XMBS_ThreadRecord).
  void SetStartThreadsSuspended(bool on) { start_suspended_ = on; }
  XMBS_ThreadRecord* ReceiveThread() { return receive_thread_.get(); }

 protected:
  void StartReceiveThread(bool datagram);
  void StopReceiveThread();

  std::atomic<platform::Socket> handle_{platform::kInvalidSocket};
  bool start_suspended_ = false;

 private:
  uint32_t StreamLoop(XMBS_ThreadRecord* self);
  uint32_t DatagramLoop(XMBS_ThreadRecord* self);
  uint32_t AcceptLoop(XMBS_ThreadRecord* self);

  std::unique_ptr<XMBS_ThreadRecord> receive_thread_;
  std::atomic<XMBS_ThreadRecord*> current_record_{nullptr};
};

// Winsock start: version 2.2 exactly, else released again and false.
bool XMBS_SocketStartup();

}  // namespace legacy::xmbs
