// The handler threads (HandlerPool): where a request that its event loop has read is run,
// and who may take the CPU. This file is the one place that decides it; the rule:
//
// - Each core the process may run on has an event loop, and beside the loops at most
//   `places` handler threads compute at once (the server gives as many places as it has
//   loops). So however many requests are in progress, the scheduler sees at most one
//   runnable handler thread for each loop, and each loop keeps half its core whenever it
//   has work: the connections a loop serves (heads, bodies, the answers it writes itself,
//   accepting) are not starved by a crowd of requests that each hold a thread.
// - A thread that hands a place over as it stops running (it begins to wait, gives its
//   place up, or goes idle) hands its core over with it: the thread it wakes for the place
//   is woken on this core, which is about to idle, and may run on any core again once it
//   runs (so nothing it makes, a thread or a child, inherits a binding). Left to itself the
//   kernel wakes a thread near the core it last ran on, where it queues behind what runs
//   there, and does not move a thread that has just run to a core that idles: the place's
//   new holder would wait while this core idled. For the same reason the detector (below),
//   which runs only where a core would idle, asks a holder that is runnable yet ran less
//   than half the time since its last look (it waits behind other threads on its core),
//   one at each look, to move there: the holder moves itself at its next job, request or
//   ComputePoint, and may run on any core again at once.
// - A place is for computing. A thread holds one while its job computes and while it looks
//   for its next job (a parked socket, a job waiting for a place). A job that finds every
//   place held waits for one without a thread; a connection that waits for its next
//   request parks without a thread, its socket in the pool's epoll set.
// - A job that begins to wait gives its place up as it begins, and takes one again to go
//   on. The waits the system's own calls make are marked (base::WaitScope: the HTTP
//   client, the process runner, an answer's write to a slow client, a sleep); a wait that
//   nothing marks (a lock, another library's read) is found by the detector, a thread of
//   idle priority that looks at the places every kWatchEvery while work waits for one (it
//   runs on a core that would idle, which is what a holder that sleeps leaves, and never
//   preempts a request): a holder whose CPU time has not grown and that the system has
//   asleep, twice in a row, loses its place (the watcher takes it at once), and waits for
//   one at its next ComputePoint, marked wait or request. So such a wait holds its place
//   about 0.3 ms. Where other processes keep every core busy the detector may not run;
//   the watcher's own looks (every kWatchClose or kWatchSeldom) find such a holder then.
// - Who gets a place that frees: the work that has computed little (jobs not yet run, the
//   parked connections whose next request has come, and running jobs back from a wait
//   whose request has had less than long_after of CPU on places, as the watcher counts
//   it), in the order it came, but for the parked connections, which only a look at their
//   sockets finds: beside the others they take every other place that frees (a look that
//   takes what has come, and waits for nothing while the others wait); then the work that
//   has computed at length, by rank: first
//   what has only just passed long_after (less than kFarPast times it), then the rest, each
//   in the order its requests came. So of the heavy requests the oldest is done first
//   rather than all of them late, and one that has only just passed long_after does not
//   wait for every older heavy one (while no fresher work waits, the watcher asks the
//   holder among it that ranks last to give its place up at its next ComputePoint when
//   one that ranks before it waits to go on).
//   While fresher work waits, the work that has computed at length is owed kLongShare of
//   the places' time, and holds at most long_places_ of them: the watcher counts what it
//   gets, asks the holder among it that ranks last to give its place up at its next
//   ComputePoint once it has had kLongSlice more than its share (or holds more places),
//   and a place that frees goes to it while it is owed. So a heavy request holds
//   fresh ones back by about a slice, and is never starved; one that reaches no
//   ComputePoint within step_aside of being asked runs on without its place (the
//   watcher takes it).
//
// Within a core the kernel shares the CPU between the loop and the handler thread, and
// they take turns finer than its tick (4 ms at 250 Hz), at which two threads that both
// have work would otherwise alternate: the loops ask for a short time slice, so that a
// loop woken by work comes before a handler thread; a handler thread about to run a job
// lets a loop go first that has had work for kLoopWaits without sleeping (on a kernel that
// grants no slice of a thread's own, which would run this thread to the end of its long
// slice first, also one that has been woken and not run yet: its epoll set has events), at
// most once in kGiveWayEvery, asking for a slice a little longer than a loop's, so that giving way
// costs it little of its share; so does one that computes at length, at its next
// ComputePoint, when the watcher sees a loop that waits; and a loop lets the handler thread go
// after a turn that had work while every place is taken and more work waits. Nothing else
// decides who runs.
//
// Invariants:
// - At most `places` threads hold a place (placed_, place_list_); a thread that holds none
//   computes only until its next ComputePoint, marked wait or request (then it waits for
//   one), or, started beyond the places for a caller that would not wait, its own job.
// - Whenever a place is free, no work that could take it waits: every step that frees one
//   or adds waiting work gives the free places out (GrantPlaces) under mu_.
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
// - The threads, the watcher's too, are joined by Stop: none outlives it. No step of
//   handing a job over or of taking a place allocates, but a parking slot's first use in
//   each run of 256 (nothrow: when it cannot be had the job does not park).
//
// Lock order: watch_mu_ before mu_; mu_ and park_mu_ are never held together; a job runs
// under none. The detector takes no lock.
#include "base/http/handler_pool.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "base/thread_runner.h"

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
// by each handler thread at most once in kGiveWayEvery; closer (kLoopWaitsNoSlice, once in
// kGiveWayEveryNoSlice, and a loop woken but not yet run too) on a kernel that grants no
// slice of a thread's own, where a woken loop would otherwise wait for the end of a handler
// thread's long slice; with slices it preempts the handler thread itself, and the closer
// look would only cost the handler threads. The slices asked of the scheduler:
// a loop's shorter than a handler thread's, so that a loop woken by work comes before it.
constexpr std::int64_t kLoopWaits = 200'000;            // ns
constexpr std::int64_t kGiveWayEvery = 500'000;         // ns
constexpr std::int64_t kLoopWaitsNoSlice = 100'000;     // ns
constexpr std::int64_t kGiveWayEveryNoSlice = 200'000;  // ns
constexpr std::uint64_t kLoopSlice = 100'000;           // ns, the least the scheduler grants
constexpr std::uint64_t kHandlerSlice = 200'000;        // ns

