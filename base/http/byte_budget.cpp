// The budget of bytes the event loops hold for heads, bodies and answers a client has
// not taken (max_buffered_bytes): each connection's charge, the list of those that hold
// bytes, and MakeRoom's choice of whom to let go, which the holder's loop carries out
// (LetGo). How a connection's pace is told is byte_budget.h's.
//
// Who may take the budget from whom: a connection that needs room past it lets go of the
// other holders, in this order, until what they hold covers the excess:
// 1. the quiet ones (that brought less than kComingBytes within the last second), the
//    largest first, since letting go of a small one frees next to nothing and still
//    costs a client; of equals, the one quiet the longest;
// 2. those still coming, the one quiet the longest first;
// 3. those whose bytes wait on the server, not on their client (waits_on_server): a
//    request read that their loop has not taken through (the one it answers, those
//    pipelined behind it), or more to read on without a new event (left for others'
//    turn); the largest first. A loop slow to take them through is the server's doing.
//    An answer the client does not take is the client's: that holder ranks by its pace.
// Of equals still, the older first. Never the one that needs the room, never one a
// handler thread holds (no holder), never one already being let go.
//
// Invariants:
// - buffered_ is what the loops hold of heads, bodies and unsent answers not handed to a
//   handler; once it passes max_buffered_bytes the connection that grew lets go of others
//   (never itself, never one a handler holds) until their holdings, less what is already
//   being let go (releasing_), cover the excess, or is refused itself.
// - A connection being let go has its bytes in releasing_ until they leave buffered_, and
//   they leave both at once, under holders_mu_; MakeRoom reads the two under it, so that
//   it never counts them as neither promised nor gone (which refused a newcomer with
//   room on its way) nor lets go of the same connection twice.
//
// Lock order: as listener_internal.h states it. Here: holders_mu_, and under it a loop's
// inbox_mu_ (MakeRoom posts to the loops whom they let go).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/http/exchange.h"
#include "base/http/listener_internal.h"

namespace base::http {

bool Server::Impl::MakeRoom(const Conn& c) {
  // One that is being let go itself makes no room for its own growth.
  if (c.letting_go.load()) return false;
  std::lock_guard lock(holders_mu_);
  // The excess again, under the lock: a let-go takes its holder's bytes out of buffered_
  // and out of releasing_ under it, so that the two agree here (read apart, one could be
  // read before a let-go and the other after, and its bytes counted twice).
  std::int64_t excess =
      buffered_.load() - releasing_.load() - static_cast<std::int64_t>(options_.max_buffered_bytes);
  if (excess <= 0) return true;
  candidates_.clear();
  std::int64_t total = 0;
  const std::int64_t now = internal::Ns(SteadyClock::now());
  for (Conn* h = holders_; h != nullptr; h = h->holder_next) {
    if (h == &c || h->letting_go.load()) continue;
    const std::int64_t held = h->charged.load(std::memory_order_relaxed);
    if (held <= 0) continue;
    using internal::Standing;
    const Standing standing = h->waits_on_server.load(std::memory_order_relaxed) ? Standing::kWaitsOnServer
                              : h->arrivals.Coming(now)                          ? Standing::kComing
                                                                                 : Standing::kQuiet;
    candidates_.push_back({standing, h->arrivals.coming_at(), h->id, held, h});
    total += held;
  }
  if (total < excess) return false;
  // The order stated at the top of this file.
  std::ranges::sort(candidates_, [](const Candidate& a, const Candidate& b) {
    if (a.standing != b.standing) return a.standing < b.standing;
    if (a.standing != internal::Standing::kComing && a.held != b.held) return a.held > b.held;
    return a.coming_at != b.coming_at ? a.coming_at < b.coming_at : a.id < b.id;
  });
  for (const Candidate& k : candidates_) {
    if (excess <= 0) break;
    k.conn->letting_go.store(true);
    releasing_.fetch_add(k.held);
    excess -= k.held;
    Command let_go{.kind = Command::kLetGo, .id = k.conn->id, .marked = k.held};
    k.conn->loop.Post(let_go);
  }
  return true;
}

void Server::Impl::Loop::Recharge(Conn& c, bool with_request) {
  // A string's own room (no allocation) is not counted.
  static const std::size_t kInPlace = std::string().capacity();
  const auto room = [](const std::string& s) {
    return s.capacity() > kInPlace ? static_cast<std::int64_t>(s.capacity()) : 0;
  };
  std::int64_t now = room(c.in) + room(c.out);
  if (with_request && c.request) {
    now += static_cast<std::int64_t>(c.request->body.capacity());
    if (c.reader) now += static_cast<std::int64_t>(c.reader->head_bytes());
  }
  const std::int64_t was = c.charged.load(std::memory_order_relaxed);
  if (now != was) {
    impl_.buffered_.fetch_add(now - was);
    c.charged.store(now, std::memory_order_relaxed);
  }
}

bool Server::Impl::Loop::Charge(Conn& c) {
  Recharge(c, true);
  const std::int64_t excess = impl_.buffered_.load() - impl_.releasing_.load() -
                              static_cast<std::int64_t>(impl_.options_.max_buffered_bytes);
  return excess <= 0 || impl_.MakeRoom(c);
}

void Server::Impl::Loop::SyncHolding(Conn& c) {
  const bool want = !c.held && c.state != State::kDraining && c.charged.load(std::memory_order_relaxed) > 0;
  if (want == c.holding) return;
  std::lock_guard lock(impl_.holders_mu_);
  if (want) {
    c.holder_prev = nullptr;
    c.holder_next = impl_.holders_;
    if (impl_.holders_) impl_.holders_->holder_prev = &c;
    impl_.holders_ = &c;
    c.holding = true;
  } else {
    Unhold(c);
  }
}

void Server::Impl::Loop::Unhold(Conn& c) {
  if (c.holder_prev) {
    c.holder_prev->holder_next = c.holder_next;
  } else {
    impl_.holders_ = c.holder_next;
  }
  if (c.holder_next) c.holder_next->holder_prev = c.holder_prev;
  c.holder_prev = c.holder_next = nullptr;
  c.holding = false;
  // What holds it now (a handler thread, a drain, nothing) owes the budget nothing.
  c.letting_go.store(false);
}

void Server::Impl::Loop::LetGo(std::uint64_t id, std::int64_t marked) {
  auto it = conns_.find(id);
  Conn* const c = it == conns_.end() ? nullptr : it->second.get();
  {
    std::lock_guard lock(impl_.holders_mu_);
    impl_.releasing_.fetch_sub(marked);
    // Closed, handed to a handler or drained meanwhile: its bytes left the budget then.
    if (c == nullptr || !c->letting_go.load() || c->held) return;
    // Its bytes leave buffered_ as their promise leaves releasing_, under the lock
    // MakeRoom reads both under: until the drain below frees them, a newcomer that needs
    // them would otherwise find them neither promised nor gone, and be refused.
    impl_.buffered_.fetch_sub(c->charged.load(std::memory_order_relaxed));
    c->charged.store(0, std::memory_order_relaxed);
    if (c->holding) Unhold(*c);
  }
  impl_.NoteRefusal(kLetGo);
  if (c->state == State::kWriting) return Close(*c);  // in the middle of an answer
  internal::SendNow(c->fd, internal::kRefusedAnswer);
  StartDrain(*c);
}

}  // namespace base::http
