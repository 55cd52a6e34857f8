/*
 * Turns socket callbacks into messages for a channel server. OnAccept makes a channel without a
 * station, has the server check the peer's address, and lets the receive thread run once the
 * server knows the channel. OnReceive then reads straight into the cutter's buffer, and the cutter
 * passes frames to Dispatch, which unpacks and logs each message before the server gets it. While
 * its station is null, a channel logs nothing but still delivers messages.
 */
#include "legacy/xmbs/tcp_channel.h"

#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {

std::string XMBS_TransportLogPath(const char* log_dir, const char* name) {
  if (log_dir == nullptr || *log_dir == 0) return name;
  return std::string(log_dir) + "//" + name;
}

XMBS_TCPChannel::XMBS_TCPChannel(XMBS_ChannelServer* server, XMBS_ChannelStation* station)
    : station_(station), server_(server), cutter_(kTcpBufferSize) {
  if (XMBS_ChannelStation* st = Station(); st != nullptr)
    if (XMBS_TraceLog* log = st->StationLog())
      log->Print(1, "[%s]: tcp channel new sucessful \n", st->StationName());
}

XMBS_TCPChannel::~XMBS_TCPChannel() {
  if (XMBS_ChannelStation* st = Station(); st != nullptr)
    if (XMBS_TraceLog* log = st->StationLog()) {
      log->Print(1, "[%s]: tcp channel delete sucessful \n", st->StationName());
    }
  Close();
}

void XMBS_TCPChannel::OnSend(int error) {
  // The station is loaded once into a local, because SetStation may replace it from another thread
  // between check and use.
  if (XMBS_ChannelStation* st = Station(); st != nullptr)
    if (XMBS_TraceLog* log = st->StationLog()) log->Print(1, "[%s] OnSend Handle \n", st->StationName());
}

void XMBS_TCPChannel::OnConnect(int error) {
  if (XMBS_ChannelStation* st = Station(); st != nullptr)
    if (XMBS_TraceLog* log = st->StationLog()) log->Print(1, "[%s] OnConnect Handle \n", st->StationName());
}

void XMBS_TCPChannel::OnClose(int error) {
  closed_ = 1;
  if (XMBS_ChannelStation* st = Station(); st != nullptr)
    if (XMBS_TraceLog* log = st->StationLog()) {
      log->Print(1, "[%s] OnClose Handle, Error Code = %d\n", st->StationName(), error);
    }
  // Comes last, with closed_ already set: the server may delete this channel during the call, so
  // no member may be touched after it.
  if (server_ != nullptr) server_->OnTCPClose(error, this);
}

void XMBS_TCPChannel::OnReceive(int error) {
  if (error != 0) return;
  const int n = Receive(cutter_.FreeSpace(), static_cast<int>(cutter_.FreeSize()), 0);
  if (n < 0) {
    if (XMBS_ChannelStation* st = Station(); st != nullptr)
      if (XMBS_TraceLog* log = st->StationLog()) {
        log->Print(1, "[%s][OnReceive] socket error, code = %d\n", st->StationName(),
                   platform::WSAGetLastError());
      }
  } else {
    cutter_.Commit(static_cast<uint32_t>(n));
  }
  // Runs after a failed read too, over what earlier reads left in the buffer. One read may yield
  // several frames, or none while a frame is incomplete.
  cutter_.Cut([this](const uint8_t* frame, uint32_t length) { return Dispatch(frame, length); });
}

bool XMBS_TCPChannel::Dispatch(const uint8_t* frame, uint32_t length) {
  XMBS_CTpdu msg;
  uint32_t consumed = 0;
  if (msg.Unpack(frame, length, &consumed) != kXmbsOk) {
    if (XMBS_ChannelStation* st = Station(); st != nullptr)
      if (XMBS_TraceLog* log = st->StationLog()) {
        log->Print(1, "[%s] ###### alarm unpacket fail, pdu proccess bug detect\n", st->StationName());
      }
    // False means the bytes did not unpack as a message; the failed decompression below returns
    // true, since there the frame itself was valid.
    return false;
  }
  if (msg.msgId == kMsgIdCompressed && msg.Decompress() != kXmbsOk) {
    // A compressed message that does not restore is dropped, never passed on half-made.
    if (XMBS_ChannelStation* st = Station(); st != nullptr)
      if (XMBS_TraceLog* log = st->StationLog())
        log->Print(1, "[%s] decompress fail, msg dropped\n", st->StationName());
    return true;
  }
  // Messages with this id are neither counted nor logged, yet still reach the server. The count
  // advances even when the station has no log, and len is the frame's size as received, before any
  // decompression.
  if (XMBS_ChannelStation* st = Station(); st != nullptr && msg.msgId != kRespXMBS_IBusAction_Hand) {
    const uint32_t count = st->CountReceived();
    if (XMBS_TraceLog* log = st->StationLog()) {
      log->Print(
          1, "[%s] recv %d msg, 0x%08X [0x%08X <- 0x%08X], len=%d, senderObj=%d, receiverObj=%d, status=%d\n",
          st->StationName(), static_cast<int>(count), msg.msgId, msg.receiver, msg.sender,
          static_cast<int>(length), static_cast<int>(msg.senderObj), static_cast<int>(msg.receiverObj),
          static_cast<int>(msg.status));
    }
  }
  if (server_ != nullptr) server_->OnBusMessage(msg, this);
  return true;
}

XMBS_TCPServer::XMBS_TCPServer(XMBS_ChannelServer* server, const char* log_dir)
    : server_(server),
      log_(std::make_unique<XMBS_TraceLog>(XMBS_TransportLogPath(log_dir, "XMBStcpserver.log").c_str(), 1,
                                           kTraceLogDefaultLimit)) {
  log_->Print(1, "[XMBS_TCPServer]: tcp server new sucessful \n");
}

XMBS_TCPServer::~XMBS_TCPServer() {
  log_->Print(1, "[XMBS_TCPServer]: tcp server delete sucessful \n");
  Close();
  // Released only after Close, because OnAccept writes through log_ without a null check.
  log_.reset();
}

void XMBS_TCPServer::OnAccept(int error) {
  if (server_ != nullptr) {
    // Owned here until OnChannelAccepted: both failure branches delete it without having shown it
    // to the server.
    auto* channel = new XMBS_TCPChannel(server_, nullptr);
    // The receive thread waits until the peer's address is checked.
    channel->SetStartThreadsSuspended(true);
    uint32_t address = 0;
    uint16_t port = 0;
    if (!Accept(channel, &address, &port)) {
      if (XMBS_TraceLog* log = server_->ServerLog()) {
        log->Print(1, "[XMBS_Server::OnAccept][ACCEPT ERROR][%d]\n", platform::WSAGetLastError());
      }
      delete channel;
    } else if (!server_->AcceptPeer(address)) {
      log_->Print(1, "[XMBS_TCPServer]: peer %u.%u.%u.%u:%u is no station of the table, closed\n",
                  address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF,
                  static_cast<unsigned>(port));
      delete channel;
    } else {
      channel->SetIoMode(1);
      server_->OnChannelAccepted(channel);
      last_accepted_ = channel;
      // The server learns of the channel before its thread resumes, so no message comes from a
      // channel it has not seen. If the listener has start_suspended_ set, the thread stays
      // suspended, but OnChannelStarted is still called.
      if (!start_suspended_ && channel->ReceiveThread() != nullptr) channel->ReceiveThread()->Resume();
      server_->OnChannelStarted(channel);
    }
  }
  log_->Print(1, "[XMBS_TCPServer]: tcp server OnAccept Handle sucessful \n");
}

}  // namespace legacy::xmbs
