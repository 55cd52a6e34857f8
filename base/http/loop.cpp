// One event loop of the server (Server::Impl::Loop): its epoll set and wake-up, and
// every connection it holds while it waits (for its first bytes, the rest of a head, a
// body's next bytes, the next request of a kept-alive connection, a place among the
// requests in progress, a client that takes an answer slowly, or the end of a lingering
// close): the reading of heads and bodies (request_reader.h), the handing of a request
// read whole to a handler thread (exchange.cpp) unless the loop answers it, the answers a
// loop writes itself, the time limits, its inbox, and the connections handler threads
// hand back, with what a handler thread does with the connection it holds. Accepting and
// the open bound are listener.cpp's, the budget of held bytes byte_budget.cpp's.
//
// Invariants:
// - Each connection belongs to one loop for its whole life. That loop's thread alone
//   changes its state while no handler thread holds it, arms its time limits, lists and
//   evicts it, and closes its descriptor, so a descriptor a loop or Stop shuts down is
//   never one the system has handed out again. Other threads reach a loop only through
//   its inbox (adopt, make room, let go) and its list of connections handed back.
// - The pool holds a connection from Submit until Return (on a handler thread, waiting
//   for one, or parked for its next request), and the thread that has it alone touches
//   its request, reader and bytes; meanwhile the loop touches only what is its own (the
//   place-wait deadline, the lists), the connection's context (a client's hang-up
//   cancels it) and, at Stop's grace, the socket's shutdown. A parked connection the loop
//   takes back (Withdraw: at Stop, or to make room) is its own again at once.
// - A connection holds a thread only while a handler thread runs its request, or waits a
//   moment after an answer for the next one as the only work its thread has. Parked, and
//   waiting in its loop, it holds none. An answer a loop writes holds no thread.
//
// Lock order: as listener_internal.h states it. Here: a loop's inbox_mu_ and its
// returned_mu_, each alone.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/exchange.h"
#include "base/http/listener_internal.h"
#include "base/http/request_reader.h"
#include "base/http/server.h"
#include "base/log.h"

// The allocator the programs link (mimalloc) takes back a block another thread freed only
// when the owner thread allocates from the same page or collects. Absent (the sanitizer
// builds keep their own allocator), there is nothing to collect.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace base::http {

namespace {

std::optional<SteadyClock::time_point> Earlier(std::optional<SteadyClock::time_point> a,
                                               std::optional<SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The most of one connection the loop reads before it turns to the others.
constexpr std::size_t kReadSlice = 1 << 20;
// A lingering close: until the client is quiet for 2 s, at most 20 s and 512 MiB.
constexpr auto kDrainTime = std::chrono::seconds(20);
constexpr auto kDrainQuiet = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = std::size_t{512} << 20;
// The shrinking of a connection's held bytes once a request is out of them.
constexpr std::size_t kHeldRoomKept = 16 * 1024;
// A body this large, read into a loop's heap and let go on a handler thread, has the loop
// collect what its heap holds for nothing, at most once in kCollectEvery: each loop would
// keep the room of its last large body resident otherwise.
constexpr std::size_t kLargeBodyBytes = std::size_t{1} << 20;
constexpr auto kCollectEvery = std::chrono::milliseconds(10);

}  // namespace

void Server::Impl::Conn::Run(internal::HandlerRoom& room) { loop.RunOnHandlerThread(*this, room); }
void Server::Impl::Conn::HandBack() { loop.Return(*this); }
void Server::Impl::Conn::Refuse() { loop.RefuseOnHandlerThread(*this); }

Server::Impl::Loop::~Loop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

Status Server::Impl::Loop::Open(int listen_fd) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = internal::kWakeId;
  if (wake_fd_ < 0 || epoll_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
    return Fail(Error::FromErrno(std::string(kErrListenFailed), errno));
  }
  if (listen_fd >= 0) {
    epoll_event listen{};
    listen.events = EPOLLIN;
    listen.data.u64 = internal::kListenId;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd, &listen) != 0) {
      return Fail(Error::FromErrno(std::string(kErrListenFailed), errno));
    }
    accepting_ = true;
  }
  return Ok();
}

