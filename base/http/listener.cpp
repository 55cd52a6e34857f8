// The server's front (Server, Server::Impl): Listen (the address bound by
// listen_address.cpp, the loops started, the open bound taken from the descriptor limit),
// the first loop's accepting and where each connection goes, the open bound's making of
// room (the loops' eviction lists, and which loop closes the oldest connection without a
// whole head), the refusal log, and Stop and Wait. One loop's own work is loop.cpp's, the
// budget of held bytes byte_budget.cpp's; listener_internal.h declares what they share.
//
// Invariants:
// - Every open connection is counted in open_ (and its loop's open) from its accept to
//   its close, and is in its loop's conns_ once adopted; a connection without a whole head
//   is in its loop's eviction list, in order of when it began to wait.
// - No connection without a whole head is hidden from the choice of whom to close: a
//   loop's published oldest (oldest_listed, pending_since) stays at or before every such
//   connection it holds or has been handed, until the connection is listed (an adoption
//   is unpublished only once carried out), and a connection a handler thread gives back
//   to wait for its next request counts in waiting_for_next until its loop has it. The
//   loop asked to make room closes only the oldest it sees across the loops, or hands the
//   request on to the loop that holds it.
//
// Lock order: as listener_internal.h states it. Here: state_mu_ (Listen, the end of
// accepting, Stop, Wait), and a loop's inbox_mu_ through Post, each alone.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/exchange.h"
#include "base/http/listen_address.h"
#include "base/http/listener_internal.h"
#include "base/http/server.h"
#include "base/log.h"