// While work waits for a place, the detector (of idle priority: it runs when a core would
// idle, which is when a holder sleeps) looks at the holders every kWatchEvery, and so does
// the watcher at its own looks. A holder whose CPU time grew by less than a quarter of the
// time between two looks is asked of the system whether it sleeps; seen asleep at
// kAsleepLooks looks in a row, it waits on something, and the watcher takes its place.
constexpr auto kWatchEvery = std::chrono::microseconds(100);
constexpr int kAsleepLooks = 2;
// The watcher keeps the share of the work that computes at length: it looks every
// kWatchClose while there is such work (or a holder was asked to give way), else every
// kWatchSeldom, so that a crowd of cheap requests is not preempted by its looks. Not as
// often as the detector: it runs at the requests' priority, and a look (a switch to it and
// back, the holders' clocks) costs their cores about 10 us, a tenth of a core at 0.1 ms
// (a long upload beside a crowd of cheap requests has it look closely all along).
constexpr auto kWatchClose = std::chrono::microseconds(250);
constexpr auto kWatchSeldom = std::chrono::milliseconds(1);
// How long a thread that has a place to give to the work that computed at length first
// waits for the parked connections' next requests.
constexpr auto kQuickLook = std::chrono::microseconds(100);
// The share of the places' time owed to the work that has computed at length while fresher
// work waits, and the slice by which its holders may pass it before one is asked to give
// its place up.
// A third, not a quarter: a holder shares its core with the loops and the watchers, and
// with a quarter of the places' time such a request kept about a fifth of its rate alone
// beside a crowd of cheap ones.
constexpr double kLongShare = 1.0 / 3.0;
constexpr std::int64_t kLongSlice = 1'000'000;  // ns
// A request past long_after has only just computed at length until it has had kFarPast
// times as much: it goes on before those that have computed longer (a cheap request that
// met a slow first allocation, say, waits for no heavy one), which among themselves go in
// the order their requests came.
constexpr std::int64_t kFarPast = 8;

// Why a running job is asked to its next ComputePoint.
constexpr std::uint32_t kTurnYield = 1;    // give the place to fresher work
constexpr std::uint32_t kTurnRegain = 2;   // its place was taken: wait for one
constexpr std::uint32_t kTurnGiveWay = 4;  // a loop waits for the CPU
// How long the detector's ask to move to the core it found idle holds.
constexpr std::int64_t kMoveAskedFor = 1'000'000;  // ns

// Asks the scheduler for time slices of this length for the calling thread. Kernels that
// grant fair-scheduled threads no slice of their own ignore it, and so does this.
// Whether the kernel took a loop's request for a short slice (it ignores it where it has none).
std::atomic<bool> slices_granted{true};

