// The handler threads (HandlerPool): where a request that its event loop has read is run,
// and who may take the CPU.
//
// The rule: each core the process may run on has an event loop, and beside the loops at
// most `places` handler threads compute at once (the server gives as many places as it
// has loops). A thread holds a place while it runs a job and while it looks for its next
// one; a job that finds every place held waits for one without a thread, first come first
// served, and a connection that waits for its next request parks without a thread, its
// socket in the pool's epoll set, until it has something. So however many requests are in
// progress, the scheduler sees at most one runnable handler thread for each loop, and each
// loop keeps half its core whenever it has work: the connections a loop serves (heads,
// bodies, the answers it writes itself, accepting) are not starved by a crowd of requests
// that each hold a thread. A job that has held its place for `step_aside` gives it up and
// runs on without one: it waits on something (a child, a lock, the network) or computes at
// length, and either way the next request must not wait behind it; its thread takes a
// place again only when it looks for new work.
//
// Within a core the kernel shares the CPU between the loop and the handler thread, and
// they take turns finer than its tick (4 ms at 250 Hz), at which two threads that both
// have work would otherwise alternate: the loops ask for a short time slice, so that a
// loop woken by work comes before a handler thread; a handler thread about to run a job
// lets a loop that has had work for kLoopWaits without sleeping go first (at most once in
// kGiveWayEvery, and asking for a slice a little longer than a loop's, so that giving way
// costs it little of its share); and a loop lets the handler thread go after a turn that
// had work while every place is taken and more work waits. Nothing else decides who runs.
//
// Invariants:
// - At most `places` threads hold a place (placed_); a thread that holds none runs only
//   the job it had when it gave its place up.
// - A job is in one hand at a time: a thread's, the waiting list's, or a parking slot's.
//   Parking, taking a parked job (an event of its socket, Withdraw, its quiet time) and
//   freeing its slot happen under park_mu_; until its socket is in the set, a job stays
//   its parking thread's (an event meanwhile is left to that thread). Each parking is a
//   new generation of its slot, so an event that comes for a job no longer parked there
//   finds a generation that is not its own and is dropped: it never reaches a job
//   another hand holds.
// - A parked job that no event takes is handed back to its loop once its time has passed,
//   by a thread that looks for work; parked jobs are few and brief (the next request of a
//   connection that sends it at once), so one that waits longer meanwhile costs nothing.
// - The threads are joined by Stop: none outlives it. No step of handing a job over
//   allocates, but a parking slot's first use in each run of 256 (nothrow: when it cannot
//   be had the job does not park).
//
// Lock order: mu_ and park_mu_ are never held together; a job runs under neither.
#include "base/http/handler_pool.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

// The allocator the programs link (mimalloc) keeps the heap of a thread that ended until
// another thread takes it over: collecting gives it back to the system at once. Absent
// (the sanitizer builds keep their own allocator), there is nothing to collect.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace base::http::internal {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// Parking slots come in runs of this many, up to kParkChunks runs (more than the open
// connections the server takes).
constexpr std::uint32_t kParkChunkSlots = 256;
constexpr std::size_t kParkChunks = 256;
// The epoll data of the pool's wake-up; a slot's is its index and generation.
constexpr std::uint64_t kParkWakeTag = ~std::uint64_t{0};

// Taking turns: a loop that has had work without sleeping for kLoopWaits is given way to,
// by each handler thread at most once in kGiveWayEvery. The slices asked of the scheduler:
// a loop's shorter than a handler thread's, so that a loop woken by work comes before it.
constexpr std::int64_t kLoopWaits = 200'000;      // ns
constexpr std::int64_t kGiveWayEvery = 500'000;   // ns
constexpr std::uint64_t kLoopSlice = 100'000;     // ns, the least the scheduler grants
constexpr std::uint64_t kHandlerSlice = 200'000;  // ns