namespace base::http {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A handler thread's stack: handlers run on it (the deepest documents the readers take
// fit in a quarter of it); the sanitizers need several times the room per frame.
constexpr std::size_t kHandlerStackBytes = kSanitized ? std::size_t{16} << 20 : std::size_t{4} << 20;
// Descriptors kept for what is not a connection: files, children's pipes, outbound
// connections, a few for each request in progress and the rest of the process.
constexpr std::size_t kKeptDescriptors = 256;
constexpr std::size_t kDescriptorsPerRequest = 5;  // with the wake-up of its handler thread
constexpr std::size_t kDescriptorsPerLoop = 2;     // its epoll set and its wake-up
// A pause in accepting when descriptors or kernel memory ran out and nothing could be
// closed to make room.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The loops a server runs when its options leave it open: one for each core the process
// may run on, as many as workers an event-driven server would run.
std::size_t LoopCount(std::size_t asked) {
  if (asked > 0) return asked;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Server::Impl::Impl(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      stop_ctx_(Context::WithCancel(Context::Background())),
      // Beside each event loop, one handler thread computes at once (handler_pool.cpp).
      pool_({.max_threads = std::max<std::size_t>(options_.max_connections, 1),
             .places = LoopCount(options_.event_loops),
             .loops = LoopCount(options_.event_loops),
             .stack_bytes = kHandlerStackBytes,
             .ended = &Impl::ThreadEnded,
             .owner = this}) {
  head_limit_ = options_.header_timeout;
  if (options_.read_timeout && (!head_limit_ || *options_.read_timeout < *head_limit_)) {
    head_limit_ = options_.read_timeout;
  }
  next_request_wait_ =
      timeval{0, static_cast<suseconds_t>(std::chrono::microseconds(internal::kNextRequestWait).count())};
  if (options_.write_stall_timeout) {
    const auto d =
        std::max<std::chrono::microseconds>(*options_.write_stall_timeout, std::chrono::microseconds(1));
    write_stall_ =
        timeval{static_cast<time_t>(d.count() / 1000000), static_cast<suseconds_t>(d.count() % 1000000)};
  }
}

Server::Impl::~Impl() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

Status Server::Impl::Listen(std::string_view address) {
  {
    std::lock_guard lock(state_mu_);
    if (listening_ || stopping_) return Fail(std::string(kErrListenFailed), Error("already_listening"));
  }
  auto bound = internal::BindListener(address);
  if (!bound) return Fail(std::move(bound).error());
  port_ = bound->port;
  listen_fd_ = bound->fd;
  const std::size_t loops = LoopCount(options_.event_loops);
  for (std::size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<Loop>(*this, i);
    if (auto st = loop->Open(i == 0 ? listen_fd_ : -1); !st) {
      loops_.clear();
      ::close(std::exchange(listen_fd_, -1));
      return st;
    }
    loops_.push_back(std::move(loop));
  }

  // Open connections are bounded by the descriptors the process may have, less those
  // kept for its files, children, the loops and the requests in progress.
  rlimit nofile{};
  std::size_t by_descriptors = options_.max_open_connections;
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    const std::size_t kept =
        kKeptDescriptors + kDescriptorsPerRequest * options_.max_connections + kDescriptorsPerLoop * loops;
    const auto soft = static_cast<std::size_t>(nofile.rlim_cur);
    by_descriptors = soft > kept + 64 ? soft - kept : 64;
  }
  open_bound_ = std::max<std::size_t>(1, std::min(options_.max_open_connections, by_descriptors));
  for (auto& loop : loops_) loop->Start();
  std::unique_lock lock(state_mu_);
  state_cv_.wait(lock, [&] { return loops_started_ == loops_.size(); });
  bound_ = bound->host + ":" + std::to_string(bound->port);
  listening_ = true;
  return Ok();
}

void Server::Impl::NoteRefusal(Refusal why) {
  refused_[why].fetch_add(1, std::memory_order_relaxed);
  if (!refusal_pending_.exchange(true)) loops_.front()->Wake();
}

std::optional<SteadyClock::time_point> Server::Impl::LogRefusals() {
  if (!refusal_pending_.load()) return std::nullopt;
  const auto now = SteadyClock::now();
  std::int64_t due = next_refusal_line_.load();
  if (internal::Ns(now) < due) return SteadyClock::time_point(std::chrono::nanoseconds(due));
  if (!next_refusal_line_.compare_exchange_strong(due, internal::Ns(now + std::chrono::minutes(1)))) {
    return std::nullopt;  // another loop writes this line
  }
  // Cleared before the counts are taken: a refusal counted after them sets it again.
  refusal_pending_.store(false);
  std::array<std::uint64_t, kRefusalKinds> n{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kRefusalKinds; ++i) {
    n[i] = refused_[i].exchange(0);
    total += n[i];
  }
  if (total == 0) {
    next_refusal_line_.store(due);  // nothing told: the next refusal is told at once
    return std::nullopt;
  }
  try {
    Log("http: refused ", total, total == 1 ? " connection" : " connections",
        " since the last count (one line a minute at most): ", n[kAtBound], " at the bound of ",
        options_.max_connections, " requests in progress, ", n[kAtOpenBound], " at the bound of ",
        open_bound_, " open connections, ", n[kMadeRoom],
        " closed without a whole head to make room for newer ones, ", n[kLetGo],
        " let go, the quiet and large first, when others needed room in the ",
        options_.max_buffered_bytes >> 20, " MiB held for heads and bodies, ", n[kOverBuffers],
        " over those MiB with none to let go, ", n[kNoRoom], " for want of memory or a thread");
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

Server::Impl::Loop& Server::Impl::LeastLoaded(std::size_t& next) {
  // The fewest connections; among equals, in turn.
  const std::size_t n = loops_.size();
  Loop* best = nullptr;
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < n; ++i) {
    Loop& l = *loops_[(next + i) % n];
    const std::size_t open = l.open.load(std::memory_order_relaxed);
    if (open < fewest) {
      fewest = open;
      best = &l;
    }
  }
  next = (next + 1) % n;
  return *best;
}

Server::Impl::Loop* Server::Impl::WhereToMakeRoom() {
  // The loop of the oldest connection without a whole head; else one with a connection
  // parked (or whose handler thread waits) for its next request.
  Loop* oldest = nullptr;
  std::int64_t at = Loop::kNever;
  Loop* waiting = nullptr;
  for (auto& l : loops_) {
    const std::int64_t since = std::min(l->oldest_listed.load(std::memory_order_relaxed),
                                        l->pending_since.load(std::memory_order_relaxed));
    if (since < at) {
      at = since;
      oldest = l.get();
    }
    if (!waiting && l->waiting_for_next.load(std::memory_order_relaxed) > 0) waiting = l.get();
  }
  return oldest ? oldest : waiting;
}

Server::Impl::Loop* Server::Impl::OlderElsewhere(const Loop& here, std::int64_t mine, bool waiting_here) {
  Loop* older = nullptr;
  std::int64_t at = mine;
  for (auto& l : loops_) {
    if (l.get() == &here) continue;
    const std::int64_t since = std::min(l->oldest_listed.load(std::memory_order_relaxed),
                                        l->pending_since.load(std::memory_order_relaxed));
    if (since < at) {
      at = since;
      older = l.get();
    }
  }
  if (older || mine != Loop::kNever || waiting_here) return older;
  for (auto& l : loops_) {
    if (l.get() != &here && l->waiting_for_next.load(std::memory_order_relaxed) > 0) return l.get();
  }
  return nullptr;
}

void Server::Impl::LoopStarted() {
  std::lock_guard lock(state_mu_);
  ++loops_started_;
  state_cv_.notify_all();
}

void Server::Impl::LoopEnded() {
  std::lock_guard lock(state_mu_);
  ++loops_ended_;
  state_cv_.notify_all();
}

void Server::Impl::Loop::List(Conn& c) {
  if (c.listed) return;
  c.listed = true;
  // A new connection counts from its accept, which may come before the listing of one
  // that the loop adopted earlier: the list stays in order of these times.
  c.listed_at = c.first ? c.accepted : SteadyClock::now();
  Conn* before = newest_;
  while (before && before->listed_at > c.listed_at) before = before->older;
  c.older = before;
  c.newer = before ? before->newer : oldest_;
  if (c.newer) {
    c.newer->older = &c;
  } else {
    newest_ = &c;
  }
  if (before) {
    before->newer = &c;
  } else {
    oldest_ = &c;
    PublishOldest();
  }
}

void Server::Impl::Loop::Unlist(Conn& c) {
  if (!c.listed) return;
  c.listed = false;
  if (c.older) {
    c.older->newer = c.newer;
  } else {
    oldest_ = c.newer;
    PublishOldest();
  }
  if (c.newer) {
    c.newer->older = c.older;
  } else {
    newest_ = c.older;
  }
  c.older = c.newer = nullptr;
}

void Server::Impl::Loop::PublishOldest() {
  oldest_listed.store(oldest_ ? internal::Ns(oldest_->listed_at) : kNever, std::memory_order_relaxed);
}

bool Server::Impl::Loop::Evict() {
  // Connections on their way back from a handler thread wait for a next request: listed
  // once taken back.
  TakeReturned();
  if (oldest_) {
    Close(*oldest_);
    impl_.NoteRefusal(kMadeRoom);
    return true;
  }
  // None waits here: a connection parked for its next request is the next to go, the
  // oldest first. Taken back from parking, it closes at once; one a thread is parking or
  // has just taken has its socket shut, and closes once handed back.
  Conn* oldest = nullptr;
  for (auto& [id, conn] : conns_) {
    if (conn->held && !conn->shut && conn->between.load() && (!oldest || conn->id < oldest->id)) {
      oldest = conn.get();
    }
  }
  if (!oldest) return false;
  impl_.NoteRefusal(kMadeRoom);
  if (impl_.pool_.Withdraw(oldest)) {
    oldest->held = false;
    if (std::exchange(oldest->waiting_counted, false)) waiting_for_next.fetch_sub(1);
    Close(*oldest);
    return true;
  }
  oldest->shut = true;
  ::shutdown(oldest->fd, SHUT_RDWR);
  return true;
}

void Server::Impl::Loop::PauseAccepting(SteadyClock::time_point until) {
  if (accept_paused_until_ || !accepting_) return;
  accept_paused_until_ = until;
  room_events_at_pause_ = impl_.room_events_.load();
  impl_.accept_paused_.store(true);
  epoll_event ev{};
  ev.data.u64 = internal::kListenId;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, impl_.listen_fd_, &ev);
}

void Server::Impl::Loop::ResumeAccepting() {
  if (!accept_paused_until_ || !accepting_) return;
  accept_paused_until_.reset();
  impl_.accept_paused_.store(false);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = internal::kListenId;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, impl_.listen_fd_, &ev);
}

void Server::Impl::Loop::Accept() {
  // A turn of accepts, then the other connections have theirs.
  for (int turn = 0; turn < 64 && accepting_ && !impl_.stopping_; ++turn) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(impl_.listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      // Aborted handshakes pass; anything else but a shortage ends serving.
      if (e == ECONNABORTED || e == EINTR || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE) {
        // Out of descriptors: the oldest connection without a whole head makes room, and
        // accepting goes on once it (or any other) is closed.
        if (Loop* room = impl_.WhereToMakeRoom()) room->Post({.kind = Command::kMakeRoom});
        PauseAccepting(SteadyClock::now() + kAcceptPause);
        return;
      }
      if (e == ENOBUFS || e == ENOMEM) {
        PauseAccepting(SteadyClock::now() + kAcceptPause);
        return;
      }
      accepting_ = false;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, impl_.listen_fd_, nullptr);
      std::lock_guard lock(impl_.state_mu_);
      impl_.accept_error_ = Error::FromErrno(std::string(kErrAcceptFailed), e);
      impl_.accept_ended_ = true;
      impl_.state_cv_.notify_all();
      return;
    }
    const auto now = SteadyClock::now();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The socket blocks: the loops read and write it with MSG_DONTWAIT, a handler thread
    // waits in a read for the next request of a connection that sends it at once (up to
    // the receive time-out) and in its writes for a slow reader (up to the send time-out,
    // the write-stall limit), one call each, as a thread of its own would.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &impl_.next_request_wait_, sizeof impl_.next_request_wait_);
    if (impl_.options_.write_stall_timeout)
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &impl_.write_stall_, sizeof impl_.write_stall_);
    if (impl_.open_.load() >= impl_.open_bound_) {
      Loop* room = impl_.WhereToMakeRoom();
      if (!room) {
        ::close(fd);
        impl_.NoteRefusal(kAtOpenBound);
        continue;
      }
      // The next accept waits until that loop has made room, so that each newcomer closes
      // one connection and the oldest left is known by then.
      room->Post({.kind = Command::kAdoptMakingRoom, .fd = fd, .peer = peer, .accepted = now});
      PauseAccepting(now + kAcceptPause);
      return;
    }
    Loop& to = impl_.LeastLoaded(next_loop_);
    // Counted at once, so that the next accepts see it wherever it goes.
    impl_.open_.fetch_add(1);
    to.open.fetch_add(1);
    if (&to == this) {
      Adopt(fd, peer, now);
    } else {
      to.Post({.kind = Command::kAdopt, .fd = fd, .peer = peer, .accepted = now});
    }
  }
}