bool AskForSlice(std::uint64_t ns) {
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
  if (policy != SCHED_OTHER && policy != SCHED_BATCH) return true;
  attr.size = sizeof attr;
  attr.policy = static_cast<std::uint32_t>(policy);
  attr.nice = ::getpriority(PRIO_PROCESS, 0);
  attr.runtime = ns;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

std::int64_t SteadyNs(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t NowNs() { return SteadyNs(SteadyClock::now()); }

// Waits while `word` is `seen`, up to `limit` (none: until woken).
void FutexWait(const std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* limit) {
  (void)::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, limit,
                  nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word) {
  word.fetch_add(1);
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                  0);
}

timespec Span(std::chrono::nanoseconds d) {
  return timespec{static_cast<time_t>(d.count() / 1'000'000'000),
                  static_cast<long>(d.count() % 1'000'000'000)};
}

// A thread's CPU time so far (ns), -1 when it cannot be read (the thread ended).
std::int64_t CpuNs(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The state /proc gives the thread ('R' running or runnable, 'S' or 'D' asleep, ...); 0
// when it cannot be read.
char ThreadState(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // "tid (name) S ...": the name may hold anything, the state follows its last ')'.
  const char* end = std::strrchr(text, ')');
  if (end == nullptr || end[1] != ' ') return 0;
  return end[2];
}

// Whether the system has the thread asleep (waiting on something, not running nor
// runnable).
bool Asleep(pid_t tid) {
  const char state = ThreadState(tid);
  return state == 'S' || state == 'D';
}

}  // namespace

// One handler thread: its slot is where a job is put for it while it is idle; it is the
// runner (base::ThreadRunner) of the jobs it runs.
struct alignas(64) HandlerThread final : base::ThreadRunner {  // a cache line of its own
  HandlerPool* pool = nullptr;
  pthread_t thread{};
  HandlerJob* first = nullptr;  // the job it was made for; null: made to look for work
  // Under the pool's mu_:
  HandlerJob* slot = nullptr;  // a job given to it while idle
  bool woken = false;          // given a place while idle, to look for work
  int place = -1;              // the place it holds; -1: none
  bool resuming = false;       // its job waits for a place to go on, in resumers' list
  bool resuming_long = false;  // which list
  int resume_level = 0;        // its Level as it began to wait there
  bool granted = false;        // given a place (or let go by Stop) while resuming
  bool handed_core = false;    // woken on the core of the thread that gave it its place
  std::uint64_t ticket = 0;    // its turn among the resumers
  HandlerThread* resume_prev = nullptr;
  HandlerThread* resume_next = nullptr;
  // Written by the thread or under mu_, read by the watcher without it:
  std::atomic<bool> placed{false};
  std::atomic<bool> in_job{false};   // runs a job: the runner's calls act only then
  std::atomic<bool> looking{false};  // holds its place to look for work, woken when work waits
  std::atomic<bool> waking{false};   // given a place while resuming, not yet running
  // CPU time (ns) its request has had on places, as the watcher has seen it.
  std::atomic<std::int64_t> attained{0};
  std::atomic<std::int64_t> hold_since{0};     // steady ns this hold (or its request) began
  std::atomic<std::int64_t> yield_asked{0};    // steady ns it was asked to give way; 0: not
  std::atomic<std::int64_t> request_began{0};  // steady ns its request began
  std::atomic<pid_t> tid{0};
  std::atomic<bool> has_clock{false};
  clockid_t cpu_clock{};  // written before has_clock
  // Raised for the job's next ComputePoint, with why (kTurn*).
  std::atomic<bool> turn_wanted{false};
  std::atomic<std::uint32_t> turn_why{0};
  // The core the detector found idle while this thread waited to run behind others on its
  // own, and when: it moves itself there at its next job or compute point.
  std::atomic<int> move_to{-1};
  std::atomic<std::int64_t> move_asked{0};
  std::int64_t gave_way_at = 0;  // the thread's own
  std::condition_variable wake;

  // base::ThreadRunner
  void WaitBegins() noexcept override { pool->WaitBegins(*this); }
  void WaitEnds() noexcept override { pool->Regain(*this); }
  void TakeTurn() noexcept override { pool->TakeTurn(*this); }
};

struct HandlerPool::ParkSlot {
  std::uint32_t generation = 0;
  HandlerJob* job = nullptr;  // parked here; null: free
  bool registering = false;   // its thread is putting the socket in the set
  bool fired = false;         // its event came meanwhile: its thread goes on with it
  std::uint32_t next_free = HandlerJob::kNotParked;
};

struct HandlerPool::Place {
  std::atomic<HandlerThread*> holder{nullptr};  // written under mu_
  // The hold (its hold_since) the detector found asleep, for the watcher to take; 0: none.
  std::atomic<std::int64_t> asleep{0};
};

// The detector's or the watcher's last look at one place.
struct HandlerPool::Look {
  static constexpr int kTaken = -1;  // in asleep: its place is to be taken
  HandlerThread* holder = nullptr;
  std::int64_t since = 0;  // its hold's
  std::int64_t cpu = -1;   // the holder's CPU time then
  int asleep = 0;          // looks in a row it was found asleep
};

HandlerPool::HandlerPool(Options options)
    : options_(options),
      places_(std::clamp<std::size_t>(options.places ? options.places : options.max_threads, 1,
                                      std::max<std::size_t>(options.max_threads, 1))),
      long_after_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(options.long_after).count()),
      workers_(new Worker[options.max_threads]),
      place_list_(new Place[places_]),
      detect_looks_(new Look[places_]),
      act_looks_(new Look[places_]),
      long_places_(std::max<std::size_t>(
          1, static_cast<std::size_t>(std::ceil(kLongShare * static_cast<double>(places_))))) {
  attr_ok_ = ::pthread_attr_init(&attr_) == 0;
  hand_cores_ = ::sched_getaffinity(0, sizeof all_cpus_, &all_cpus_) == 0 && CPU_COUNT(&all_cpus_) > 1;
  if (attr_ok_) (void)::pthread_attr_setstacksize(&attr_, options_.stack_bytes);
  for (auto* list : {&unused_, &idle_, &ended_}) list->reserve(options_.max_threads);
  for (std::size_t i = options_.max_threads; i-- > 0;) {
    workers_[i].pool = this;
    unused_.push_back(&workers_[i]);
  }
  loop_busy_since_.reset(new std::atomic<std::int64_t>[std::max<std::size_t>(options_.loops, 1)]);
  loop_fds_.reset(new std::atomic<int>[std::max<std::size_t>(options_.loops, 1)]);
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.loops, 1); ++i) {
    loop_busy_since_[i] = kNever;
    loop_fds_[i] = -1;
  }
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
  // Places bound nothing when there are as many as threads: nothing to watch then. Without
  // its thread (none could be made) waits that nobody marks keep their places.
  if (options_.watch && places_ < options_.max_threads && attr_ok_) {
    watcher_started_ = ::pthread_create(
                           &watcher_, &attr_,
                           [](void* self) -> void* {
                             static_cast<HandlerPool*>(self)->WatcherMain();
                             return nullptr;
                           },
                           this) == 0;
    detector_started_ = watcher_started_ && options_.detector &&
                        ::pthread_create(
                            &detector_, &attr_,
                            [](void* self) -> void* {
                              static_cast<HandlerPool*>(self)->DetectorMain();
                              return nullptr;
                            },
                            this) == 0;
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
  parked_went_last_ = false;
  return job;
}

void HandlerPool::TakePlace(Worker& w, std::int64_t now) {
  for (std::size_t i = 0; i < places_; ++i) {
    if (place_list_[i].holder.load(std::memory_order_relaxed) == nullptr) {
      place_list_[i].holder.store(&w, std::memory_order_release);
      w.place = static_cast<int>(i);
      break;
    }
  }
  w.hold_since.store(now, std::memory_order_relaxed);
  w.placed = true;
  // The last place taken while work still waits (jobs, threads to go on, parked jobs that may
  // have nobody to look at them): the watcher and the detector look, if they slept.
  if (++placed_ >= places_ && (waiting_count_.load(std::memory_order_relaxed) > 0 ||
                               resuming_count_.load(std::memory_order_relaxed) > 0 ||
                               parked_count_.load(std::memory_order_relaxed) > 0)) {
    WakeWatcher();
  }
}

void HandlerPool::LeavePlace(Worker& w, std::int64_t now) {
  if (!w.placed) return;
  w.hold_since.store(0, std::memory_order_relaxed);
  if (w.place >= 0) place_list_[w.place].holder.store(nullptr, std::memory_order_release);
  w.place = -1;
  w.placed = false;
  --placed_;
}

int HandlerPool::Level(std::int64_t attained) const {
  if (attained < long_after_ns_) return 0;
  return attained < kFarPast * long_after_ns_ ? 1 : 2;
}

bool HandlerPool::RanksBefore(int level, std::int64_t began, int other_level, std::int64_t other_began) {
  return level < other_level || (level == other_level && began < other_began);
}

bool HandlerPool::IsLong(const Worker& w) const {
  // CPU time, not time held: a cheap request on a crowded core holds its place a while.
  return w.attained.load(std::memory_order_relaxed) >= long_after_ns_;
}

bool HandlerPool::LongOwed() const {
  return long_owed_.load(std::memory_order_relaxed) > 0 && LongHolding() < long_places_;
}

std::size_t HandlerPool::LongHolding() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < places_; ++i) {
    const Worker* h = place_list_[i].holder.load(std::memory_order_relaxed);
    if (h && h->in_job.load(std::memory_order_relaxed) && IsLong(*h)) ++n;
  }
  return n;
}

bool HandlerPool::ThreadToBeHad() const {
  return !idle_.empty() || (threads_ < options_.max_threads && !unused_.empty());
}

HandlerPool::Next HandlerPool::NextInLine() const {
  HandlerJob* fresh = waiting_.front();
  const bool look = look_wanted_.load(std::memory_order_relaxed);
  const bool fresher_waits = fresh != nullptr || short_resumers_ != nullptr || look;
  // Beside fresher work, the work that computed at length has a place while it is owed
  // place time, and no more of them than its share.
  if (long_resumers_ && (!fresher_waits || LongOwed())) return Next::kLongResumer;
  if (look) return Next::kLook;
  if (short_resumers_ && (!fresh || short_resumers_->ticket < fresh->ticket_)) return Next::kShortResumer;
  if (fresh) return Next::kFresh;
  return Next::kNone;
}

bool HandlerPool::ParkedTurn(Next next, bool polled) {
  // The parked jobs whose next request has come are work that has computed little too, but
  // only a look finds them: beside the jobs not yet run and those back from a wait, they
  // take every other place that frees.
  if (next != Next::kFresh && next != Next::kShortResumer) return false;
  if (parked_went_last_ || parked_count_.load() == 0 || park_waiters_.load() > 0) return false;
  // A thread is woken for the look only when something has come; a thread that frees the
  // place and looks itself finds out by looking.
  if (polled && (!ThreadToBeHad() || !ParkedWait())) return false;
  parked_went_last_ = true;
  return true;
}