// Asks the scheduler for time slices of this length for the calling thread. Kernels that
// grant fair-scheduled threads no slice of their own ignore it, and so does this.
void AskForSlice(std::uint64_t ns) {
  // sched_setattr(2)'s argument as the kernel takes it (its first version, 48 bytes); the C
  // library has no wrapper for the call.
  struct {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
  } attr{};
  // Only a fair-scheduled thread has a slice to ask for; one the user gave another policy
  // keeps it.
  const int policy = ::sched_getscheduler(0);
  if (policy != SCHED_OTHER && policy != SCHED_BATCH) return;
  attr.size = sizeof attr;
  attr.policy = static_cast<std::uint32_t>(policy);
  attr.nice = ::getpriority(PRIO_PROCESS, 0);
  attr.runtime = ns;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

std::int64_t SteadyNs(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// One handler thread: its slot is where a job is put for it while it is idle.
struct alignas(64) HandlerThread {  // a cache line of its own: its state changes per request
  HandlerPool* pool = nullptr;
  pthread_t thread{};
  HandlerJob* first = nullptr;  // the job it was made for; null: made to look for work
  // Under the pool's mu_:
  HandlerJob* slot = nullptr;       // a job given to it while idle
  bool woken = false;               // given a place while idle, to look for work
  std::atomic<bool> placed{false};  // it holds one of the places: written under mu_
  std::int64_t running_since = 0;   // steady ns since its job runs holding a place; 0: none
  std::condition_variable wake;
};

struct HandlerPool::ParkSlot {
  std::uint32_t generation = 0;
  HandlerJob* job = nullptr;  // parked here; null: free
  bool registering = false;   // its thread is putting the socket in the set
  bool fired = false;         // its event came meanwhile: its thread goes on with it
  std::uint32_t next_free = HandlerJob::kNotParked;
};

HandlerPool::HandlerPool(Options options)
    : options_(options),
      places_(std::clamp<std::size_t>(options.places ? options.places : options.max_threads, 1,
                                      std::max<std::size_t>(options.max_threads, 1))),
      workers_(new Worker[options.max_threads]),
      step_aside_due_(kNever) {
  attr_ok_ = ::pthread_attr_init(&attr_) == 0;
  if (attr_ok_) (void)::pthread_attr_setstacksize(&attr_, options_.stack_bytes);
  for (auto* list : {&unused_, &idle_, &ended_}) list->reserve(options_.max_threads);
  for (std::size_t i = options_.max_threads; i-- > 0;) {
    workers_[i].pool = this;
    unused_.push_back(&workers_[i]);
  }
  loop_busy_since_.reset(new std::atomic<std::int64_t>[std::max<std::size_t>(options_.loops, 1)]);
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.loops, 1); ++i) loop_busy_since_[i] = kNever;
  park_chunks_.reserve(kParkChunks);
  park_epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  park_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kParkWakeTag;
  if (park_epoll_ < 0 || park_wake_ < 0 || ::epoll_ctl(park_epoll_, EPOLL_CTL_ADD, park_wake_, &wake) != 0) {
    // Without them no job parks: each goes back to its loop instead.
    std::lock_guard lock(park_mu_);
    parking_stopped_ = true;
  }
}

HandlerPool::~HandlerPool() {
  Stop();
  if (attr_ok_) ::pthread_attr_destroy(&attr_);
  if (park_epoll_ >= 0) ::close(park_epoll_);
  if (park_wake_ >= 0) ::close(park_wake_);
}

void JobList::PushBack(HandlerJob* job) {
  JobLinks& l = job->*links_;
  l.prev = last_;
  l.next = nullptr;
  if (last_) {
    (last_->*links_).next = job;
  } else {
    first_ = job;
  }
  last_ = job;
}

void JobList::PushFront(HandlerJob* job) {
  JobLinks& l = job->*links_;
  l.prev = nullptr;
  l.next = first_;
  if (first_) {
    (first_->*links_).prev = job;
  } else {
    last_ = job;
  }
  first_ = job;
}

void JobList::Remove(HandlerJob* job) {
  JobLinks& l = job->*links_;
  if (l.prev) {
    (l.prev->*links_).next = l.next;
  } else {
    first_ = l.next;
  }
  if (l.next) {
    (l.next->*links_).prev = l.prev;
  } else {
    last_ = l.prev;
  }
  l = JobLinks{};
}

HandlerJob* HandlerPool::TakeWaiting() {
  HandlerJob* job = waiting_.front();
  if (!job) return nullptr;
  waiting_.Remove(job);
  job->waiting_ = false;
  waiting_count_.fetch_sub(1);
  return job;
}

void HandlerPool::Reap() {
  for (bool joined = false;; joined = true) {
    Worker* w;
    {
      std::lock_guard lock(mu_);
      if (ended_.empty()) {
        // Fewer threads are kept: what the ended ones held goes back.
        if (joined && mi_collect) mi_collect(true);
        return;
      }
      w = ended_.back();
      ended_.pop_back();
    }
    ::pthread_join(w->thread, nullptr);
    std::lock_guard lock(mu_);
    unused_.push_back(w);
  }
}