void Server::Impl::Loop::Adopt(int fd, const sockaddr_storage& peer, SteadyClock::time_point accepted) {
  if (stop_begun_) {
    ::close(fd);
    impl_.open_.fetch_sub(1);
    open.fetch_sub(1);
    return;
  }
  auto owned = std::make_unique<Conn>(*this, impl_.next_id_.fetch_add(1), fd);
  Conn& c = *owned;
  c.remote = internal::EndpointText(peer);
  c.ctx = Context::WithCancel(impl_.stop_ctx_);
  c.accepted = c.idle_since = accepted;
  c.arrivals.Start(internal::Ns(accepted));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    impl_.open_.fetch_sub(1);
    open.fetch_sub(1);
    impl_.NoteRefusal(kNoRoom);
    return;
  }
  conns_.emplace(c.id, std::move(owned));
  // A connection that has sent nothing holds no thread and no place: it waits here,
  // and is the first to make room for newer ones.
  List(c);
  Arm(c);
}

void Server::Impl::Loop::MakeRoomFor(Command command) {
  bool made = false;
  if (!stop_begun_) {
    // The loop was chosen from what the loops had published a moment ago: by now the
    // oldest may be elsewhere (its head came whole, or the loop that holds it had not
    // listed it yet). It goes where the oldest is, a bounded number of times.
    TakeReturned();
    const std::int64_t mine = oldest_ ? internal::Ns(oldest_->listed_at) : kNever;
    if (command.hops < impl_.loops_.size()) {
      if (Loop* there = impl_.OlderElsewhere(*this, mine, waiting_for_next.load() > 0)) {
        ++command.hops;
        there->Post(command);
        return;
      }
    }
    made = Evict();
  }
  if (command.kind == Command::kAdoptMakingRoom) {
    if (made) {
      impl_.open_.fetch_add(1);
      open.fetch_add(1);
      Adopt(command.fd, command.peer, command.accepted);
    } else {
      ::close(command.fd);
      impl_.NoteRefusal(kAtOpenBound);
    }
  }
  impl_.RoomEvent();
}