void HandlerPool::AddResumer(Worker& w) {
  w.resuming = true;
  w.granted = false;
  w.resume_prev = w.resume_next = nullptr;
  w.ticket = next_ticket_++;
  w.resume_level = Level(w.attained.load(std::memory_order_relaxed));
  w.resuming_long = w.resume_level > 0;
  Worker*& first = w.resuming_long ? long_resumers_ : short_resumers_;
  Worker*& last = w.resuming_long ? long_resumers_last_ : short_resumers_last_;
  // Those that have computed at length go on by their rank: the level of the CPU time they
  // have had, then the order their requests came.
  Worker* after = last;
  if (w.resuming_long) {
    const std::int64_t mine = w.request_began.load(std::memory_order_relaxed);
    while (after && RanksBefore(w.resume_level, mine, after->resume_level,
                                after->request_began.load(std::memory_order_relaxed)))
      after = after->resume_prev;
  }
  w.resume_prev = after;
  w.resume_next = after ? after->resume_next : first;
  if (after) {
    after->resume_next = &w;
  } else {
    first = &w;
  }
  if (w.resume_next) {
    w.resume_next->resume_prev = &w;
  } else {
    last = &w;
  }
  if (!w.resuming_long) short_resuming_count_.fetch_add(1);
  resuming_count_.fetch_add(1);
  NoteFirstLongResumer();
}

void HandlerPool::NoteFirstLongResumer() {
  first_long_level_.store(long_resumers_ ? long_resumers_->resume_level : std::numeric_limits<int>::max(),
                          std::memory_order_relaxed);
  first_long_began_.store(
      long_resumers_ ? long_resumers_->request_began.load(std::memory_order_relaxed) : kNever,
      std::memory_order_relaxed);
}

void HandlerPool::RemoveResumer(Worker& w) {
  if (!w.resuming) return;
  if (w.resume_prev) {
    w.resume_prev->resume_next = w.resume_next;
  } else if (w.resuming_long) {
    long_resumers_ = w.resume_next;
  } else {
    short_resumers_ = w.resume_next;
  }
  if (w.resume_next) {
    w.resume_next->resume_prev = w.resume_prev;
  } else {
    (w.resuming_long ? long_resumers_last_ : short_resumers_last_) = w.resume_prev;
  }
  if (!w.resuming_long) short_resuming_count_.fetch_sub(1);
  resuming_count_.fetch_sub(1);
  NoteFirstLongResumer();
  w.resume_prev = w.resume_next = nullptr;
  w.resuming = false;
}

void HandlerPool::HandCore(Worker& w) {
  if (!std::exchange(hand_core_now_, false)) return;
  const pid_t tid = w.tid.load();
  const int cpu = ::sched_getcpu();
  if (tid == 0 || cpu < 0) return;  // not running yet: it starts where the kernel puts it
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  // The thread sleeps: only where it is woken changes, nothing moves now.
  if (::sched_setaffinity(tid, sizeof here, &here) == 0) w.handed_core = true;
}

void HandlerPool::TakeBackCores(Worker& w) {
  if (!std::exchange(w.handed_core, false)) return;
  // Running on one of them already: the kernel moves nothing.
  (void)::sched_setaffinity(0, sizeof all_cpus_, &all_cpus_);
}

void HandlerPool::AskToMove(Worker& w, std::int64_t now) const {
  const int cpu = ::sched_getcpu();
  if (!hand_cores_ || cpu < 0 || !CPU_ISSET(cpu, &all_cpus_)) return;
  w.move_asked.store(now, std::memory_order_relaxed);
  w.move_to.store(cpu, std::memory_order_release);
  w.turn_wanted.store(true);
}

void HandlerPool::MoveIfAsked(Worker& w) {
  if (w.move_to.load(std::memory_order_relaxed) < 0) return;
  const int cpu = w.move_to.exchange(-1, std::memory_order_acquire);
  // An ask of a while ago says nothing of the core now.
  if (cpu < 0 || NowNs() - w.move_asked.load(std::memory_order_relaxed) > kMoveAskedFor ||
      cpu == ::sched_getcpu())
    return;
  cpu_set_t there;
  CPU_ZERO(&there);
  CPU_SET(cpu, &there);
  // Bound there, the running thread is there as the call returns; the next call lets it run
  // anywhere again before it runs anything else (bound by another thread, it would stay
  // bound until that one ran again, and so would what it made meanwhile).
  if (::sched_setaffinity(0, sizeof there, &there) == 0)
    (void)::sched_setaffinity(0, sizeof all_cpus_, &all_cpus_);
}

void HandlerPool::GrantTo(Worker& w, std::int64_t now) {
  RemoveResumer(w);
  parked_went_last_ = false;
  TakePlace(w, now);
  HandCore(w);
  w.granted = true;
  // Until it runs (it has to take mu_ first), it is not one the watcher may find asleep.
  w.waking.store(true);
  w.wake.notify_one();
}

void HandlerPool::GrantPlaces(std::int64_t now, bool looker, bool handing) {
  bool no_thread = false;  // one could not be made just now
  // The first thread woken for a place gets this core, when the caller is about to stop.
  hand_core_now_ = hand_cores_ && handing;
  struct Done {
    bool& now;
    ~Done() { now = false; }
  } done{hand_core_now_};
  while (!stopping_ && placed_ < places_) {
    Next next = NextInLine();
    if (ParkedTurn(next, true)) next = Next::kLook;
    // A job not yet run needs a thread too (and so does a look at the parked ones): while
    // none can be had, the threads that wait to go on have theirs.
    if ((next == Next::kFresh || next == Next::kLook) && (no_thread || !ThreadToBeHad())) {
      look_wanted_.store(false, std::memory_order_relaxed);
      if (short_resumers_) {
        next = Next::kShortResumer;
      } else if (long_resumers_) {
        next = Next::kLongResumer;
      } else {
        return;
      }
    }
    switch (next) {
      case Next::kLongResumer:
        GrantTo(*long_resumers_, now);
        continue;
      case Next::kShortResumer:
        GrantTo(*short_resumers_, now);
        continue;
      case Next::kLook:
        look_wanted_.store(false, std::memory_order_relaxed);
        no_thread = !StartThread(nullptr, true);
        continue;
      case Next::kFresh: {
        HandlerJob* job = TakeWaiting();
        if (!StartThread(job, true)) {
          // No thread could be made: it waits on, first in line, for one that frees.
          job->waiting_ = true;
          waiting_.PushFront(job);
          waiting_count_.fetch_add(1);
          no_thread = true;
        }
        continue;
      }
      case Next::kNone:
        // Parked jobs with nobody looking: one thread looks.
        if (!looker && parked_count_.load() > 0 && park_waiters_.load() == 0)
          (void)StartThread(nullptr, true);
        return;
    }
  }
}