bool HandlerPool::StartThread(HandlerJob* job, bool placed, Start* failed) {
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->slot = job;
    w->woken = job == nullptr;
    w->placed = placed;
    if (placed) ++placed_;
    ++busy_;
    w->wake.notify_one();
    return true;
  }
  if (threads_ >= options_.max_threads || unused_.empty()) return false;
  Worker* w = unused_.back();
  w->first = job;
  w->slot = nullptr;
  w->woken = false;
  w->placed = placed;
  w->running_since = 0;
  if (!attr_ok_ || ::pthread_create(&w->thread, &attr_, &HandlerPool::ThreadMain, w) != 0) {
    w->placed = false;
    if (failed) *failed = Start::kNoThread;
    return false;
  }
  unused_.pop_back();
  ++threads_;
  if (placed) ++placed_;
  ++busy_;
  return true;
}

void HandlerPool::StartWaitingWork() {
  while (!stopping_ && placed_ < places_) {
    if (HandlerJob* job = waiting_.front()) {
      // Taken off the list only once a thread is had for it, so that it keeps its turn.
      if (idle_.empty() && (threads_ >= options_.max_threads || unused_.empty())) return;
      (void)TakeWaiting();
      if (!StartThread(job, true)) {
        // No thread could be made: it waits on, first in line.
        job->waiting_ = true;
        waiting_.PushFront(job);
        waiting_count_.fetch_add(1);
        return;
      }
      continue;
    }
    // Parked jobs with nobody looking: one thread looks.
    if (parked_count_.load() > 0 && park_waiters_.load() == 0) (void)StartThread(nullptr, true);
    return;
  }
}

HandlerPool::Start HandlerPool::Submit(HandlerJob* job, bool may_wait) {
  std::lock_guard lock(mu_);
  if (stopping_) return Start::kNoThread;
  Start failed = Start::kFull;
  // A place is free, and no job waits that came before it.
  if (placed_ < places_ && waiting_count_.load() == 0) {
    if (StartThread(job, true, &failed)) return Start::kRunning;
  } else if (!may_wait) {
    // A server that never queues runs it beyond the places, as long as a thread is had.
    if (StartThread(job, false, &failed)) return Start::kRunning;
  }
  if (failed == Start::kNoThread) return Start::kNoThread;
  if (!may_wait) return Start::kFull;
  waiting_count_.fetch_add(1);
  job->waiting_ = true;
  waiting_.PushBack(job);
  // A thread that holds a place and waits for a parked job's socket takes it instead.
  if (park_waiters_.load() > 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(park_wake_, &one, sizeof one);
  }
  return Start::kWaiting;
}

bool HandlerPool::Withdraw(HandlerJob* job, bool parked_too) {
  {
    std::lock_guard lock(mu_);
    if (job->waiting_) {
      waiting_.Remove(job);
      job->waiting_ = false;
      waiting_count_.fetch_sub(1);
      return true;
    }
  }
  if (!parked_too) return false;
  std::lock_guard lock(park_mu_);
  // Still being parked, it is its thread's.
  if (job->park_slot_ == HandlerJob::kNotParked || SlotAt(job->park_slot_).registering) return false;
  Unpark(job);
  return true;
}

HandlerPool::ParkSlot& HandlerPool::SlotAt(std::uint32_t index) {
  return park_chunks_[index / kParkChunkSlots][index % kParkChunkSlots];
}

void HandlerPool::Unpark(HandlerJob* job) {
  ParkSlot& slot = SlotAt(job->park_slot_);
  slot.job = nullptr;
  slot.registering = false;
  ++slot.generation;  // an event still on its way for this parking is dropped
  slot.next_free = park_free_first_;
  park_free_first_ = job->park_slot_;
  job->park_slot_ = HandlerJob::kNotParked;
  parked_.Remove(job);
  parked_count_.fetch_sub(1);
}