void Server::Impl::Loop::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Server::Impl::Loop::Post(const Command& command) {
  bool was_empty;
  {
    std::lock_guard lock(inbox_mu_);
    was_empty = inbox_.empty();
    inbox_.push_back(command);
    inbox_waiting_.store(true);
    // Adoptions come in the order of their accepts: the first waiting is the oldest.
    if (command.fd >= 0 && pending_since.load(std::memory_order_relaxed) == kNever) {
      pending_since.store(internal::Ns(command.accepted), std::memory_order_relaxed);
    }
  }
  if (was_empty) Wake();
}

void Server::Impl::Loop::CloseUnadopted() {
  std::lock_guard lock(inbox_mu_);
  for (const Command& command : inbox_) {
    if (command.fd >= 0) ::close(command.fd);
  }
  inbox_.clear();
}

void Server::Impl::Loop::Watch(Conn& c, Want want) {
  // Edge-triggered. While a handler thread holds the connection only a hang-up is asked
  // for, so that its next request's bytes wake nobody; the client's FIN or RST cancels
  // the running request's context.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  if (want == Want::kRead) ev.events |= EPOLLIN;
  if (want == Want::kWrite) ev.events |= EPOLLOUT;
  ev.data.ptr = &c;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

std::optional<SteadyClock::time_point> Server::Impl::Loop::Deadline(const Conn& c) const {
  const ServerOptions& o = impl_.options_;
  if (c.held) return c.place_until;
  switch (c.state) {
    case State::kHead: {
      // The first head is counted from accept; a kept-alive connection waits for its next
      // request under the idle limit, and the head limit starts with its first byte.
      const auto& head_limit = impl_.head_limit_;
      if (c.first) return head_limit ? std::optional(c.accepted + *head_limit) : std::nullopt;
      if (c.head_started) return head_limit ? std::optional(*c.head_started + *head_limit) : std::nullopt;
      return o.idle_timeout ? std::optional(c.idle_since + *o.idle_timeout) : std::nullopt;
    }
    case State::kBody: {
      // A body that stops coming is cut; one still coming is read on, up to its whole
      // limit; the read limit, when set, bounds head and body together.
      std::optional<SteadyClock::time_point> d;
      if (o.body_timeout) d = Earlier(d, c.body_started + *o.body_timeout);
      if (o.body_stall_timeout) d = Earlier(d, c.last_progress + *o.body_stall_timeout);
      if (o.read_timeout) d = Earlier(d, c.request_started + *o.read_timeout);
      return d;
    }
    case State::kWriting:
      return o.write_stall_timeout ? std::optional(c.last_progress + *o.write_stall_timeout) : std::nullopt;
    case State::kDraining:
      return std::min(c.body_started + kDrainTime, c.last_progress + kDrainQuiet);
    case State::kReady:
      return std::nullopt;
  }
  return std::nullopt;
}

void Server::Impl::Loop::Arm(Conn& c) {
  const auto d = Deadline(c);
  if (!d) return;
  // One entry at or before the deadline is enough: when it fires, it arms the next.
  if (c.armed && *c.armed <= *d) return;
  timers_.emplace(*d, c.id);
  c.armed = *d;
}

void Server::Impl::Loop::Fire(SteadyClock::time_point now) {
  while (!timers_.empty() && timers_.top().first <= now) {
    const auto [at, id] = timers_.top();
    timers_.pop();
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    if (c.armed != at) continue;  // an earlier entry stands for it
    c.armed.reset();
    const auto d = Deadline(c);
    if (!d) continue;
    if (*d > now) {
      Arm(c);
      continue;
    }
    if (c.held) {
      // Waited its time for a place among the requests in progress.
      c.place_until.reset();
      if (!impl_.pool_.Withdraw(&c, /*parked_too=*/false)) continue;  // a thread took it meanwhile
      c.held = false;
      impl_.NoteRefusal(kAtBound);
      internal::SendNow(c.fd, internal::kRefusedAnswer);
      StartDrain(c);
      continue;
    }
    // Past a limit a connection is closed without an answer.
    Close(c);
  }
}

void Server::Impl::Loop::StartRequest(Conn& c) {
  // A request renewed on its handler thread keeps its room for the next.
  if (!c.request) c.request = std::make_unique<Request>();
  // The request's context is made before it is handled: a child of the connection's
  // (its parent lock is this connection's own, not one shared by every request).
  c.request->context = Context::WithCancel(c.ctx);
  c.request->remote_address = c.remote;
  c.reader.emplace(*c.request, impl_.options_.max_header_bytes);
  c.fixed_answer = nullptr;
  c.too_large_answer = nullptr;
  c.own_answer.reset();
  c.body_unread = false;
  c.answer_in_loop = false;
}

void Server::Impl::Loop::FinishRequest(Conn& c) {
  internal::Renew(*c.request);
  c.reader.reset();
  c.own_answer.reset();
  c.fixed_answer = c.too_large_answer = nullptr;
  c.state = State::kHead;
  c.head_started.reset();
  c.idle_since = SteadyClock::now();
}

Server::Impl::Outcome Server::Impl::Loop::AfterHead(Conn& c) {
  const ServerOptions& o = impl_.options_;
  Request& rq = *c.request;
  if (!internal::SplitTarget(rq.target, rq)) {
    internal::SendNow(c.fd, internal::PlainAnswer(400));
    return Outcome::kAnswered;
  }
  c.client_keep_alive = rq.version >= 11 && !internal::AsksToClose(rq);
  // Admission: the route table's decision from the head alone.
  std::uint64_t cap = o.max_body_bytes;
  if (o.admit) {
    Admission admission;
    try {
      admission = o.admit(rq);
    } catch (const std::exception& e) {
      Log("http: admission of ", rq.method, " ", rq.target, " threw: ", e.what());
      admission.refuse = Response{.drop = true};
    }
    if (admission.refuse) {
      // The body stays unread, so a request that has one cannot be followed on this
      // connection.
      c.own_answer = std::move(admission.refuse);
      c.fixed_answer = &*c.own_answer;
      c.body_unread = c.reader->HasBody();
      return Outcome::kRequest;
    }
    cap = admission.max_body_bytes;
    c.answer_in_loop = admission.answer_in_loop;
    if (admission.too_large) {
      c.own_answer = std::move(admission.too_large);
      c.too_large_answer = &*c.own_answer;
    }
  } else {
    if (o.body_limit) cap = o.body_limit(rq);
    if (o.too_large_answer) c.too_large_answer = &*o.too_large_answer;
  }
  const bool expects_continue = HeaderNameEquals(rq.headers.Get("Expect"), "100-continue");
  c.reader->Plan(cap, c.too_large_answer != nullptr, expects_continue);
  if (!c.reader->WantsBody()) return Outcome::kRequest;
  if (expects_continue && !internal::SendNow(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return Outcome::kClosed;
  c.state = State::kBody;
  c.body_started = c.last_progress = SteadyClock::now();
  return Outcome::kMore;
}

Server::Impl::Outcome Server::Impl::Loop::ReadOn(Conn& c, char* scratch, std::size_t already) {
  using internal::kNeedMore;
  c.more_now = false;
  const auto finish = [&](Outcome o) {
    if (o == Outcome::kRequest) {
      Request& rq = *c.request;
      if (c.reader->too_large()) {
        rq.body_too_large = true;
        c.body_unread = true;
        c.fixed_answer = c.too_large_answer;
      }
      c.state = State::kReady;
    }
    // A request read whole waits on the server; a connection that waits for bytes, on
    // its client, unless some of them were left for others' turn.
    c.waits_on_server.store(o == Outcome::kRequest || c.more_now, std::memory_order_relaxed);
    Recharge(c, o == Outcome::kMore);
    return o;
  };
  // Takes what it can of the bytes (their front): an outcome once reading is over for now,
  // none while it wants more.
  const auto take = [&](std::string_view& bytes) -> std::optional<Outcome> {
    for (;;) {
      if (c.state == State::kHead) {
        if (bytes.empty() && !c.reader) return std::nullopt;
        if (!c.reader) StartRequest(c);
        const int status = c.reader->Head(bytes);
        if (!c.head_started && c.reader->started()) c.head_started = SteadyClock::now();
        if (status == kNeedMore) return std::nullopt;
        if (status > 0) {
          internal::SendNow(c.fd, internal::PlainAnswer(status));
          return Outcome::kAnswered;
        }
        c.request_started = c.first ? c.accepted : c.head_started.value_or(SteadyClock::now());
        c.first = false;
        if (const Outcome o = AfterHead(c); o != Outcome::kMore) return o;
        continue;  // the body's first bytes may be here too
      }
      if (c.state != State::kBody || bytes.empty()) return std::nullopt;
      const int status = c.reader->Body(bytes);
      if (status == kNeedMore) return std::nullopt;
      if (status > 0) {
        internal::SendNow(c.fd, internal::PlainAnswer(status));
        return Outcome::kAnswered;
      }
      return Outcome::kRequest;
    }
  };
  // What is held first.
  if (!c.in.empty() || (c.state == State::kHead && c.reader)) {
    std::string_view held = c.in;
    const auto o = take(held);
    c.in.erase(0, c.in.size() - held.size());
    if (o) return finish(*o);
  }
  // Then the socket.
  for (std::size_t slice = 0;;) {
    if (impl_.stopping_ || c.peer_eof)
      return finish(Outcome::kClosed);  // in the middle of a request, or before one
    // Emptied by the last read: what comes next is told by an event.
    if (c.socket_drained && already == 0) return finish(Outcome::kMore);
    if (slice >= kReadSlice) {
      c.more_now = true;
      return finish(Outcome::kMore);
    }
    ssize_t n = static_cast<ssize_t>(std::exchange(already, 0));
    if (n == 0) n = ::recv(c.fd, scratch, internal::kScratchBytes, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.socket_drained = true;
        return finish(Outcome::kMore);
      }
      return finish(Outcome::kClosed);
    }
    if (n == 0) {
      c.peer_eof = true;
      continue;
    }
    // Once the client's end was told, reads go on until they find it.
    c.socket_drained = static_cast<std::size_t>(n) < internal::kScratchBytes && !c.hung_up;
    slice += static_cast<std::size_t>(n);
    const auto now = SteadyClock::now();
    c.arrivals.Add(static_cast<std::size_t>(n), internal::Ns(now));
    if (c.state == State::kBody) c.last_progress = now;
    std::string_view got(scratch, static_cast<std::size_t>(n));
    std::optional<Outcome> o;
    if (c.in.empty()) {
      // Straight from the read; only what is not taken yet is held.
      o = take(got);
      c.in.assign(got);
    } else {
      c.in.append(got);
      std::string_view held = c.in;
      o = take(held);
      c.in.erase(0, c.in.size() - held.size());
    }
    if (o) return finish(*o);
    if (!Charge(c)) {
      // Past the total the loops hold, with nobody to let go: answered rather than held.
      impl_.NoteRefusal(kOverBuffers);
      internal::SendNow(c.fd, internal::kRefusedAnswer);
      return finish(Outcome::kAnswered);
    }
  }
}

void Server::Impl::Loop::Settle(Conn& c, Outcome o) {
  switch (o) {
    case Outcome::kMore:
      if (c.state == State::kHead) {
        List(c);
      } else {
        Unlist(c);
      }
      SyncHolding(c);
      if (c.more_now) again_.push_back(c.id);
      Arm(c);
      return;
    case Outcome::kRequest:
      if (c.fixed_answer || (c.answer_in_loop && !BetterOnAThread())) return AnswerHere(c);
      Dispatch(c);
      return;
    case Outcome::kAnswered:
      StartDrain(c);
      return;
    case Outcome::kClosed:
      Close(c);
      return;
  }
}

void Server::Impl::Loop::Dispatch(Conn& c) {
  Unlist(c);
  // What the request holds is the handler's from here.
  if (c.in.empty()) {
    std::string().swap(c.in);
  } else if (c.in.capacity() > kHeldRoomKept && c.in.size() < c.in.capacity() / 4) {
    c.in.shrink_to_fit();
  }
  Recharge(c, false);
  c.held = true;
  c.large_request = c.request && c.request->body.capacity() >= kLargeBodyBytes;
  SyncHolding(c);
  Watch(c, Want::kHangUp);
  const auto& queue_timeout = impl_.options_.queue_timeout;
  const bool may_wait = queue_timeout.has_value() && queue_timeout->count() > 0;
  switch (impl_.pool_.Submit(&c, may_wait)) {
    case internal::HandlerPool::Start::kRunning:
      return;
    case internal::HandlerPool::Start::kWaiting:
      c.place_until = SteadyClock::now() + *queue_timeout;
      Arm(c);
      return;
    case internal::HandlerPool::Start::kFull:
      c.held = false;
      impl_.NoteRefusal(kAtBound);
      break;
    case internal::HandlerPool::Start::kNoThread:
      c.held = false;
      impl_.NoteRefusal(kNoRoom);
      break;
  }
  internal::SendNow(c.fd, internal::kRefusedAnswer);
  StartDrain(c);
}

bool Server::Impl::Loop::BetterOnAThread() const {
  const std::size_t threads = std::min(impl_.loops_.size(), impl_.options_.max_connections);
  return open.load(std::memory_order_relaxed) == 1 && impl_.pool_.Busy() < threads;
}

void Server::Impl::Loop::AnswerHere(Conn& c) {
  Unlist(c);
  const internal::Exchange x{.fd = c.fd,
                             .request = c.request.get(),
                             .fixed_answer = c.fixed_answer,
                             .client_keep_alive = c.client_keep_alive,
                             .body_unread = c.body_unread};
  const internal::AfterAnswer after = internal::Serve(impl_.handler_, x, room_, impl_.stopping_, &answer_);
  FinishRequest(c);
  std::string_view rest = answer_;
  while (!rest.empty()) {
    const ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return Close(c);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (rest.empty()) {
    internal::ClearKeepingRoom(answer_);
    return Continue(c, after);
  }
  // The client takes its answer slowly: the rest waits here, and nothing more is read
  // from it meanwhile, so that its answers keep their order and their room stays one.
  c.out.assign(rest);
  internal::ClearKeepingRoom(answer_);
  c.after = after;
  c.state = State::kWriting;
  c.waits_on_server.store(false, std::memory_order_relaxed);  // on its client to take it
  c.last_progress = SteadyClock::now();
  Recharge(c, false);
  SyncHolding(c);
  Watch(c, Want::kWrite);
  Arm(c);
}

void Server::Impl::Loop::Flush(Conn& c) {
  std::size_t sent = 0;
  while (sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return Close(c);
    sent += static_cast<std::size_t>(n);
  }
  if (sent > 0) c.last_progress = SteadyClock::now();
  c.out.erase(0, sent);
  if (!c.out.empty()) return Arm(c);
  std::string().swap(c.out);
  Recharge(c, false);
  Watch(c, Want::kRead);
  Continue(c, c.after);
}

bool Server::Impl::Loop::Ended(Conn& c, internal::AfterAnswer after) {
  switch (after) {
    case internal::AfterAnswer::kClose:
      Close(c);
      return true;
    case internal::AfterAnswer::kDrain:
      StartDrain(c);
      return true;
    case internal::AfterAnswer::kKeep:
      break;
  }
  return false;
}

void Server::Impl::Loop::Continue(Conn& c, internal::AfterAnswer after) {
  if (after == internal::AfterAnswer::kKeep && impl_.stopping_) after = internal::AfterAnswer::kClose;
  if (Ended(c, after)) return;
  c.state = State::kHead;
  c.waits_on_server.store(!c.in.empty() || !c.socket_drained, std::memory_order_relaxed);
  SyncHolding(c);
  // The next request may be here already; it is read in its turn.
  if (!c.in.empty() || !c.socket_drained) {
    again_.push_back(c.id);
    return;
  }
  Recharge(c, false);
  List(c);
  Arm(c);
}

void Server::Impl::Loop::StartDrain(Conn& c) {
  // Half-closed, what the client still sends is read and dropped, so that the close does
  // not reset the connection before the client has read the answer: a client that writes
  // its whole body before it reads keeps sending for as long as its body lasts.
  ::shutdown(c.fd, SHUT_WR);
  Unlist(c);
  c.state = State::kDraining;
  c.request.reset();
  c.reader.reset();
  c.own_answer.reset();
  std::string().swap(c.in);
  std::string().swap(c.out);
  Recharge(c, false);
  SyncHolding(c);
  c.body_started = c.last_progress = SteadyClock::now();
  c.drained = 0;
  Watch(c, Want::kRead);
  Drain(c);
}

void Server::Impl::Loop::Drain(Conn& c) {
  std::size_t slice = 0;
  for (;;) {
    if (slice >= kReadSlice) {
      again_.push_back(c.id);
      Arm(c);
      return;
    }
    const ssize_t n = ::recv(c.fd, scratch_.get(), internal::kScratchBytes, MSG_DONTWAIT);
    if (n > 0) {
      c.drained += static_cast<std::size_t>(n);
      slice += static_cast<std::size_t>(n);
      c.last_progress = SteadyClock::now();
      if (c.drained >= kDrainBytes) return Close(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Arm(c);
      return;
    }
    return Close(c);
  }
}

void Server::Impl::Loop::Close(Conn& c) {
  Unlist(c);
  impl_.buffered_.fetch_sub(c.charged.load(std::memory_order_relaxed));
  c.charged.store(0, std::memory_order_relaxed);
  SyncHolding(c);
  c.ctx.Cancel();
  // Closing removes the descriptor from the epoll set.
  ::close(c.fd);
  impl_.open_.fetch_sub(1);
  open.fetch_sub(1);
  // Accepting may wait for a descriptor: this one is free now.
  impl_.RoomEvent();
  // Gone once the events of this turn are seen to: one of them may still name it.
  c.closed = true;
  auto node = conns_.extract(c.id);
  closed_.push_back(std::move(node.mapped()));
}

void Server::Impl::Loop::OnEvent(Conn& c, std::uint32_t events) {
  if (c.closed) return;
  // A hang-up ends the connection's context, so the running request (or the next one,
  // for a client that half-closed after sending) sees it cancelled.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.ctx.Cancel();
  if (c.held) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.socket_drained = false;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.hung_up = true;
  switch (c.state) {
    case State::kDraining:
      return Drain(c);
    case State::kWriting:
      return Flush(c);
    default:
      return Settle(c, ReadOn(c, scratch_.get()));
  }
}

void Server::Impl::Loop::ProcessAgain() {
  if (again_.empty()) return;
  std::vector<std::uint64_t> ids;
  ids.swap(again_);
  for (std::uint64_t id : ids) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    if (c.held) continue;
    switch (c.state) {
      case State::kDraining:
        Drain(c);
        break;
      case State::kWriting:
        break;  // its event comes when the client takes more
      default:
        Settle(c, ReadOn(c, scratch_.get()));
        break;
    }
  }
}

void Server::Impl::Loop::TakeInbox() {
  if (!inbox_waiting_.load()) return;
  {
    std::lock_guard lock(inbox_mu_);
    inbox_waiting_.store(false);
    if (inbox_.empty()) return;
    taken_.swap(inbox_);
  }
  for (const Command& command : taken_) {
    switch (command.kind) {
      case Command::kAdopt:
        Adopt(command.fd, command.peer, command.accepted);
        break;
      case Command::kAdoptMakingRoom:
      case Command::kMakeRoom:
        MakeRoomFor(command);
        break;
      case Command::kLetGo:
        LetGo(command.id, command.marked);
        break;
    }
  }
  taken_.clear();
  // What was waiting to be adopted stays published until it is listed, so that a loop
  // looking for the oldest connection never misses one in between; now only what came
  // since is pending.
  std::lock_guard lock(inbox_mu_);
  std::int64_t pending = kNever;
  for (const Command& command : inbox_) {
    if (command.fd >= 0) pending = std::min(pending, internal::Ns(command.accepted));
  }
  pending_since.store(pending, std::memory_order_relaxed);
}

void Server::Impl::Loop::TakeReturned() {
  if (!returned_waiting_.load()) return;
  Conn* list;
  {
    std::lock_guard lock(returned_mu_);
    returned_waiting_.store(false);
    list = std::exchange(returned_, nullptr);
  }
  // Taken newest first; served in the order they came back.
  Conn* ordered = nullptr;
  while (list) {
    Conn* next = list->returned_next;
    list->returned_next = ordered;
    ordered = list;
    list = next;
  }
  while (ordered) {
    Conn* c = ordered;
    ordered = c->returned_next;
    c->returned_next = nullptr;
    OnReturned(*c);
  }
}

void Server::Impl::Loop::OnReturned(Conn& c) {
  c.held = false;
  if (std::exchange(c.waiting_counted, false)) waiting_for_next.fetch_sub(1);
  c.place_until.reset();
  if (std::exchange(c.large_request, false) && mi_collect && !collect_due_) {
    collect_due_ = std::max(SteadyClock::now(), last_collect_ + kCollectEvery);
  }
  if (stop_begun_ || c.shut) return Close(c);
  if (Ended(c, c.after)) return;
  // Back from parking quiet, it still has the request its thread renewed for the next.
  if (!c.reader) c.request.reset();
  Watch(c, Want::kRead);  // bytes already there are told at once
  Recharge(c, true);
  c.waits_on_server.store(c.more_now || !c.in.empty(), std::memory_order_relaxed);
  SyncHolding(c);
  if (c.state == State::kHead) List(c);
  if (c.more_now || !c.in.empty()) again_.push_back(c.id);
  Arm(c);
}

void Server::Impl::Loop::Return(Conn& c) {
  bool was_empty;
  {
    std::lock_guard lock(returned_mu_);
    was_empty = returned_ == nullptr;
    c.returned_next = returned_;
    returned_ = &c;
    returned_waiting_.store(true);
  }
  if (was_empty) Wake();
}

void Server::Impl::Loop::RefuseOnHandlerThread(Conn& c) {
  impl_.NoteRefusal(kNoRoom);
  internal::SendNow(c.fd, internal::kRefusedAnswer);
  c.after = internal::AfterAnswer::kDrain;
  Return(c);
}

void Server::Impl::Loop::RunOnHandlerThread(Conn& c, internal::HandlerRoom& room) {
  internal::HandlerPool& pool = impl_.pool_;
  internal::AfterAnswer after = internal::AfterAnswer::kKeep;
  std::size_t already = 0;  // bytes its own read brought, in the scratch
  // Back from parking: its socket has something, its next request (or its end) to read.
  bool read_first = room.resumed;
  if (read_first) {
    c.between.store(false);
    if (std::exchange(c.waiting_counted, false)) waiting_for_next.fetch_sub(1);
    c.socket_drained = false;
  }
  for (;;) {
    if (!std::exchange(read_first, false)) {
      const internal::Exchange x{.fd = c.fd,
                                 .request = c.request.get(),
                                 .fixed_answer = c.fixed_answer,
                                 .client_keep_alive = c.client_keep_alive,
                                 .body_unread = c.body_unread};
      // What the request computes is its own (a place given up meanwhile is had again first).
      pool.RequestBegins(room);
      after = internal::Serve(impl_.handler_, x, room, impl_.stopping_);
      FinishRequest(c);
      if (after != internal::AfterAnswer::kKeep || impl_.stopping_) break;
      // A request its loop would have answered came here for want of other connections
      // there; once the loop has others, the connection goes back to it.
      if (c.answer_in_loop && open.load(std::memory_order_relaxed) > 1) break;
      if (c.in.empty() && !c.peer_eof) {
        // A client with a pool of connections sends its next request at once. Alone, the
        // thread waits for it itself; beside others, the connection parks, holding no
        // thread, and a handler thread reads that request when it comes. Quiet, it goes
        // back to its loop. Without a whole head, it may be closed meanwhile to make room.
        c.between.store(true);
        waiting_for_next.fetch_add(1);
        c.waiting_counted = true;
        using Own = internal::HandlerPool::Own;
        ssize_t got = 0;
        Own own = pool.AwaitOwn(room, c.fd, internal::kNextRequestWait, got);
        c.after = internal::AfterAnswer::kKeep;  // as the pool hands it back, if it does
        if (own == Own::kOther) {
          using Parking = internal::HandlerPool::Parking;
          const Parking parking = pool.Park(room, &c, c.fd, SteadyClock::now() + internal::kNextRequestWait);
          if (parking == Parking::kParked) return;
          if (parking == Parking::kReady) own = Own::kRead;  // nothing read yet
        }
        if (own == Own::kRead || own == Own::kEnded) {
          c.between.store(false);
          waiting_for_next.fetch_sub(1);
          c.waiting_counted = false;
          c.socket_drained = false;
          if (own == Own::kEnded) c.peer_eof = true;
          already = static_cast<std::size_t>(got);
        } else {
          c.between.store(false);
          break;  // back to the loop, counted until it has it
        }
      } else if (pool.Wanted()) {
        // Its next request is here already: read on this thread, unless another request
        // wants it.
        break;
      }
    }
    const Outcome o = ReadOn(c, room.scratch.get(), std::exchange(already, 0));
    if (o == Outcome::kRequest) continue;
    if (o == Outcome::kAnswered) after = internal::AfterAnswer::kDrain;
    if (o == Outcome::kClosed) after = internal::AfterAnswer::kClose;
    break;
  }
  // A connection that waits for its next request holds no request of its own.
  if (!c.reader) c.request.reset();
  // One that goes back to wait for its next request is, until its loop has it, a
  // connection without a whole head that a newcomer at the open bound may need closed.
  if (after == internal::AfterAnswer::kKeep && c.state == State::kHead && !c.waiting_counted) {
    waiting_for_next.fetch_add(1);
    c.waiting_counted = true;
  }
  c.after = after;  // the pool hands it back (Conn::HandBack)
}

void Server::Impl::Loop::BeginStop() {
  stop_begun_ = true;
  if (accepting_) {
    accepting_ = false;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, impl_.listen_fd_, nullptr);
  }
  // Connections that wait (for a request, for a thread, or to drain) close at once;
  // running handlers finish, and their answers close their connections.
  std::vector<Conn*> now;
  for (auto& [id, conn] : conns_) {
    if (!conn->held || impl_.pool_.Withdraw(conn.get())) now.push_back(conn.get());
  }
  for (Conn* c : now) {
    c->held = false;
    Close(*c);
  }
}

void Server::Impl::Loop::Run() {
  ::pthread_setname_np(::pthread_self(), "http-loop");
  internal::HandlerPool::LoopThreadStarts();
  // Its first allocation gives the thread its heap, which the allocator reserves room
  // for: made before the server counts as listening, so that it is part of the process
  // at rest rather than of its first connections.
  scratch_.reset(new char[internal::kScratchBytes]);
  impl_.LoopStarted();
  std::array<epoll_event, 128> events;
  const bool first = index_ == 0;
  for (;;) {
    if (impl_.stopping_ && !stop_begun_) BeginStop();
    if (stop_begun_) {
      if (impl_.grace_over_ && !cancelled_) {
        // Handlers still running after the grace: their contexts end and their sockets
        // shut, so that they return.
        cancelled_ = true;
        impl_.stop_ctx_.Cancel();
        for (auto& [id, conn] : conns_) ::shutdown(conn->fd, SHUT_RDWR);
      }
      TakeInbox();
      if (conns_.empty()) break;
    }
    auto now = SteadyClock::now();
    Fire(now);
    std::optional<SteadyClock::time_point> next;
    if (!timers_.empty()) next = timers_.top().first;
    const auto refusals_due = impl_.LogRefusals();
    if (first) next = Earlier(next, refusals_due);
    next = Earlier(next, accept_paused_until_);
    next = Earlier(next, collect_due_);
    int timeout_ms = -1;
    if (!again_.empty()) {
      timeout_ms = 0;
    } else if (next) {
      timeout_ms = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
    }
    // The handler threads give way to a loop that has work (handler_pool.cpp): it tells
    // when it sleeps and when it wakes.
    if (timeout_ms != 0) impl_.pool_.LoopSleeps(index_, epoll_fd_);
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
    impl_.pool_.LoopWakes(index_);
    if (accept_paused_until_ &&
        (SteadyClock::now() >= *accept_paused_until_ || impl_.room_events_.load() != room_events_at_pause_)) {
      ResumeAccepting();
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == internal::kWakeId) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
        continue;
      }
      if (id == internal::kListenId) {
        Accept();
        continue;
      }
      OnEvent(*static_cast<Conn*>(events[i].data.ptr), events[i].events);
    }
    TakeInbox();
    TakeReturned();
    ProcessAgain();
    closed_.clear();
    // And it gives way in turn after a turn that had work, while the handler threads
    // have more than their places can take.
    if (n > 0) impl_.pool_.LoopTurnEnds();
    if (first) {
      if (impl_.reap_due_.exchange(false)) impl_.pool_.Reap();
    }
    if (collect_due_ && SteadyClock::now() >= *collect_due_) {
      collect_due_.reset();
      mi_collect(false);
      last_collect_ = SteadyClock::now();
    }
  }
  impl_.LoopEnded();
}

}  // namespace base::http