bool HandlerPool::StartThread(HandlerJob* job, bool placed, Start* failed) {
  const std::int64_t now = NowNs();
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->slot = job;
    w->woken = job == nullptr;
    if (placed) {
      TakePlace(*w, now);
      HandCore(*w);
    }
    ++busy_;
    w->wake.notify_one();
    return true;
  }
  if (threads_ >= options_.max_threads || unused_.empty()) return false;
  Worker* w = unused_.back();
  w->first = job;
  w->slot = nullptr;
  w->woken = false;
  if (placed) TakePlace(*w, now);
  if (!attr_ok_ || ::pthread_create(&w->thread, &attr_, &HandlerPool::ThreadMain, w) != 0) {
    LeavePlace(*w, now);
    if (failed) *failed = Start::kNoThread;
    return false;
  }
  unused_.pop_back();
  ++threads_;
  ++busy_;
  return true;
}

void HandlerPool::WakeLookers() {
  // A thread that holds a place and waits for a parked job's socket lets the work have it.
  if (park_waiters_.load() > 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(park_wake_, &one, sizeof one);
  }
}

bool HandlerPool::Contended() const {
  if (placed_.load() < places_) return false;
  // Work waits for a place, or parked jobs for a thread to look at them.
  return waiting_count_.load() > 0 || resuming_count_.load() > 0 ||
         (parked_count_.load() > 0 && park_waiters_.load() == 0);
}

bool HandlerPool::ParkedWait() const {
  if (parked_count_.load() == 0 || park_waiters_.load() > 0 || park_epoll_ < 0) return false;
  pollfd polled{park_epoll_, POLLIN, 0};
  return ::poll(&polled, 1, 0) > 0;
}

void HandlerPool::WakeWatcher() {
  // Only one that sleeps until there is contention: a looking one sees it at its next look.
  if (!watcher_started_) return;
  if (watcher_idle_.load(std::memory_order_relaxed) && watcher_idle_.exchange(false)) FutexWake(watch_word_);
  if (detector_idle_.load(std::memory_order_relaxed) && detector_idle_.exchange(false))
    FutexWake(detect_word_);
}