HandlerPool::Parking HandlerPool::Park(HandlerRoom& room, HandlerJob* job, int fd,
                                       SteadyClock::time_point until) {
  std::uint32_t index;
  std::uint32_t generation;
  bool registered;
  {
    std::lock_guard lock(park_mu_);
    if (parking_stopped_) return Parking::kRefused;
    if (park_free_first_ == HandlerJob::kNotParked) {
      if (park_chunks_.size() == kParkChunks) return Parking::kRefused;
      std::unique_ptr<ParkSlot[]> chunk(new (std::nothrow) ParkSlot[kParkChunkSlots]);
      if (!chunk) return Parking::kRefused;
      const auto base = static_cast<std::uint32_t>(park_chunks_.size() * kParkChunkSlots);
      for (std::uint32_t i = 0; i < kParkChunkSlots; ++i) {
        chunk[i].next_free = i + 1 < kParkChunkSlots ? base + i + 1 : HandlerJob::kNotParked;
      }
      park_chunks_.push_back(std::move(chunk));  // reserved: no allocation
      park_free_first_ = base;
    }
    index = park_free_first_;
    ParkSlot& slot = SlotAt(index);
    park_free_first_ = slot.next_free;
    slot.job = job;
    slot.registering = true;
    slot.fired = false;
    generation = ++slot.generation;
    job->park_slot_ = index;
    job->park_until_ = until;
    parked_.PushBack(job);
    parked_count_.fetch_add(1);
    // Under the lock, as all of the job that the thread taking it next reads.
    registered = std::exchange(job->park_registered_, true);
  }
  // One-shot: the one event that comes goes to one thread, and the socket is quiet to the
  // set until it parks again. Until it is in the set, the job is still this thread's:
  // nobody withdraws it, hands it back or takes it for its event (its socket must not
  // close under the call, nor be served before the call has returned).
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = (std::uint64_t{generation} << 32) | index;
  int r = ::epoll_ctl(park_epoll_, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  if (r != 0 && registered && errno == ENOENT) r = ::epoll_ctl(park_epoll_, EPOLL_CTL_ADD, fd, &ev);
  std::lock_guard lock(park_mu_);
  ParkSlot& slot = SlotAt(index);
  slot.registering = false;
  // Not in the set, or Stop began meanwhile (and its loop, which could not withdraw it,
  // waits for it): it goes back as if it had not asked.
  if (r != 0 || parking_stopped_) {
    if (r != 0) job->park_registered_ = false;
    Unpark(job);
    return Parking::kRefused;
  }
  // Its socket had something before the call was done: the thread reads it itself (the
  // one-shot event is spent, so nothing else comes for this parking).
  if (slot.fired) {
    Unpark(job);
    return Parking::kReady;
  }
  room.parked = true;
  return Parking::kParked;
}

void HandlerPool::StopParking() {
  std::lock_guard lock(park_mu_);
  parking_stopped_ = true;
}

std::optional<SteadyClock::time_point> HandlerPool::HandBackQuiet() {
  const auto now = SteadyClock::now();
  for (;;) {
    HandlerJob* job;
    {
      std::lock_guard lock(park_mu_);
      job = parked_.front();
      if (!job) return std::nullopt;
      if (job->park_until_ > now) return job->park_until_;
      // Still being parked (its thread was held up past its time): looked at again soon.
      if (SlotAt(job->park_slot_).registering) return now + std::chrono::milliseconds(1);
      Unpark(job);
    }
    job->HandBack();
  }
}

HandlerPool::Own HandlerPool::AwaitOwn(HandlerRoom& room, int fd, std::chrono::milliseconds wait,
                                       ssize_t& got) {
  got = 0;
  // Only a thread that holds a place, and that nothing else needs: no job waits and none
  // is parked (a request of another connection needs no one to look for it then).
  if (!room.thread->placed.load() || waiting_count_.load() > 0 || parked_count_.load() > 0 ||
      stopping_now_.load()) {
    return Own::kOther;
  }
  if (placed_.load() < places_) {
    // With places to spare, a job submitted meanwhile has a thread of its own: one read,
    // which the socket's receive time-out (the wait) ends, as cheap as a thread's own.
    got = ::recv(fd, room.scratch.get(), kScratchBytes, 0);
    if (got > 0) return Own::kRead;
    if (got == 0) return Own::kEnded;
    got = 0;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Own::kQuiet : Own::kEnded;
  }
  // Holding the last place, it looks for work meanwhile: a job submitted or parked wakes it.
  park_waiters_.fetch_add(1);
  if (waiting_count_.load() > 0 || stopping_now_.load()) {
    park_waiters_.fetch_sub(1);
    return Own::kOther;
  }
  std::array<pollfd, 3> polled{pollfd{fd, POLLIN | POLLRDHUP, 0}, pollfd{park_wake_, POLLIN, 0},
                               pollfd{park_epoll_, POLLIN, 0}};
  const int n = ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
  park_waiters_.fetch_sub(1);
  if (n > 0 && polled[0].revents != 0) return Own::kRead;
  return n == 0 ? Own::kQuiet : Own::kOther;
}

HandlerJob* HandlerPool::AwaitParked(HandlerRoom& room) {
  for (;;) {
    if (waiting_count_.load() > 0 || stopping_now_.load()) return nullptr;
    epoll_event ev{};
    // What has come already; only when nothing has are the quiet ones handed back, so that
    // a connection whose request waits its turn is never taken for a quiet one.
    int n = ::epoll_wait(park_epoll_, &ev, 1, 0);
    if (n == 0) {
      const auto due = HandBackQuiet();
      if (!due) return nullptr;
      const int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*due - SteadyClock::now()).count(), 0,
          std::numeric_limits<int>::max()));
      park_waiters_.fetch_add(1);
      // Told after counting itself, so that a job submitted meanwhile either sees it
      // waiting (and wakes it) or is seen here.
      if (waiting_count_.load() > 0 || stopping_now_.load()) {
        park_waiters_.fetch_sub(1);
        return nullptr;
      }
      n = ::epoll_wait(park_epoll_, &ev, 1, timeout_ms);
      park_waiters_.fetch_sub(1);
    }
    if (n != 1) continue;
    if (ev.data.u64 == kParkWakeTag) {
      // Left set when the pool stops, so that every thread waiting sees it.
      if (!stopping_now_.load()) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(park_wake_, &v, sizeof v);
      }
      continue;
    }
    const auto index = static_cast<std::uint32_t>(ev.data.u64);
    const auto generation = static_cast<std::uint32_t>(ev.data.u64 >> 32);
    std::lock_guard lock(park_mu_);
    if (index / kParkChunkSlots >= park_chunks_.size()) continue;
    ParkSlot& slot = SlotAt(index);
    if (!slot.job || slot.generation != generation) continue;  // no longer parked there
    // Still being parked: its thread goes on with it once its call is done.
    if (slot.registering) {
      slot.fired = true;
      continue;
    }
    HandlerJob* job = slot.job;
    Unpark(job);
    room.resumed = true;
    return job;
  }
}