Status Server::Impl::Wait() {
  std::unique_lock lock(state_mu_);
  if (!listening_) return Ok();
  state_cv_.wait(lock, [&] { return joined_ || accept_ended_; });
  if (accept_error_) return Fail(*accept_error_);
  return Ok();
}

void Server::Impl::Stop(std::optional<std::chrono::milliseconds> grace) {
  {
    std::unique_lock lock(state_mu_);
    if (!listening_) {
      stopping_ = true;
      joined_ = true;
      state_cv_.notify_all();
      return;
    }
    if (stop_running_ || joined_) {
      state_cv_.wait(lock, [&] { return joined_; });
      return;
    }
    stop_running_ = true;
    stopping_ = true;
  }
  // Before the loops begin to stop, so that each takes back the connections parked then
  // and none parks after.
  pool_.StopParking();
  for (auto& loop : loops_) loop->Wake();
  if (grace) {
    {
      std::unique_lock lock(state_mu_);
      state_cv_.wait_for(lock, *grace, [&] { return loops_ended_ == loops_.size(); });
    }
    grace_over_ = true;
    for (auto& loop : loops_) loop->Wake();
  }
  for (auto& loop : loops_) loop->Join();
  // Connections handed to a loop that had stopped.
  for (auto& loop : loops_) loop->CloseUnadopted();
  pool_.Stop();
  ::close(std::exchange(listen_fd_, -1));
  std::lock_guard lock(state_mu_);
  joined_ = true;
  state_cv_.notify_all();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() { Stop(); }

Status Server::Listen(std::string_view address) { return impl_->Listen(address); }

int Server::port() const { return impl_->port(); }

std::string Server::address() const { return impl_->address(); }

Status Server::Wait() { return impl_->Wait(); }

void Server::Stop(std::optional<std::chrono::milliseconds> grace) { impl_->Stop(grace); }

}  // namespace base::http
