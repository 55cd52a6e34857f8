// The station's peers: the hand protocol over TCP, the client lists kept from it, and
// routing to local clients and to peer stations.
#include <cstdio>
#include <functional>
#include <vector>

#include "legacy/platform/thread.h"
#include "legacy/xmbs/bus_ids.h"
#include "legacy/xmbs/call_log.h"
#include "legacy/xmbs/key_value.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/server.h"

namespace legacy::xmbs {
namespace {

// How long a peer has to answer a hand before OnHandTimer closes the link; OnRespHand stops the
// timer.
constexpr uint32_t kHandTimeoutMs = 3000;
constexpr int kHandWaitPolls = 100;  // 50 ms each: 5 s

// The cast keeps the low 32 bits of the pointer, so on a 64-bit build the text only helps to match
// log lines and cannot be turned back into an address.
std::string ChannelText(const XMBS_TCPChannel* channel) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "pdu, %08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(channel)));
  return buf;
}

unsigned Hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// One station with an unanswered hand is enough, whichever link the caller is working on. The
// answer is a snapshot and may be out of date as soon as it is returned.
bool XMBS_Server::IsHandPending() {
  for (XMBS_RemoteStation* st : Stations()) {
    if (st->connect_status.load() == kStationHandPending) return true;
  }
  return false;
}

// Polls until no hand is pending; on false the callers drop the message they were handling. Call
// it before taking client_lock_: OnRespHand needs that lock to finish a hand, so waiting with it
// held would block the very event being waited for.
bool XMBS_Server::WaitHandNotPending(const char* who) {
  for (int i = 0; i < kHandWaitPolls; ++i) {
    if (!IsHandPending()) return true;
    platform::Sleep(50);
  }
  // A last look after the final sleep, so a hand that ended during it does not count as a timeout.
  if (!IsHandPending()) return true;
  server_log_->Print(1, "[XMBS_Server::%s] a hand is still pending after 5000 ms, dropped\n", who);
  return false;
}

// Takes the matching records out of the table and lists their pointers in close. The records are
// not deleted here, because callers still read the names through CloseRecords. Whoever ends up
// with the list is then the only one who can reach them.
uint32_t XMBS_Server::RemoveClientsIf(const std::function<bool(const XMBS_RemoteClient&)>& match,
                                      XMBS_CTpdu* close) {
  std::vector<uint64_t> removed;
  {
    std::lock_guard bulk(remote_clients_bulk_lock_);
    std::vector<uint32_t> keys;
    for (auto pos = remote_clients_.GetStartPosition(); pos != nullptr;) {
      uint32_t key = 0;
      void* v = nullptr;
      remote_clients_.GetNextAssoc(pos, &key, &v);
      auto* rc = static_cast<XMBS_RemoteClient*>(v);
      if (rc != nullptr && match(*rc)) {
        keys.push_back(key);
        removed.push_back(reinterpret_cast<uintptr_t>(rc));
      }
    }
    // Keys are collected first and removed after the walk, so the position is not used on a table
    // that is changing under it.
    for (uint32_t key : keys) remote_clients_.RemoveKey(key);
  }
  close->SetUInt(kKeyCloseCount, static_cast<uint32_t>(removed.size()));
  if (!removed.empty())
    close->SetArray(kKeyCloseRecords, kTypeArray64, removed.data(), static_cast<uint32_t>(removed.size()));
  return static_cast<uint32_t>(removed.size());
}

// Matches by the station object that the record was added under, which is what a closing link
// knows.
uint32_t XMBS_Server::RemoveByStation(XMBS_RemoteStation* station, XMBS_CTpdu* close) {
  return RemoveClientsIf([station](const XMBS_RemoteClient& rc) { return rc.station == station; }, close);
}

// Matches by the upper half of the client's address, so it needs no station object. The result can
// differ from RemoveByStation, since a record's number comes from its address and its station from
// the channel that announced it.
uint32_t XMBS_Server::RemoveByStationNumber(uint32_t number, XMBS_CTpdu* close) {
  return RemoveClientsIf([number](const XMBS_RemoteClient& rc) { return rc.station_number == number; },
                         close);
}

namespace {

// The records a close command lists, in order.
std::vector<XMBS_RemoteClient*> CloseRecords(const XMBS_CTpdu& close) {
  // The pointers are borrowed: the message holds them as plain numbers and does not keep the
  // records alive. A missing key or another type gives an empty list, which is the normal result
  // when nothing was removed.
  std::vector<XMBS_RemoteClient*> out;
  const XMBS_CTkeyValuePair* p = close.pairs.Find(kKeyCloseRecords);
  if (p == nullptr || p->type != kTypeArray64 || p->value.quads == nullptr) return out;
  for (uint32_t i = 0; i < p->count; ++i)
    out.push_back(reinterpret_cast<XMBS_RemoteClient*>(static_cast<uintptr_t>(p->value.quads[i])));
  return out;
}

}  // namespace

// Tells the active local clients about one remote client. The client half of the receiver is 0,
// which DeliverToClients takes as all of them: on station 5 the receiver is 0x00050000.
void XMBS_Server::NotifyLocal(uint32_t msg_id, const XMBS_CTstring& client_name) {
  XMBS_CTpdu msg;
  msg.msgId = msg_id;
  msg.sender = 0;
  msg.receiver = station_number_.load() << 16;
  msg.SetString(kKeyClientName, client_name.c_str());
  (void)DeliverToClients(msg, 0);
}

// Fills both the hand and its response, so each side learns the same facts about the other: name,
// number, address and local clients.
void XMBS_Server::PutHandKeys(XMBS_CTpdu* msg) {
  msg->SetString(kKeyHandStationName, station_name_.c_str());
  msg->SetUInt(kKeyHandStationNumber, station_number_.load());
  msg->SetUInt(kKeyHandTcpPort, tcp_port_);
  msg->SetString(kKeyHandIp, local_ip_.c_str());
  // The count and both arrays come from this one list, so they agree even if clients come or go
  // meanwhile.
  const std::vector<XMBS_LocalClient*> clients = LocalClients();
  msg->SetUInt(kKeyHandClientCount, static_cast<uint32_t>(clients.size()));
  if (!clients.empty()) {
    std::vector<XMBS_CTstring> names;
    std::vector<uint32_t> addresses;
    for (XMBS_LocalClient* c : clients) {
      names.push_back(c->name);
      // Shift binds tighter than or: station 5 and client 3 give 5 << 16 | 3 = 0x00050003. Names
      // and addresses match by index.
      addresses.push_back(station_number_.load() << 16 | c->client_number);
    }
    msg->SetStringArray(kKeyHandClientNames, names.data(), static_cast<uint32_t>(names.size()));
    msg->SetUIntArray(kKeyHandClientAddresses, addresses.data(), static_cast<uint32_t>(addresses.size()));
  }
}

// Sends on the channel itself, past the station's queue. Hands need this, because SendToStation
// refuses a station that has not finished its handshake. A message that does not fit the buffer or
// is only partly sent gives false.
bool XMBS_Server::SendDirect(XMBS_TCPChannel* channel, const XMBS_CTpdu& msg) {
  auto buffer = std::make_unique<uint8_t[]>(kTcpBufferSize);
  uint32_t len = 0;
  if (msg.Pack(buffer.get(), kTcpBufferSize, &len) != kXmbsOk) return false;
  return channel->Send(buffer.get(), static_cast<int>(len), 0) == static_cast<int>(len);
}

// Opens the handshake from this side. hand_lock_ is also held while OnHand sends its response, so
// the two kinds of hand message are built and sent one at a time.
void XMBS_Server::Hand(XMBS_TCPChannel* channel) {
  std::lock_guard hand(hand_lock_);
  auto* st = static_cast<XMBS_RemoteStation*>(channel->Station());
  server_log_->Print(1, "[XMBS_Server::Hand] RemoteStation = %s, ClientCount= %d\n",
                     st != nullptr ? st->StationName() : "", static_cast<int>(clients_.GetCount()));
  // Armed before the send: an answer could otherwise arrive before hand_timer is stored, and
  // OnRespHand would have no timer to stop.
  if (st != nullptr) st->hand_timer = ArmTimer(kHandTimeoutMs, kHandTimerType, st->Number());
  XMBS_CTpdu msg;
  msg.msgId = kCmdXMBS_IBusAction_Hand;
  msg.sender = station_number_.load() << 16;
  PutHandKeys(&msg);
  (void)SendDirect(channel, msg);
}

// Stores one record for each client in the hand. Callers hold client_lock_. The station number is
// taken from the address, so 0x00050003 belongs to station 5 whatever station object is passed.
void XMBS_Server::AddRemoteClients(const XMBS_PeerHand& hand, XMBS_RemoteStation* station) {
  for (const XMBS_PeerClient& c : hand.clients) {
    auto* rc = new XMBS_RemoteClient;
    rc->station_number = c.address >> 16;
    rc->name = c.name;
    rc->address = c.address;
    rc->station = station;
    void*& slot = remote_clients_[c.address];
    auto* old = static_cast<XMBS_RemoteClient*>(slot);
    // The slot gets the new record before the old one is deleted, so the table does not point at
    // freed memory in between.
    slot = rc;
    delete old;  // a record stored under an address already held replaces the older one
  }
}

// Handles a hand opened by the peer. It looks up the station by number and does not create one,
// detaches an older channel if there is one, binds the new channel, answers, and then records and
// announces the peer's clients.
void XMBS_Server::OnHand(XMBS_CTpdu& msg, XMBS_TCPChannel* channel) {
  const XMBS_PeerHand hand = ReadPeerHand(msg);
  if (hand.station_number == 0) return;
  XMBS_RemoteStation* st = FindStation(hand.station_number);
  if (st == nullptr) {
    char text[128];
    std::snprintf(text, sizeof text, "握手失败，找不到远程站点%d", static_cast<int>(hand.station_number));
    Alarm(2, text);
    return;
  }
  server_log_->Print(
      1,
      "[XMBS_Server::OnHand] SUCCESS, RemoteStation = %s, Channel = %08X, RemoteClientCount = %d, "
      "ClientCount = %d\n",
      st->StationName(), Hex(st->channel.load()), static_cast<int>(hand.clients.size()),
      static_cast<int>(clients_.GetCount()));
  server_log_->Print(1, "HERE！777777777777777777777777777\n");
  st->StartThread();
  bool replaced = false;
  // A repeated hand on the channel the station already uses is not a replacement.
  if (XMBS_TCPChannel* old = st->channel.load(); old != nullptr && old != channel) {
    if (old->Closed()) {
      // A channel that has already closed is being cleaned up elsewhere, so this only waits up to
      // 30 times 100 ms, or 3 s, for the station to let go of it.
      for (int i = 0; i < 30 && st->channel.load() != nullptr; ++i) platform::Sleep(100);
    } else if (st->channel.compare_exchange_strong(old, nullptr)) {
      // Taken from the station, so its thread will not delete it too.
      old->SetStation(nullptr);
      st->connect_status = kStationNotConnected;
      old->Close();  // its receive thread stops; the peer sees the link end
      std::lock_guard lock(accepted_lock_);
      accepted_.erase(old);
      dead_.insert(old);  // deleted off this thread, which is no thread of it
      replaced = true;
    }
  }
  // Waits before client_lock_ is taken. If another hand stays pending, this one is dropped without
  // an answer.
  if (!WaitHandNotPending("OnHand")) return;
  std::lock_guard lock(client_lock_);
  {
    std::lock_guard accepted(accepted_lock_);
    // The channel now belongs to a station, so it leaves the set of channels that have none.
    accepted_.erase(channel);
  }
  channel->SetStation(st);
  // The channel is stored before the status becomes kStationHandshaken. SendToStation checks the
  // status first and then loads the channel, so the reverse order could show it a ready station
  // with no channel.
  st->channel = channel;
  st->SetAddress(hand.ip.c_str(), hand.port);
  st->connect_status = kStationHandshaken;
  {
    // client_lock_ is already held here. Code that needs both locks must take them in this order.
    std::lock_guard hand_guard(hand_lock_);
    XMBS_CTpdu resp;
    resp.msgId = kRespXMBS_IBusAction_Hand;
    resp.sender = station_number_.load() << 16;
    resp.receiver = msg.sender;
    PutHandKeys(&resp);
    (void)SendDirect(channel, resp);
  }
  AddRemoteClients(hand, st);
  // After a replaced link, local clients hear Deleted and then Inserted for each name, instead of
  // a second insertion with no removal before it.
  if (replaced) {
    for (const XMBS_PeerClient& c : hand.clients) NotifyLocal(kEvtXMBS_RemoteClientDeleted, c.name);
  }
  for (const XMBS_PeerClient& c : hand.clients) NotifyLocal(kEvtXMBS_RemoteClientInserted, c.name);
}

// Finishes a hand this side opened. The number in the message must name a known station, but the
// state that changes is that of the station the channel is bound to.
void XMBS_Server::OnRespHand(XMBS_CTpdu& msg, XMBS_TCPChannel* channel) {
  const std::string args = ChannelText(channel);
  XMBS_CallLog trace(server_log_.get(), "XMBS_Server::OnRespHand", args.c_str(), 5);
  const XMBS_PeerHand hand = ReadPeerHand(msg);
  if (hand.station_number == 0) return;
  XMBS_RemoteStation* st = FindStation(hand.station_number);
  if (st == nullptr) {
    char text[128];
    std::snprintf(text, sizeof text, "握手失败，找不到远程站点%d", static_cast<int>(hand.station_number));
    Alarm(2, text);
    return;
  }
  NotifyConnectStatus(hand.station_number, 2);
  server_log_->Print(1, "[XMBS_Server::OnRespHand] SUCCESS, RemoteStation = %s, RemoteClientCount = %d\n",
                     st->StationName(), static_cast<int>(hand.clients.size()));
  std::lock_guard lock(client_lock_);
  // If the channel has no station, or its station has lost its channel in the meantime, the answer
  // is too late and no clients are added.
  auto* own = channel != nullptr ? static_cast<XMBS_RemoteStation*>(channel->Station()) : nullptr;
  if (channel != nullptr && own != nullptr && own->channel.load() != nullptr) {
    AddRemoteClients(hand, own);
    for (const XMBS_PeerClient& c : hand.clients) NotifyLocal(kEvtXMBS_RemoteClientInserted, c.name);
    // The status changes before the timer is stopped: if the timer fires in between, OnHandTimer
    // finds kStationHandshaken and leaves the link open. exchange(0) hands out the timer id once,
    // so it is not stopped twice.
    own->connect_status = kStationHandshaken;
    KillTimer(own->hand_timer.exchange(0));
  } else {
    server_log_->Print(1, "[XMBS_Server::OnRespHand] channel == NULL, return\n");
  }
}

// Ends a link whose hand was not answered in time. The timer carries a station number rather than
// a pointer, so a station removed since then is simply not found.
void XMBS_Server::OnHandTimer(uint32_t station_number) {
  server_log_->Print(1, "[XMBS_Server::OnTimer] hand timer, station no = %d\n",
                     static_cast<int>(station_number));
  XMBS_RemoteStation* st = FindStation(station_number);
  if (st == nullptr) return;
  XMBS_TCPChannel* ch = st->channel.load();
  server_log_->Print(1,
                     "[XMBS_Server::OnTimer] remote station name = %s, channel = %08X, connect status = %d\n",
                     st->StationName(), Hex(ch), static_cast<int>(st->connect_status.load()));
  const int32_t status = st->connect_status.load();
  if (ch != nullptr && status != kStationNotConnected && status != kStationHandshaken) {
    // This ends the pending state, so others waiting in WaitHandNotPending can go on. It must not
    // be kStationNotConnected, because CloseLink would then take the clients as already removed
    // and skip that step.
    st->connect_status = kStationConnecting;
    // Without the hand-pending wait: every hand timer runs on this one thread, so waiting
    // here for another link's unanswered hand would hold that link's timer behind this
    // one. The hand this ends is this station's own, and its status already says so.
    CloseLink(ch, false);
  }
}

// Does not connect by itself: it stores the peer's address, raises the request flag and leaves the
// rest to the station's thread. Unlike ConnectStation, it ignores a number it does not know.
void XMBS_Server::OnTCPConnect(XMBS_CTpdu& msg) {
  XMBS_CallLog trace(server_log_.get(), "XMBS_Server::OnTCPConnect", "pdu", 5);
  const uint32_t number = msg.senderObj;
  if (number == 0) return;
  XMBS_CTstring ip;
  uint32_t port = 0;
  (void)msg.GetString(kKeyIp, &ip);
  (void)msg.GetUInt(kKeyTcpPort, &port);
  XMBS_RemoteStation* st = FindStation(number);
  if (st == nullptr) return;
  server_log_->Print(
      1,
      "[XMBS_Server::OnTCPConnect] remote station name = %s, channel = %08X, remote client count = "
      "%d, client count = %d\n",
      st->StationName(), Hex(st->channel.load()), static_cast<int>(remote_clients_.GetCount()),
      static_cast<int>(clients_.GetCount()));
  // Address and flag are set before the thread is started, so a new thread finds both in place.
  st->SetAddress(ip.c_str(), port);
  st->connect_flag = kConnectRequested;
  st->StartThread();
}

void XMBS_Server::OnTCPClose(int /*error*/, XMBS_TCPChannel* channel) { CloseLink(channel, true); }

// Ends a link in one of two ways. A channel with a station has its clients removed and announced,
// and a close command is queued for the station. A channel without one is moved to dead_ to be
// deleted later. OnHandTimer passes false to skip the wait.
void XMBS_Server::CloseLink(XMBS_TCPChannel* channel, bool wait_for_hands) {
  server_log_->Print(1, "OnTCPClose: 111111111111111\n");
  if (channel == nullptr) return;
  server_log_->Print(1, "OnTCPClose: 2222222222222222\n");
  if (wait_for_hands && !WaitHandNotPending("OnTCPClose")) return;
  server_log_->Print(1, "OnTCPClose: 33333333333333\n");
  std::lock_guard lock(client_lock_);
  // Read under client_lock_, because OnDelConnection detaches channels under the same lock.
  // Reading it earlier could choose the wrong branch.
  auto* st = static_cast<XMBS_RemoteStation*>(channel->Station());
  if (st != nullptr) {
    server_log_->Print(1, "OnTCPClose: 4444444444444444\n");
    XMBS_CTpdu close;
    close.msgId = kEvtXMBS_IBusAction_CloseChannel;
    // A second close of the same link finds kStationNotConnected, so clients are not announced as
    // deleted twice. The command below is queued either way, then without a record list.
    if (st->connect_status.load() != kStationNotConnected) {
      st->connect_status = kStationNotConnected;
      server_log_->Print(1, "OnTCPClose: 555555555555555\n");
      const uint32_t n = RemoveByStation(st, &close);
      server_log_->Print(1, "OnTCPClose: 666666666666666666\n");
      server_log_->Print(1, "[XMBS_Server::OnTCPClose] removed remote client count = %d\n",
                         static_cast<int>(n));
      // The names are read before the command is queued, since from then on another thread can get
      // at the record list.
      for (XMBS_RemoteClient* rc : CloseRecords(close)) NotifyLocal(kEvtXMBS_RemoteClientDeleted, rc->name);
    }
    server_log_->Print(1, "OnTCPClose: 777777777777777777\n");
    // 0 keeps the station, so it can connect again; OnDelConnection sends 1. The command goes to
    // the head of the queue, before messages still waiting for the closed link.
    close.SetUInt(kKeyHandStationName, 0);
    (void)st->queue.PutHead(close);
  } else {
    server_log_->Print(1, "OnTCPClose: 8888888888888888888\n");
    {
      // Deleted by another thread (ReapClosed): this is the channel's own receive thread.
      std::lock_guard accepted(accepted_lock_);
      accepted_.erase(channel);
      dead_.insert(channel);
    }
    server_log_->Print(1, "OnTCPClose: 999999999999999999\n");
  }
}

// The entry's station, made when unknown; one the entry says to connect now starts connecting.
void XMBS_Server::ConnectStation(const XMBS_StationEntry& e) {
  XMBS_RemoteStation* st = nullptr;
  {
    // Lookup and creation share one lock, so two calls for the same number cannot both create a
    // station. A station already in the table keeps the name, address and link type it has.
    std::lock_guard lock(client_lock_);
    st = FindStation(e.number);
    if (st == nullptr) {
      st = new XMBS_RemoteStation(this, e.number, e.name.c_str(), e.ip.c_str(), e.port, e.link_type);
      stations_[e.number] = st;
    }
  }
  if (e.link_type == kLinkConnects && e.link_state == kLinkStateConnectNow) {
    st->connect_flag = kConnectRequested;
    st->StartThread();
  }
}

// Creates or starts the listed stations and then reports their numbers. A command without a master
// number gets no reply.
void XMBS_Server::OnAddConnection(XMBS_CTpdu& msg) {
  uint32_t master = 0;
  if (msg.GetUInt(kKeyStationNumber, &master) != kXmbsOk || master == 0) return;
  uint32_t n = 0;
  (void)msg.GetUInt(kKeyEntryCount, &n);
  server_log_->Print(1, "[XMBS_Server::OnAddConnection][SERVER STATUS][ADDCONNECTION SUCCESS]\n");
  std::vector<uint32_t> numbers;
  // A count of 0 skips the entries, but the reply still goes out, with an empty number array.
  if (n > 0) {
    for (const XMBS_StationEntry& e : ReadStationEntries(msg)) {
      numbers.push_back(e.number);
      ConnectStation(e);
    }
  }
  XMBS_CTpdu reply;
  reply.msgId = kRespXMBS_IXMBSConfig_AddConnection;
  // The sender is built from the master number in the command: 5 gives 0x00050000.
  reply.sender = master << 16;
  reply.SetUInt(kKeyStationNumber, master);
  reply.SetUInt(kKeyEntryCount, n);
  reply.SetUIntArray(kKeyStationNumbers, numbers.data(), static_cast<uint32_t>(numbers.size()));
  Send(reply);
  // An empty list shows 0 as the slave.
  server_log_->Print(1, "[XMBS_SERVER::OnAddConnection][SEND]: MasterID = %d, SlaveID = %d\n",
                     static_cast<int>(master), numbers.empty() ? 0 : static_cast<int>(numbers[0]));
}

// Removes a station from the table and leaves its deletion to its own thread. A command for
// another master, or with no entries, is ignored without a reply.
void XMBS_Server::OnDelConnection(XMBS_CTpdu& msg) {
  uint32_t master = 0;
  uint32_t n = 0;
  if (msg.GetUInt(kKeyStationNumber, &master) != kXmbsOk || master != station_number_.load()) return;
  if (msg.GetUInt(kKeyEntryCount, &n) != kXmbsOk || n == 0) return;
  const uint32_t* list = nullptr;
  uint32_t count = 0;
  if (msg.GetUIntArray(kKeyStationNumbers, &list, &count) != kXmbsOk) count = 0;
  if (!WaitHandNotPending("OnDelConnection")) return;
  std::lock_guard lock(client_lock_);
  if (count > 0 && list != nullptr) {
    if (XMBS_RemoteStation* st = FindStation(list[0]); st != nullptr) {
      if (st->LinkType() == 2) {
        // exchange takes the channel from the station in one step, so the station's thread cannot
        // pick it up as well. Being detached and back in accepted_, it takes the branch of
        // CloseLink for channels without a station when it closes.
        if (XMBS_TCPChannel* ch = st->channel.exchange(nullptr); ch != nullptr) {
          ch->SetStation(nullptr);
          std::lock_guard accepted(accepted_lock_);
          accepted_.insert(ch);  // its close deletes it
        }
      }
      XMBS_CTpdu close;
      close.msgId = kEvtXMBS_IBusAction_CloseChannel;
      if (st->connect_status.load() != kStationNotConnected) {
        st->connect_status = kStationNotConnected;
        const uint32_t removed = RemoveByStation(st, &close);
        server_log_->Print(1, "[XMBS_Server::OnDelConnection] removed remote client count = %d\n",
                           static_cast<int>(removed));
        for (XMBS_RemoteClient* rc : CloseRecords(close)) NotifyLocal(kEvtXMBS_RemoteClientDeleted, rc->name);
      }
      // From here FindStation and SendToStation no longer see the station. The object still exists
      // and is kept in retiring_.
      stations_.RemoveKey(list[0]);
      {
        std::lock_guard retiring(accepted_lock_);
        retiring_.insert(st);
      }
      // 1 asks for the station to be deleted with the link. The thread must be running to act on
      // that, so it is started before the command is queued. Do not touch st after PutHead: the
      // thread may already have deleted it.
      close.SetUInt(kKeyHandStationName, 1);
      st->StartThread();  // the thread deletes the station
      (void)st->queue.PutHead(close);
    }
  }
  // Reached for an unknown station too, so repeating a delete command still gets its answer.
  XMBS_CTpdu reply;
  reply.msgId = kRespXMBS_IXMBSConfig_DelConnection;
  reply.sender = station_number_.load() << 16;
  reply.SetUInt(kKeyStationNumber, master);
  reply.SetUInt(kKeyEntryCount, n);
  reply.SetUIntArray(kKeyStationNumbers, list, count);
  Send(reply);
  server_log_->Print(1, "[XMBS_SERVER::OnDelConnection][SEND]: MasterID = %d, SlaveID = %d\n",
                     static_cast<int>(master), count > 0 && list != nullptr ? static_cast<int>(list[0]) : 0);
}

// Handles a peer's notice of one new client. It uses the keys of a hand with single values in
// place of arrays.
void XMBS_Server::OnClientInserted(XMBS_CTpdu& msg, XMBS_TCPChannel* channel) {
  const std::string args = ChannelText(channel);
  XMBS_CallLog trace(server_log_.get(), "XMBS_Server::OnClientInserted", args.c_str(), 5);
  uint32_t number = 0;
  uint32_t address = 0;
  XMBS_CTstring name;
  (void)msg.GetUInt(kKeyHandStationNumber, &number);
  (void)msg.GetUInt(kKeyHandClientAddresses, &address);
  (void)msg.GetString(kKeyHandClientNames, &name);
  server_log_->Print(1, "[XMBS_Server::OnClientInserted] client name = %s\n", name.c_str());
  if (number == 0 || address == 0 || name.IsEmpty() || channel == nullptr) return;
  if (!WaitHandNotPending("OnClientInserted")) return;
  std::lock_guard lock(client_lock_);
  // Wrapped as a hand with one client so that AddRemoteClients does the storing, including the
  // replacement of a record with the same address. The station number in the message is only
  // checked for zero.
  XMBS_PeerHand one;
  one.clients.push_back({name, address});
  AddRemoteClients(one, static_cast<XMBS_RemoteStation*>(channel->Station()));
  NotifyLocal(kEvtXMBS_RemoteClientInserted, name);
}

// Forgets one remote client. The address selects the record, and local clients are told the stored
// name rather than the one in the message. An address that is not in the table causes no notice.
void XMBS_Server::OnClientDeleted(XMBS_CTpdu& msg, XMBS_TCPChannel* channel) {
  XMBS_CallLog trace(server_log_.get(), "XMBS_Server::OnClientDeleted", "pdu", 5);
  uint32_t address = 0;
  XMBS_CTstring name;
  (void)msg.GetUInt(kKeyHandClientAddresses, &address);
  (void)msg.GetString(kKeyHandClientNames, &name);
  if (name.IsEmpty() || address == 0) return;
  if (!WaitHandNotPending("OnClientDeleted")) return;
  std::lock_guard lock(client_lock_);
  void* v = nullptr;
  if (remote_clients_.Lookup(address, &v)) {
    remote_clients_.RemoveKey(address);
    auto* rc = static_cast<XMBS_RemoteClient*>(v);
    if (rc != nullptr) NotifyLocal(kEvtXMBS_RemoteClientDeleted, rc->name);
    // Deleted last, because the notice above reads the name from the record.
    delete rc;
  }
}

// Forgets the clients of a station that a peer reports as gone.
void XMBS_Server::OnChannelDeleted(XMBS_CTpdu& msg, XMBS_TCPChannel* channel) {
  XMBS_CallLog trace(server_log_.get(), "XMBS_Server::OnChannelDeleted", "pdu", 5);
  uint32_t number = 0;
  (void)msg.GetUInt(kKeyHandStationNumber, &number);
  if (number == 0) return;
  if (!WaitHandNotPending("OnChannelDeleted")) return;
  std::lock_guard lock(client_lock_);
  // Serves only as a container for the record list and is not sent. With no close command to carry
  // the records further, each is deleted here once its name has been announced.
  XMBS_CTpdu removed;
  RemoveByStationNumber(number, &removed);
  for (XMBS_RemoteClient* rc : CloseRecords(removed)) {
    NotifyLocal(kEvtXMBS_RemoteClientDeleted, rc->name);
    delete rc;
  }
}

// Sorts messages from peers: the bus's own ids go to their handlers, and other ids are treated as
// client traffic and passed on by receiver address.
void XMBS_Server::OnBusMessage(XMBS_CTpdu& msg, XMBS_TCPChannel* channel) {
  switch (msg.msgId) {
    case kCmdXMBS_IBusAction_Hand:
      server_log_->Print(1, "[XMBS_Server]: Receive CmdXMBS_IBusAction_Hand message\n");
      OnHand(msg, channel);
      return;
    case kRespXMBS_IBusAction_Hand:
      server_log_->Print(1, "[XMBS_Server]: Receive RespXMBS_IBusAction_Hand message\n");
      OnRespHand(msg, channel);
      return;
    case kEvtXMBS_IBusAction_ClientInserted:
      server_log_->Print(1, "[XMBS_Server]: Receive EvtXMBS_IBusAction_ClientInserted message\n");
      OnClientInserted(msg, channel);
      return;
    case kEvtXMBS_IBusAction_Test:
      server_log_->Print(1, "[XMBS_Server]: Receive EvtXMBS_IBusAction_Test message\n");
      OnTestReport(msg);
      return;
    case kEvtXMBS_IBusAction_KeepAlive:
      // Returns without logging, so regular keep-alives do not fill the log.
      return;
    case kEvtXMBS_IBusAction_ChannelDeleted:
      server_log_->Print(1, "[XMBS_Server]: Receive EvtXMBS_IBusAction_ChannelDeleted message\n");
      OnChannelDeleted(msg, channel);
      return;
    case kEvtXMBS_IBusAction_ClientDeleted:
      server_log_->Print(1, "[XMBS_Server]: Receive EvtXMBS_IBusAction_ClientDeleted message\n");
      OnClientDeleted(msg, channel);
      return;
    default:
      // Only a linked peer routes messages here; a channel before its hand has no say.
      if (channel != nullptr && channel->Station() == nullptr) return;
      (void)DeliverToClients(msg, 0);
  }
}

// First step of a link test: the configuration side names two stations, and this one sends a test
// message to the slave. The peer that receives it reports back through OnTestReport, so this
// method does not send a result itself.
void XMBS_Server::OnTCPTest(XMBS_CTpdu& msg) {
  XMBS_CTstring master;
  XMBS_CTstring slave;
  uint32_t master_no = 0;
  uint32_t slave_no = 0;
  (void)msg.GetString(kKeyTestMaster, &master);
  (void)msg.GetString(kKeyTestSlave, &slave);
  (void)msg.GetUInt(kKeyTestMasterNo, &master_no);
  (void)msg.GetUInt(kKeyTestSlaveNo, &slave_no);
  if (master_no == 0 || slave_no == 0) return;
  XMBS_CTpdu test;
  test.msgId = kEvtXMBS_IBusAction_Test;
  test.sender = station_number_.load() << 16;
  test.SetString(kKeyTestMasterName, master.c_str());
  test.SetString(kKeyTestSlaveName, slave.c_str());
  server_log_->Print(1, "[XMBS_Server]: Send TCP test message[%s-->%s] to remote station\n", master.c_str(),
                     slave.c_str());
  (void)SendToStation(slave_no, test, 1, 0);
}

// Second step of the test, on the receiving station. The arrival of the message is the proof that
// the link works, so the report carries status 0 and the two names under the configuration keys.
void XMBS_Server::OnTestReport(XMBS_CTpdu& msg) {
  XMBS_CTstring master;
  XMBS_CTstring slave;
  (void)msg.GetString(kKeyTestMasterName, &master);
  (void)msg.GetString(kKeyTestSlaveName, &slave);
  server_log_->Print(1, "################### mastername = %s, slavename = %s\n", master.c_str(),
                     slave.c_str());
  if (master.IsEmpty() || slave.IsEmpty()) return;
  XMBS_CTpdu report;
  report.msgId = kRespXMBS_IXMBSConfig_TCPTest;
  report.status = 0;
  report.SetString(kKeyTestMaster, master.c_str());
  report.SetString(kKeyTestSlave, slave.c_str());
  Send(report);
}

// Sends a message to a peer station. With direct 0 it is queued for the station; otherwise it is
// packed and sent at once on the caller's thread, ahead of what is queued. Both ways need a
// finished handshake.
int XMBS_Server::SendToStation(uint32_t station_number, const XMBS_CTpdu& msg, int at_head, int direct) {
  void* v = nullptr;
  {
    // Held for the lookup only. Queueing and sending happen without it, so a slow peer does not
    // hold up other users of the table.
    std::lock_guard lock(client_lock_);  // the table's slots are written under it
    if (!stations_.Lookup(station_number, &v)) return kXmbsNoStation;
  }
  auto* st = static_cast<XMBS_RemoteStation*>(v);
  if (st == nullptr) return kXmbsNoTarget;
  if (st->connect_status.load() != kStationHandshaken) return kXmbsNotHandshaken;
  if (direct == 0) {
    const uint32_t queued = st->queue.GetCount();
    char text[512];
    // Tests for equality so that a growing queue raises each alarm as it passes the mark, not for
    // each later message: 2048 waiting messages give level 0, 2049 give none, 4096 give level 1.
    if (queued == 2048) {
      std::snprintf(text, sizeof text, "到%s的队列1/3满", st->StationName());
      Alarm(0, text);
    } else if (queued == 4096) {
      std::snprintf(text, sizeof text, "到%s的队列2/3满", st->StationName());
      Alarm(1, text);
    } else if (queued == 6143) {
      std::snprintf(text, sizeof text, "到%s的队列满", st->StationName());
      Alarm(2, text);
    }
    // At capacity the blocking call is avoided and at_head is ignored; the caller gets the result
    // of PutTail.
    if (queued >= XMBS_RemoteStation::kQueueCapacity) return st->queue.PutTail(msg);
    return at_head == 1 ? st->queue.PutHead(msg) : st->queue.PutTailBlocking(msg);
  }
  // Counts attempts, so a message that finds no channel uses a number too.
  const uint32_t count = ++st->sent;
  XMBS_TCPChannel* ch = st->channel.load();
  if (ch == nullptr) {
    TraceLine(StationLog(), 1, "[%s] OOQ send %d msg, ERROR: NO CHANNEL\n", st->StationName(),
              static_cast<int>(count));
    return kXmbsNoTarget;
  }
  auto buffer = std::make_unique<uint8_t[]>(kTcpBufferSize);
  uint32_t len = 0;
  if (msg.Pack(buffer.get(), kTcpBufferSize, &len) != kXmbsOk) return kXmbsTooLarge;
  const int n = ch->Send(buffer.get(), static_cast<int>(len), 0);
  if (n < 0) {
    TraceLine(StationLog(), 1, "************[%s] OOQ [SEND ERROR][%d]\n", st->StationName(),
              platform::WSAGetLastError());
  } else if (static_cast<uint32_t>(n) == len) {
    TraceLine(StationLog(), 1, "[%s] OOQ send %d msg, 0x%08X [0x%08X -> 0x%08X], len=%d\n", st->StationName(),
              static_cast<int>(count), msg.msgId, msg.sender, msg.receiver, static_cast<int>(len));
  } else {
    TraceLine(StationLog(), 1, "************[%s] OOQ [SEND ERROR] len=%d, sended=%d\n", st->StationName(),
              static_cast<int>(len), n);
  }
  return kXmbsOk;
}

// Puts a message in one local client's queue, with a choice like that of SendToStation: head on
// request, blocking tail otherwise, plain PutTail once full. Results are not passed on, so
// DeliverToClients cannot report them.
void XMBS_Server::ApplyClientRule(XMBS_LocalClient* client, XMBS_CTpdu& msg, int at_head) {
  const uint32_t queued = client->queue.GetCount();
  // Raised when one place is left, so this message takes the last one.
  if (queued == XMBS_LocalClient::kQueueCapacity - 1) {
    char text[512];
    std::snprintf(text, sizeof text, "%s的接收队列满", client->name.c_str());
    Alarm(2, text);
  }
  if (queued >= XMBS_LocalClient::kQueueCapacity) {
    (void)client->queue.PutTail(msg);
  } else if (at_head != 0) {
    (void)client->queue.PutHead(msg);
  } else {
    (void)client->queue.PutTailBlocking(msg);
  }
}

// Routes by the two halves of the receiver. On station 5, 0x00050003 and 0x00000003 reach client
// 3, and 0x00050000 reaches the active clients. 0x00060003 is for another station: nothing is
// delivered and the result is kXmbsOk.
int XMBS_Server::DeliverToClients(XMBS_CTpdu& msg, int at_head) {
  const uint32_t receiver = msg.receiver;
  if (receiver == 0xFFFFFFFF || receiver == 0x0000FFFF) return kXmbsBadReceiver;
  const uint32_t station = receiver >> 16;
  // Only 16 bits of the station number fit in an address, so only those are compared. This comes
  // before the 0xFFFF test, so 0x0006FFFF on station 5 gives kXmbsOk, not kXmbsClientPartAll.
  if (station != (station_number_.load() & 0xFFFF) && station != 0) return kXmbsOk;
  const uint32_t client = receiver & 0xFFFF;
  if (client == 0xFFFF) return kXmbsClientPartAll;
  if (client != 0) {
    void* v = nullptr;
    // An unknown or inactive client is not an error: the message is dropped and the result is
    // kXmbsOk.
    if (!clients_.Lookup(client, &v) || v == nullptr) return kXmbsOk;
    auto* c = static_cast<XMBS_LocalClient*>(v);
    if (c->state.load() != kClientActive) return kXmbsOk;
    ApplyClientRule(c, msg, at_head);
    return kXmbsOk;
  }
  // Client part 0: each active client gets the message in its own queue, so the at_head choice
  // applies to each queue separately.
  for (XMBS_LocalClient* c : LocalClients()) {
    if (c->state.load() == kClientActive) ApplyClientRule(c, msg, at_head);
  }
  return kXmbsOk;
}

}  // namespace legacy::xmbs