std::optional<SteadyClock::time_point> HandlerPool::StepAsideDue() const {
  const std::int64_t due = step_aside_due_.load(std::memory_order_relaxed);
  if (due == kNever) return std::nullopt;
  return SteadyClock::time_point(std::chrono::nanoseconds(due));
}

void HandlerPool::NoteRunning(Worker& w) {
  w.running_since = SteadyNs(SteadyClock::now());
  if (step_aside_due_.load(std::memory_order_relaxed) == kNever) {
    const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.step_aside).count();
    step_aside_due_.store(w.running_since + step, std::memory_order_relaxed);
    if (options_.step_aside_due) options_.step_aside_due(options_.owner);
  }
}

void HandlerPool::StepAside(SteadyClock::time_point now) {
  const std::int64_t at = SteadyNs(now);
  const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.step_aside).count();
  std::lock_guard lock(mu_);
  std::int64_t next = kNever;
  for (std::size_t i = 0; i < options_.max_threads; ++i) {
    Worker& w = workers_[i];
    if (!w.placed || w.running_since == 0) continue;
    if (at - w.running_since >= step) {
      w.placed = false;
      --placed_;
    } else {
      next = std::min(next, w.running_since + step);
    }
  }
  step_aside_due_.store(next, std::memory_order_relaxed);
  StartWaitingWork();
}

void HandlerPool::LoopThreadStarts() { AskForSlice(kLoopSlice); }

void HandlerPool::LoopSleeps(std::size_t loop) {
  if (loop < options_.loops) loop_busy_since_[loop].store(kNever, std::memory_order_relaxed);
}

void HandlerPool::LoopWakes(std::size_t loop) {
  if (loop >= options_.loops) return;
  std::atomic<std::int64_t>& since = loop_busy_since_[loop];
  if (since.load(std::memory_order_relaxed) == kNever) {
    since.store(SteadyNs(SteadyClock::now()), std::memory_order_relaxed);
  }
}

void HandlerPool::LoopTurnEnds() {
  // Every place is taken and work waits for one (the threads have more than they can run,
  // so they are all runnable): the loop lets the thread beside it run now rather than at
  // the scheduler's next tick, which would hold that thread back a tick.
  if (placed_.load(std::memory_order_relaxed) < places_ || park_waiters_.load(std::memory_order_relaxed) > 0)
    return;
  if (waiting_count_.load(std::memory_order_relaxed) == 0 &&
      parked_count_.load(std::memory_order_relaxed) == 0)
    return;
  ::sched_yield();
}