HandlerPool::Start HandlerPool::Submit(HandlerJob* job, bool may_wait) {
  std::lock_guard lock(mu_);
  if (stopping_) return Start::kNoThread;
  Start failed = Start::kFull;
  // A place is free, and no work waits that came before it.
  if (placed_ < places_ && waiting_count_.load() == 0 && resuming_count_.load() == 0) {
    if (StartThread(job, true, &failed)) return Start::kRunning;
  } else if (!may_wait) {
    // A server that never queues runs it beyond the places, as long as a thread is had.
    if (StartThread(job, false, &failed)) return Start::kRunning;
  }
  if (failed == Start::kNoThread) return Start::kNoThread;
  if (!may_wait) return Start::kFull;
  waiting_count_.fetch_add(1);
  job->waiting_ = true;
  job->ticket_ = next_ticket_++;
  waiting_.PushBack(job);
  WakeLookers();
  WakeWatcher();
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

void HandlerPool::WaitBegins(Worker& w) {
  if (!w.in_job.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  if (!w.placed) return;
  const std::int64_t now = NowNs();
  LeavePlace(w, now);
  GrantPlaces(now, false, true);  // it is about to wait
}

void HandlerPool::Regain(Worker& w) {
  if (!w.in_job.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(mu_);
  w.turn_why.fetch_and(~kTurnRegain);
  if (w.placed || stopping_) return;
  const std::int64_t now = NowNs();
  if (placed_ < places_ && waiting_count_.load() == 0 && resuming_count_.load() == 0) {
    TakePlace(w, now);
    return;
  }
  AwaitPlace(lock, w, now);
}

void HandlerPool::AwaitPlace(std::unique_lock<std::mutex>& lock, Worker& w, std::int64_t now) {
  AddResumer(w);
  // A place may be free that the work before it cannot take (no thread for it). It waits
  // for one, unless that is its own.
  GrantPlaces(now, false, true);
  if (!w.granted) {
    WakeLookers();
    WakeWatcher();
  }
  w.wake.wait(lock, [&] { return w.granted || stopping_; });
  TakeBackCores(w);
  RemoveResumer(w);  // let go by Stop
  w.granted = false;
  w.waking.store(false);
}

void HandlerPool::TakeTurn(Worker& w) {
  if (!w.in_job.load(std::memory_order_relaxed)) return;
  w.turn_wanted.store(false);
  MoveIfAsked(w);
  const std::uint32_t why = w.turn_why.exchange(0);
  if (why & kTurnGiveWay) GiveWayToLoops(w.gave_way_at);
  if (why & kTurnYield) {
    std::unique_lock lock(mu_);
    w.yield_asked.store(0, std::memory_order_relaxed);
    if (w.placed && !stopping_) {
      const std::int64_t now = NowNs();
      LeavePlace(w, now);
      AwaitPlace(lock, w, now);
      return;
    }
  }
  if (!w.placed.load()) Regain(w);
}

void HandlerPool::RequestBegins(HandlerRoom& room) {
  Worker& w = *room.thread;
  MoveIfAsked(w);
  if (!w.placed.load()) Regain(w);
  const std::int64_t began = NowNs();
  w.attained.store(0, std::memory_order_relaxed);
  w.request_began.store(began, std::memory_order_relaxed);
  w.yield_asked.store(0, std::memory_order_relaxed);
  if (w.placed.load(std::memory_order_relaxed)) w.hold_since.store(began, std::memory_order_relaxed);
}

void HandlerPool::Watch(SteadyClock::time_point at, bool on_idle_core) {
  Detect(SteadyNs(at), on_idle_core);
  Act(SteadyNs(at));
}

bool HandlerPool::Detect(std::int64_t now, bool on_idle_core) {
  const std::int64_t dt = last_detect_ != 0 ? now - last_detect_ : 0;
  last_detect_ = now;
  bool found = false;
  bool asked = false;  // one holder asked to move, at most, each look
  for (std::size_t i = 0; i < places_; ++i) {
    Look& s = detect_looks_[i];
    Worker* h = place_list_[i].holder.load(std::memory_order_acquire);
    const std::int64_t since = h ? h->hold_since.load(std::memory_order_relaxed) : 0;
    // Only a job's hold can wait on something: not a look for work, nor one given a place
    // that has yet to run.
    if (!h || !h->in_job.load() || h->looking.load() || h->waking.load()) {
      s = Look{};
      continue;
    }
    const std::int64_t cpu = h->has_clock.load() ? CpuNs(h->cpu_clock) : -1;
    if (s.holder != h || s.since != since) {
      s = Look{.holder = h, .since = since, .cpu = cpu};
      continue;
    }
    const std::int64_t last = std::exchange(s.cpu, cpu);
    if (cpu < 0 || last < 0 || dt <= 0) continue;
    const pid_t tid = h->tid.load();
    const std::int64_t grew = cpu - last;
    const char state = grew < dt / 2 && tid != 0 ? ThreadState(tid) : 0;
    if (grew >= dt / 4 || (state != 'S' && state != 'D')) {
      s.asleep = 0;
      // Runnable, yet it ran less than half the time: it waits behind another thread on its
      // core while this one has nothing else to run.
      if (on_idle_core && state == 'R' && !asked) {
        AskToMove(*h, now);
        asked = true;
      }
    } else if (++s.asleep >= kAsleepLooks) {
      place_list_[i].asleep.store(since);
      s = Look{};
      found = true;
    }
  }
  return found;
}

void HandlerPool::Act(std::int64_t now) {
  std::lock_guard watching(watch_mu_);
  const std::int64_t dt = last_watch_ != 0 ? std::clamp<std::int64_t>(now - last_watch_, 0, 10'000'000) : 0;
  last_watch_ = now;
  bool fresher_waits = waiting_count_.load() > 0 || short_resuming_count_.load() > 0;
  const bool long_resumes = resuming_count_.load() > short_resuming_count_.load();
  const std::int64_t step_aside_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.step_aside).count();
  // What this look decides, acted on below under mu_: the holders found asleep (or asked
  // and not giving way), the holder to ask, whom to tell that a loop waits.
  Worker* ask = nullptr;
  Worker* last = nullptr;  // the long holder that ranks last
  int last_level = 0;
  std::int64_t last_began = 0;
  bool asked_pending = false;
  std::size_t long_holding = 0;
  bool any_take = false;
  bool any_looker = false;
  const bool loop_waits = options_.loops > 0 && LoopWaitsLong(now);
  for (std::size_t i = 0; i < places_; ++i) {
    Look& s = act_looks_[i];
    Worker* h = place_list_[i].holder.load(std::memory_order_acquire);
    if (!h || !h->in_job.load() || h->looking.load() || h->waking.load()) {
      any_looker = any_looker || (h && h->looking.load());
      s = Look{};
      continue;
    }
    // What its request has computed on the place since the last look.
    const std::int64_t since = h->hold_since.load(std::memory_order_relaxed);
    const std::int64_t cpu = h->has_clock.load() ? CpuNs(h->cpu_clock) : -1;
    const bool same = s.holder == h && s.since == since && cpu >= 0 && s.cpu >= 0;
    const std::int64_t grew = same && cpu > s.cpu ? cpu - s.cpu : 0;
    if (grew > 0) h->attained.fetch_add(grew);
    // The detector's look, for when it gets no CPU (other processes keep every core busy).
    int asleep = 0;
    if (same && dt > 0 && cpu - s.cpu < dt / 4) {
      const pid_t tid = h->tid.load();
      if (tid != 0 && Asleep(tid)) asleep = s.asleep + 1;
    }
    s = Look{.holder = h, .since = since, .cpu = cpu, .asleep = asleep};
    bool take = place_list_[i].asleep.load() == since || asleep >= kAsleepLooks;
    if (IsLong(*h)) {
      ++long_holding;
      const std::int64_t asked = h->yield_asked.load(std::memory_order_relaxed);
      const std::int64_t held = h->attained.load(std::memory_order_relaxed);
      if (asked != 0) {
        asked_pending = true;
        take = take || now - asked >= step_aside_ns;  // it reached no ComputePoint: it runs on without
      } else {
        const int level = Level(held);
        const std::int64_t began = h->request_began.load(std::memory_order_relaxed);
        if (!last || RanksBefore(last_level, last_began, level, began)) {
          last = h;
          last_level = level;
          last_began = began;
        }
      }
      if (loop_waits) {
        h->turn_why.fetch_or(kTurnGiveWay);
        h->turn_wanted.store(true);
      }
    }
    if (take) {
      s.asleep = Look::kTaken;  // acted on below
      any_take = true;
    }
  }
  // Parked jobs whose sockets have something, with no thread to look at them, wait too.
  const bool parked_wait = !any_looker && ParkedWait();
  look_wanted_.store(parked_wait, std::memory_order_relaxed);
  fresher_waits = fresher_waits || parked_wait;
  // What the work that computed at length is owed, while fresher work waits beside it.
  std::int64_t owed = long_owed_.load(std::memory_order_relaxed);
  if (long_holding == 0 && !long_resumes) {
    owed = 0;  // nothing is owed to work that is not there
  } else if (fresher_waits) {
    // Only time beside fresher work counts: alone, the work that computed at length takes
    // what is free.
    owed += static_cast<std::int64_t>(static_cast<double>(dt) * kLongShare * static_cast<double>(places_)) -
            dt * static_cast<std::int64_t>(long_holding);
    owed = std::clamp(owed, -2 * kLongSlice, kLongSlice);
  }
  long_owed_.store(owed, std::memory_order_relaxed);
  if (fresher_waits && (owed < -kLongSlice || long_holding > long_places_) && !asked_pending) ask = last;
  // Among itself, the work that computed at length goes by rank: one that has had less
  // CPU time, or as much and came first, does not wait for the whole of a holder that
  // ranks after it (a request back from a wait, its answer written to a slow client, say,
  // or one that has only just computed at length).
  if (!ask && !fresher_waits && !asked_pending && last &&
      RanksBefore(first_long_level_.load(std::memory_order_relaxed),
                  first_long_began_.load(std::memory_order_relaxed), last_level, last_began))
    ask = last;
  // Parked jobs beside cheap holders are looked at by those as they finish: no reason to look
  // more often for them.
  close_look_.store(long_holding > 0 || long_resumes || asked_pending, std::memory_order_relaxed);
  if (!any_take && !ask && !parked_wait) return;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < places_; ++i) {
    Look& s = act_looks_[i];
    if (s.asleep != Look::kTaken) continue;
    Worker* h = s.holder;
    const std::int64_t since = s.since;
    s = Look{};
    place_list_[i].asleep.store(0);
    // Still the holder of that place, in the same hold: it goes on without.
    if (place_list_[i].holder.load(std::memory_order_relaxed) != h || !h->in_job.load() ||
        h->looking.load() || h->waking.load() || h->hold_since.load(std::memory_order_relaxed) != since)
      continue;
    LeavePlace(*h, now);
    h->yield_asked.store(0, std::memory_order_relaxed);
    h->turn_why.fetch_or(kTurnRegain);
    h->turn_wanted.store(true);
  }
  // Still a holder that has computed at length (not one that has gone on to other work).
  if (ask && ask->placed && ask->in_job.load() && IsLong(*ask)) {
    ask->yield_asked.store(now, std::memory_order_relaxed);
    ask->turn_why.fetch_or(kTurnYield);
    ask->turn_wanted.store(true);
  }
  GrantPlaces(now);
}

void HandlerPool::WatcherMain() {
  ::pthread_setname_np(::pthread_self(), "http-watch");
  (void)AskForSlice(kLoopSlice);
  // Its looks are a fraction of a millisecond apart: the timer's default slack is half that.
  (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  const timespec every = Span(kWatchClose), seldom = Span(kWatchSeldom);
  for (;;) {
    // Read before anything is looked at, so that a wake-up meanwhile ends the wait below.
    const std::uint32_t seen = watch_word_.load();
    if (stopping_now_.load()) return;
    if (!Contended()) {
      {
        std::lock_guard watching(watch_mu_);
        last_watch_ = 0;  // the next look starts anew
      }
      watcher_idle_.store(true);
      // Told after it says it sleeps, so that work that begins to wait meanwhile either
      // sees it asleep (and wakes it) or is seen here.
      if (!Contended() && !stopping_now_.load()) FutexWait(watch_word_, seen, nullptr);
      watcher_idle_.store(false);
      continue;
    }
    Act(NowNs());
    FutexWait(watch_word_, seen, close_look_.load(std::memory_order_relaxed) ? &every : &seldom);
  }
}

void HandlerPool::DetectorMain() {
  ::pthread_setname_np(::pthread_self(), "http-detect");
  // Idle priority: it runs on a core that would otherwise idle, and never preempts work.
  // Where other processes keep every core busy it may not run at all: the watcher's own
  // looks find a sleeping holder then, later.
  sched_param idle{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
  (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  const timespec every = Span(kWatchEvery);
  for (;;) {
    const std::uint32_t seen = detect_word_.load();
    if (stopping_now_.load()) return;
    if (!Contended()) {
      last_detect_ = 0;
      detector_idle_.store(true);
      if (!Contended() && !stopping_now_.load()) FutexWait(detect_word_, seen, nullptr);
      detector_idle_.store(false);
      continue;
    }
    // A holder found asleep: the watcher takes its place now.
    if (Detect(NowNs(), true)) FutexWake(watch_word_);
    FutexWait(detect_word_, seen, &every);
  }
}

void HandlerPool::LoopThreadStarts() {
  if (!AskForSlice(kLoopSlice)) slices_granted.store(false, std::memory_order_relaxed);
}

void HandlerPool::LoopSleeps(std::size_t loop, int events_fd) {
  if (loop >= options_.loops) return;
  loop_busy_since_[loop].store(kNever, std::memory_order_relaxed);
  if (loop_fds_[loop].load(std::memory_order_relaxed) != events_fd) loop_fds_[loop].store(events_fd);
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
      resuming_count_.load(std::memory_order_relaxed) == 0 &&
      parked_count_.load(std::memory_order_relaxed) == 0)
    return;
  ::sched_yield();
}

bool HandlerPool::LoopWaitsLong(std::int64_t now) const {
  const std::int64_t waits = slices_granted.load(std::memory_order_relaxed) ? kLoopWaits : kLoopWaitsNoSlice;
  for (std::size_t i = 0; i < options_.loops; ++i) {
    const std::int64_t since = loop_busy_since_[i].load(std::memory_order_relaxed);
    if (since != kNever && now - since >= waits) return true;
  }
  return false;
}

bool HandlerPool::LoopWoken() const {
  // A loop asleep in its wait whose set has events has been woken and has not run yet: it
  // may be waiting for this thread's core.
  std::array<pollfd, 64> polled{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < options_.loops && n < polled.size(); ++i) {
    const int fd = loop_fds_[i].load(std::memory_order_relaxed);
    if (fd >= 0 && loop_busy_since_[i].load(std::memory_order_relaxed) == kNever)
      polled[n++] = pollfd{fd, POLLIN, 0};
  }
  return n > 0 && ::poll(polled.data(), n, 0) > 0;
}

void HandlerPool::GiveWayToLoops(std::int64_t& gave_way_at) {
  if (options_.loops == 0) return;
  const std::int64_t now = NowNs();
  const bool slices = slices_granted.load(std::memory_order_relaxed);
  if (now - gave_way_at < (slices ? kGiveWayEvery : kGiveWayEveryNoSlice)) return;
  // Looked at once in kGiveWayEvery at most: the look at the sleeping loops is a call.
  gave_way_at = now;
  if (LoopWaitsLong(now) || (!slices && LoopWoken())) {
    // The loop may be waiting for this core: it runs now, not at the next tick (or at the
    // end of this thread's slice, on a kernel that grants no slices of a thread's own).
    ::sched_yield();
    gave_way_at = NowNs();
  }
}

void* HandlerPool::ThreadMain(void* arg) {
  auto* self = static_cast<Worker*>(arg);
  ::pthread_setname_np(::pthread_self(), "http-handler");
  (void)AskForSlice(kHandlerSlice);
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
  // What the watcher asks the system of this thread.
  self->tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  clockid_t clock{};
  if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) {
    self->cpu_clock = clock;
    self->has_clock.store(true);
  }
  base::SetThreadRunner(self, &self->turn_wanted);
  // Made, or woken, without a job: given a place to look at the parked jobs.
  bool to_look = job == nullptr;
  // It has just looked at the parked jobs and found none that had something.
  bool looked = false;
  std::unique_lock lock(mu_);
  while (usable) {
    if (job) {
      // A job's account starts with it; what was asked of the thread before is moot.
      self->attained.store(0, std::memory_order_relaxed);
      const std::int64_t began = NowNs();
      self->request_began.store(began, std::memory_order_relaxed);
      if (self->placed) self->hold_since.store(began, std::memory_order_relaxed);
      self->yield_asked.store(0, std::memory_order_relaxed);
      self->turn_why.store(0);
      self->turn_wanted.store(false);
      self->in_job.store(true);
      lock.unlock();
      MoveIfAsked(*self);
      GiveWayToLoops(self->gave_way_at);
      job->Run(*room);
      room->resumed = false;
      lock.lock();
      self->in_job.store(false);
      // Parked: the job is no longer this thread's.
      if (std::exchange(room->parked, false)) job = nullptr;
    }
    const std::int64_t now = NowNs();
    HandlerJob* next = nullptr;
    bool look = false;
    bool quick = false;
    if (std::exchange(to_look, false) && self->placed && !stopping_ && parked_count_.load() > 0) {
      look = true;
      self->looking.store(true);
    } else {
      // Its place is free now, unless it takes the next job on it itself.
      LeavePlace(*self, now);
    }
    if (!look && !stopping_ && placed_ < places_) {
      Next in_line = NextInLine();
      if (!looked && ParkedTurn(in_line, false)) in_line = Next::kLook;
      if (in_line == Next::kFresh) {
        next = TakeWaiting();
        TakePlace(*self, now);
      } else if ((in_line == Next::kNone && parked_count_.load() > 0) || in_line == Next::kLook ||
                 (in_line == Next::kLongResumer && !looked && parked_count_.load() > 0 &&
                  park_waiters_.load() == 0 && !LongOwed())) {
        // Before a place goes to work that has computed at length for want of fresher
        // work, the parked requests that have come, or come within a moment, are looked at
        // (a quick look).
        quick = in_line == Next::kLongResumer;
        look_wanted_.store(false, std::memory_order_relaxed);
        TakePlace(*self, now);
        look = true;
        self->looking.store(true);
      }
    }
    if (!stopping_) GrantPlaces(now, look, !next && !look);  // going idle: it stops
    // Going idle, the thread holds no place as the connection goes back.
    const bool idle = !next && !look && !stopping_;
    bool kept = false;
    SteadyClock::time_point until;
    if (idle) {
      --busy_;
      idle_.push_back(self);
      kept = idle_.size() <= options_.kept_idle;
      until = SteadyClock::now() + options_.idle_end;
    }
    lock.unlock();
    if (job) job->HandBack();
    job = nullptr;
    if (look) next = AwaitParked(*room, quick);
    // A look that found nothing while other work waited: the place goes to that work.
    looked = !next && (quick || waiting_count_.load() > 0 || short_resuming_count_.load() > 0);
    lock.lock();
    if (look) {
      self->looking.store(false);
      // Its place computes now: the parked jobs may have nobody looking at them.
      if (next) WakeWatcher();
    }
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
    TakeBackCores(*self);
    if (self->slot || self->woken) {
      job = std::exchange(self->slot, nullptr);  // given with a place, counted busy
      to_look = job == nullptr;
      self->woken = false;
      continue;
    }
    // Stopping or idle too long: no job can reach it once it leaves the idle list.
    std::erase(idle_, self);
    ++busy_;  // undone below, with the thread
    break;
  }
  // Its place, if it held one (a thread that cannot run its job), goes to the work that
  // waits.
  LeavePlace(*self, NowNs());
  if (!stopping_) GrantPlaces(NowNs());
  --busy_;
  --threads_;
  base::SetThreadRunner(nullptr, nullptr);
  self->tid.store(0);
  self->has_clock.store(false);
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
    // Jobs that wait to go on do so without a place.
    for (Worker* list : {short_resumers_, long_resumers_}) {
      for (Worker* w = list; w; w = w->resume_next) w->wake.notify_one();
    }
    // Left set: every thread waiting for a parked job's socket sees it.
    if (park_wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(park_wake_, &one, sizeof one);
    }
  }
  if (watcher_started_ && !std::exchange(watcher_joined_, true)) {
    FutexWake(watch_word_);
    ::pthread_join(watcher_, nullptr);
    if (detector_started_) {
      FutexWake(detect_word_);
      ::pthread_join(detector_, nullptr);
    }
  }
  {
    std::unique_lock lock(mu_);
    all_ended_.wait(lock, [&] { return threads_ == 0; });
  }
  Reap();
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
  // With every place computing, nobody may be left to look at it.
  if (placed_.load() >= places_ && park_waiters_.load() == 0) WakeWatcher();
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
  if (!room.thread->placed.load() || waiting_count_.load() > 0 || resuming_count_.load() > 0 ||
      parked_count_.load() > 0 || stopping_now_.load()) {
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
  room.thread->looking.store(true);
  park_waiters_.fetch_add(1);
  if (waiting_count_.load() > 0 || resuming_count_.load() > 0 || stopping_now_.load()) {
    park_waiters_.fetch_sub(1);
    room.thread->looking.store(false);
    return Own::kOther;
  }
  std::array<pollfd, 3> polled{pollfd{fd, POLLIN | POLLRDHUP, 0}, pollfd{park_wake_, POLLIN, 0},
                               pollfd{park_epoll_, POLLIN, 0}};
  const int n = ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
  park_waiters_.fetch_sub(1);
  room.thread->looking.store(false);
  if (n > 0 && polled[0].revents != 0) return Own::kRead;
  return n == 0 ? Own::kQuiet : Own::kOther;
}

HandlerJob* HandlerPool::AwaitParked(HandlerRoom& room, bool quick) {
  for (;;) {
    if (stopping_now_.load()) return nullptr;
    epoll_event ev{};
    // What has come already; only when nothing has are the quiet ones handed back, so that
    // a connection whose request waits its turn is never taken for a quiet one.
    int n = ::epoll_wait(park_epoll_, &ev, 1, 0);
    // Beside other work that has computed little and waits for a place, a look takes what
    // has come (it was given the place for it) and waits for nothing; work that has
    // computed at length comes only after the parked requests that have come.
    if (n == 0 && (waiting_count_.load() > 0 || short_resuming_count_.load() > 0)) return nullptr;
    if (n == 0 && quick) {
      // A client with a pool of connections sends its next request a moment after its
      // answer: waited for that moment, it does not find every place taken by the work
      // that computed at length and wait for one of them to give its place up.
      park_waiters_.fetch_add(1);
      if (waiting_count_.load() > 0 || short_resuming_count_.load() > 0 || stopping_now_.load()) {
        park_waiters_.fetch_sub(1);
        return nullptr;
      }
      const timespec moment = Span(kQuickLook);
      n = ::epoll_pwait2(park_epoll_, &ev, 1, &moment, nullptr);
      park_waiters_.fetch_sub(1);
      if (n <= 0) return nullptr;
    } else if (n == 0) {
      if (resuming_count_.load() > 0) return nullptr;
      const auto due = HandBackQuiet();
      if (!due) return nullptr;
      const int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*due - SteadyClock::now()).count(), 0,
          std::numeric_limits<int>::max()));
      park_waiters_.fetch_add(1);
      // Told after counting itself, so that a job submitted meanwhile either sees it
      // waiting (and wakes it) or is seen here.
      if (waiting_count_.load() > 0 || resuming_count_.load() > 0 || stopping_now_.load()) {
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

}  // namespace base::http::internal