void HandlerPool::GiveWayToLoops(std::int64_t& gave_way_at) {
  if (options_.loops == 0) return;
  const std::int64_t now = SteadyNs(SteadyClock::now());
  if (now - gave_way_at < kGiveWayEvery) return;
  for (std::size_t i = 0; i < options_.loops; ++i) {
    const std::int64_t since = loop_busy_since_[i].load(std::memory_order_relaxed);
    if (since != kNever && now - since >= kLoopWaits) {
      // The loop may be waiting for this core: it runs now, not at the next tick.
      ::sched_yield();
      gave_way_at = SteadyNs(SteadyClock::now());
      return;
    }
  }
}

void* HandlerPool::ThreadMain(void* arg) {
  auto* self = static_cast<Worker*>(arg);
  ::pthread_setname_np(::pthread_self(), "http-handler");
  AskForSlice(kHandlerSlice);
  self->pool->Loop(self, self->first);
  return nullptr;
}

void HandlerPool::Loop(Worker* self, HandlerJob* job) {
  // A thread's first allocation takes its heap from the system. Asked for with malloc,
  // which answers null where operator new may end the process, so a thread that cannot
  // have a heap refuses its job and ends. Kept to the end, so the heap stays this
  // thread's.
  void* heap = std::malloc(1);
  std::optional<HandlerRoom> room;
  if (heap) {
    room.emplace();
    room->thread = self;
    room->scratch.reset(new (std::nothrow) char[kScratchBytes]);  // freed by delete[]
  }
  const bool usable = heap && room->scratch;
  if (!usable && job) job->Refuse();
  std::int64_t gave_way_at = 0;
  std::unique_lock lock(mu_);
  while (usable) {
    if (job) {
      if (self->placed) NoteRunning(*self);
      lock.unlock();
      GiveWayToLoops(gave_way_at);
      job->Run(*room);
      room->resumed = false;
      lock.lock();
      self->running_since = 0;
      // Parked: the job is no longer this thread's.
      if (std::exchange(room->parked, false)) job = nullptr;
    }
    // A thread that gave its place up takes one again to look for work, if one is free.
    if (!self->placed && !stopping_ && placed_ < places_) {
      self->placed = true;
      ++placed_;
    }
    HandlerJob* next = self->placed ? TakeWaiting() : nullptr;
    const bool look = !next && self->placed && !stopping_ && parked_count_.load() > 0;
    // Going idle, the thread gives up its place before the connection goes back.
    const bool idle = !next && !look && !stopping_;
    bool kept = false;
    SteadyClock::time_point until;
    if (idle) {
      if (self->placed) {
        self->placed = false;
        --placed_;
      }
      --busy_;
      idle_.push_back(self);
      kept = idle_.size() <= options_.kept_idle;
      until = SteadyClock::now() + options_.idle_end;
    }
    lock.unlock();
    if (job) job->HandBack();
    job = nullptr;
    if (look) next = AwaitParked(*room);
    lock.lock();
    if (next || look) {
      job = next;  // none: look for work again
      continue;
    }
    if (!idle) break;
    // Wait for a job; beyond the threads kept, only for a while.
    while (!self->slot && !self->woken && !stopping_) {
      if (kept) {
        self->wake.wait(lock);
      } else if (self->wake.wait_until(lock, until) == std::cv_status::timeout) {
        break;
      }
    }
    if (self->slot || self->woken) {
      job = std::exchange(self->slot, nullptr);  // given with a place, counted busy
      self->woken = false;
      continue;
    }
    // Stopping or idle too long: no job can reach it once it leaves the idle list.
    std::erase(idle_, self);
    ++busy_;  // undone below, with the thread
    break;
  }
  if (self->placed) {
    self->placed = false;
    --placed_;
  }
  --busy_;
  --threads_;
  room.reset();
  std::free(heap);
  ended_.push_back(self);
  all_ended_.notify_all();
  const bool told = !stopping_ && options_.ended;
  lock.unlock();
  if (told) options_.ended(options_.owner);
}

void HandlerPool::Stop() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    stopping_now_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    // Left set: every thread waiting for a parked job's socket sees it.
    if (park_wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(park_wake_, &one, sizeof one);
    }
    all_ended_.wait(lock, [&] { return threads_ == 0; });
  }
  Reap();
}

}  // namespace base::http::internal
