// Internal to base/http's server: the handler threads (handler_pool.cpp, which states the
// rule of who may take the CPU). A job is a connection with a request to serve
// (loop.cpp); a job that waits for its connection's next request parks, without a thread.
//   internal::HandlerPool pool({.max_threads = 128, .places = 2, .stack_bytes = 4 << 20});
//   if (pool.Submit(&job, true) == internal::HandlerPool::Start::kWaiting) { ... }
//   // on a handler thread, in job.Run(room), once its answer is out:
//   // back in Run, room.resumed, when fd has more:
//   if (pool.Park(room, &job, fd, now + 2ms) == internal::HandlerPool::Parking::kParked) return;
//   // each request of the job's connection: pool.RequestBegins(room) before its handler
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/server.h"

namespace base::http::internal {

// Bytes a handler thread (and the loop) reads from a socket at once.
inline constexpr std::size_t kScratchBytes = 64 * 1024;

struct HandlerThread;

// A handler thread's room, kept from one request to the next: the answer, the buffer its
// head is built in, and the scratch space its reads of a next request use.
struct HandlerRoom {
  Response response{};
  std::string answer_head{};
  std::unique_ptr<char[]> scratch{};
  HandlerThread* thread = nullptr;  // the pool's
  // Set by the pool for the run of a job taken from parking: its socket has something.
  bool resumed = false;
  // Set by Park: the job waits without a thread and is no longer this thread's.
  bool parked = false;
};

class HandlerJob;

// A job's place in one of the pool's lists.
struct JobLinks {
  HandlerJob* prev = nullptr;
  HandlerJob* next = nullptr;
};

// What a handler thread runs: a connection with a request read whole (loop.cpp).
class HandlerJob {
 public:
  virtual ~HandlerJob() = default;
  // Serves the job's request (and what follows on its connection). room.resumed: the job
  // was parked and its socket has something now.
  virtual void Run(HandlerRoom& room) = 0;
  // After Run (unless the job parked), once the pool has given up the thread's place
  // unless another job takes the thread at once, and for a parked job that its socket left
  // quiet: hands the connection back to its event loop, so a client that has its whole
  // answer finds the place free.
  virtual void HandBack() = 0;
  // The thread started for the job cannot run it (its first allocation failed): the job
  // answers 503 and hands its connection back.
  virtual void Refuse() = 0;

 private:
  friend class HandlerPool;
  // The pool's list of jobs waiting for a thread, under its mutex.
  JobLinks waiting_links_;
  bool waiting_ = false;
  std::uint64_t ticket_ = 0;  // its turn, beside the threads that wait to go on
  // Parking (HandlerPool::Park), under the pool's park_mu_: the slot it is parked in, the
  // list of parked jobs in the order they parked, and when it goes back to its loop.
  std::uint32_t park_slot_ = kNotParked;
  JobLinks park_links_;
  std::chrono::steady_clock::time_point park_until_{};
  // Whether its socket is in the pool's epoll set (the job's holder's).
  bool park_registered_ = false;
  static constexpr std::uint32_t kNotParked = ~std::uint32_t{0};
};

// Jobs in the order they came, through one of their links (a job is in at most one list
// of each kind). Its owner's lock guards it.
class JobList {
 public:
  explicit JobList(JobLinks HandlerJob::*links) : links_(links) {}
  [[nodiscard]] HandlerJob* front() const { return first_; }
  void PushBack(HandlerJob* job);
  void PushFront(HandlerJob* job);
  void Remove(HandlerJob* job);

 private:
  JobLinks HandlerJob::*links_;
  HandlerJob* first_ = nullptr;
  HandlerJob* last_ = nullptr;
};

// Threads for handlers, made only when no thread is free and kept for the next jobs: at
// most max_threads, each with a stack of stack_bytes. Beyond kept_idle, a thread idle for
// idle_end ends. Of those threads, at most `places` compute at once (handler_pool.cpp states
// the rule): a job that finds no place waits for one, first come first served, without a
// thread; a job that waits for its connection's next request parks, without a thread, and
// comes back when its socket has something. A running job gives its place up while it
// waits (base::WaitScope, or found waiting by the pool's watcher) and takes one again to go
// on; one that has computed at length lets fresher work have its place (base::ComputePoint).
class HandlerPool {
 public:
  struct Options {
    std::size_t max_threads = 128;
    // Threads that compute at once; 0: max_threads.
    std::size_t places = 0;
    // Event loops that tell their turns (LoopWakes, LoopSleeps, LoopTurnEnds), whom the
    // threads give way to.
    std::size_t loops = 0;
    // A job asked to give its place up (it has computed at length while fresher work
    // waits) that reaches no ComputePoint within this runs on without its place.
    std::chrono::milliseconds step_aside = std::chrono::milliseconds(10);
    // A job whose request has had this much CPU time on places has computed at length.
    std::chrono::microseconds long_after = std::chrono::milliseconds(1);
    std::size_t stack_bytes = std::size_t{4} << 20;
    std::size_t kept_idle = 0;
    std::chrono::milliseconds idle_end = std::chrono::seconds(2);
    // Threads of the pool's own watch the places while work waits for one (Watch); false:
    // the owner calls Watch itself (tests, at times they name).
    bool watch = true;
    // With watch: a detector thread of idle priority finds holders asleep quickly; false
    // (tests), the watcher's own looks alone find them, as when the detector gets no CPU.
    bool detector = true;
    // Told (on the ending thread, under no lock) when a thread ends, so that its owner
    // calls Reap.
    void (*ended)(void* arg) = nullptr;
    void* owner = nullptr;
  };
  enum class Start {
    kRunning,   // on an idle thread or a new one
    kWaiting,   // no place or thread is free: it runs on the first that frees
    kFull,      // no place or thread is free and the caller would not wait
    kNoThread,  // no thread could be made (no memory, no thread): not run
  };

  explicit HandlerPool(Options options);
  ~HandlerPool();  // Stop()
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  [[nodiscard]] Start Submit(HandlerJob* job, bool may_wait);
  // Takes back a job no thread has: one waiting for a place, or (with parked_too) a parked
  // one. False once a thread has it.
  [[nodiscard]] bool Withdraw(HandlerJob* job, bool parked_too = true);
  // What came of asking to park.
  enum class Parking {
    kParked,   // the caller must not touch the job again: another thread may run it already
    kRefused,  // parking has stopped, or no memory: the job goes on as if it had not asked
    kReady,    // `fd` had something before it was in the set: the caller reads it itself
  };
  // Called by a running job on its thread as the last thing it does: the job waits, without
  // a thread, until `fd` has something (then a pool thread runs it again, room.resumed set)
  // or until `until` passes quietly (then it is handed back).
  [[nodiscard]] Parking Park(HandlerRoom& room, HandlerJob* job, int fd,
                             std::chrono::steady_clock::time_point until);
  // What a running job's wait for its socket's next bytes came to (AwaitOwn).
  enum class Own {
    kRead,   // they came (`got` of them read into the room's scratch, or 0: to be read)
    kEnded,  // the peer ended its stream, or the read failed
    kQuiet,  // nothing came within the wait
    kOther,  // other work wants the thread (or the pool stops), or it holds no place: park
  };
  // Called by a running job on its thread, when it would park: while this thread holds a
  // place and no other job waits or is parked, the job waits for `fd` on this thread, up
  // to `wait`, as cheaply as a thread of its own (no other connection needs one to look
  // for its request then). With places to spare that is one blocking read, which the
  // socket's receive time-out (set to `wait` by the caller) ends; holding the last place,
  // anything submitted or parked meanwhile ends the wait.
  [[nodiscard]] Own AwaitOwn(HandlerRoom& room, int fd, std::chrono::milliseconds wait, ssize_t& got);
  // Called by a running job on its thread as each request of its connection begins: what
  // it computes is counted anew, and a thread whose place was taken while it waited waits
  // for one first.
  void RequestBegins(HandlerRoom& room);
  // From now on no job parks (Stop begins); parked jobs are withdrawn by their owners.
  void StopParking();
  // Jobs wait for a place or a thread: a running job should not wait for more of its own.
  [[nodiscard]] bool Wanted() const {
    return waiting_count_.load() > 0 || resuming_count_.load() > 0 || stopping_now_.load();
  }
  // Threads running a job or looking for one, as last counted (no lock).
  [[nodiscard]] std::size_t Busy() const { return busy_.load(std::memory_order_relaxed); }
  // Jobs back from a wait that wait for a place to go on, as last counted (no lock).
  [[nodiscard]] std::size_t Resuming() const { return resuming_count_.load(std::memory_order_relaxed); }
  // One look of the detector and the watcher at the places, as of `now`: a holder found
  // waiting (not running, asleep, at two looks in a row) loses its place; one that has
  // computed at length past its share while fresher work waits is asked to give its place
  // up, and runs on without it once it has not done so for step_aside; waiting work gets
  // the places that freed. On an idle core (the caller's has nothing else to run, as the
  // detector's), a holder that waits to run behind other threads on its core is asked to
  // move there, which it does at its next job, request or ComputePoint.
  void Watch(std::chrono::steady_clock::time_point now, bool on_idle_core = false);
  // The event loops' side of taking turns on the cores (handler_pool.cpp states the rule),
  // each on its own loop thread: at its start; as it goes to sleep in its wait and as it
  // wakes from it; and after a turn that had work, when it may give way.
  static void LoopThreadStarts();
  // `events_fd`: the loop's epoll set, which tells whether a sleeping loop has been woken.
  void LoopSleeps(std::size_t loop, int events_fd);
  void LoopWakes(std::size_t loop);
  void LoopTurnEnds();
  // Joins the threads that ended and gives back what they held.
  void Reap();
  // Lets each thread finish its job, then ends and joins them all. Jobs still waiting or
  // parked are never run: their owner takes them back first.
  void Stop();

 private:
  using Worker = HandlerThread;
  friend struct HandlerThread;
  struct ParkSlot;
  struct Place;
  struct Look;
  // Who gets the next place that frees (under mu_).
  enum class Next { kNone, kFresh, kLook, kShortResumer, kLongResumer };
  static void* ThreadMain(void* arg);
  void Loop(Worker* self, HandlerJob* first);
  void WatcherMain();
  void DetectorMain();
  // The detector's look (its thread's alone, or the caller's of Watch): true when it found a
  // holder asleep, marked in its place for the watcher. On an idle core (the detector's
  // own thread), a holder that waits to run behind another thread is asked to move there.
  bool Detect(std::int64_t now, bool on_idle_core);
  // Asks the holder to move to the caller's core (MoveIfAsked, on its own thread).
  void AskToMove(Worker& w, std::int64_t now) const;
  void MoveIfAsked(Worker& w);
  // The watcher's look (under watch_mu_): the share of the work that computed at length, the
  // places of holders found asleep or not giving way, parked jobs with nobody looking.
  void Act(std::int64_t now);
  // Under mu_: the next waiting job, or null.
  HandlerJob* TakeWaiting();
  // Under mu_: gives `job` (or, with none, the search for work) to an idle thread or a new
  // one, holding a place when `placed`; false when none can be had.
  bool StartThread(HandlerJob* job, bool placed, Start* failed = nullptr);
  // Under mu_: the order in which waiting work gets places.
  [[nodiscard]] Next NextInLine() const;
  // Whether the place that frees goes to a look at the parked jobs, by their turn (polled:
  // a thread is to be woken for it). Under mu_.
  bool ParkedTurn(Next next, bool polled);
  [[nodiscard]] bool ThreadToBeHad() const;
  // Under mu_: while places are free and work waits, places for it; with none waiting,
  // a thread to look for parked jobs unless `looker` is one already.
  // `handing`: the caller is about to stop running (it waits, or goes idle), and hands its
  // core to the first thread it wakes.
  void GrantPlaces(std::int64_t now, bool looker = false, bool handing = false);
  void GrantTo(Worker& w, std::int64_t now);
  // Under mu_, for a sleeping thread just given a place: while GrantPlaces hands this core
  // over, it is woken on it (once in each GrantPlaces).
  void HandCore(Worker& w);
  // On w's own thread as it wakes: it may run on any core again.
  void TakeBackCores(Worker& w);
  // Under mu_: a place taken or given up by w, and what its request has held counted.
  void TakePlace(Worker& w, std::int64_t now);
  void LeavePlace(Worker& w, std::int64_t now);
  // The running job's side (its own thread), through base::ThreadRunner.
  void WaitBegins(Worker& w);
  void TakeTurn(Worker& w);
  // Waits, unless the thread holds a place, until it is given one (resuming, in the order
  // of NextInLine): among the fresher work when its request has computed little.
  void Regain(Worker& w);
  // Under mu_ (held by `lock`), for a thread that holds no place: waits in the resumers'
  // lists until it is given one (or Stop lets it go).
  void AwaitPlace(std::unique_lock<std::mutex>& lock, Worker& w, std::int64_t now);
  [[nodiscard]] bool IsLong(const Worker& w) const;
  // The level of a request's CPU time on places: 0 below long_after (it has computed
  // little), 1 below kFarPast times that (only just at length), else 2. The work that
  // computed at length goes on by rank: lower level first, then the request that came first.
  [[nodiscard]] int Level(std::int64_t attained) const;
  [[nodiscard]] static bool RanksBefore(int level, std::int64_t began, int other_level,
                                        std::int64_t other_began);
  // Under mu_: the places held by work that has computed at length.
  [[nodiscard]] std::size_t LongHolding() const;
  // Under mu_: the work that computed at length is owed a place beside fresher work.
  [[nodiscard]] bool LongOwed() const;
  // Under mu_: the resumers' lists.
  void AddResumer(Worker& w);
  void RemoveResumer(Worker& w);
  void NoteFirstLongResumer();  // under mu_, as long_resumers_ changes
  void WakeLookers();
  void WakeWatcher();
  [[nodiscard]] bool Contended() const;
  // Parked jobs have something and no thread waits on their set.
  [[nodiscard]] bool ParkedWait() const;
  // Without mu_, on a thread that holds a place and has nothing to run: a parked job whose
  // socket has something, waiting up to the next parked job's time (handing back those
  // left quiet) unless waiting work or Stop wakes it. Null: look for work again. `quick`:
  // only what has come already or comes within a moment (kQuickLook).
  HandlerJob* AwaitParked(HandlerRoom& room, bool quick = false);
  // Under park_mu_: a slot by its index; takes the job out of its slot and the parked list.
  ParkSlot& SlotAt(std::uint32_t index);
  void Unpark(HandlerJob* job);
  // Hands back the parked jobs whose time has passed; the time until the next one's.
  std::optional<std::chrono::steady_clock::time_point> HandBackQuiet();
  // On a thread about to run a job: lets a loop that has waited for the CPU have it.
  void GiveWayToLoops(std::int64_t& gave_way_at);
  [[nodiscard]] bool LoopWaitsLong(std::int64_t now) const;
  [[nodiscard]] bool LoopWoken() const;

  const Options options_;
  const std::size_t places_;
  const std::int64_t long_after_ns_;
  pthread_attr_t attr_{};
  bool attr_ok_ = false;
  mutable std::mutex mu_;  // guards everything below but the atomics and park_*, and every worker's slot
  std::condition_variable all_ended_;
  // Every list has room for every thread from the start, so that no step of the pool
  // allocates (an allocation that fails may end the process).
  std::unique_ptr<Worker[]> workers_;             // max_threads of them, each made once
  std::vector<Worker*> unused_;                   // not running a thread
  std::vector<Worker*> idle_;                     // threads waiting for a job, latest last
  std::vector<Worker*> ended_;                    // threads that ended, to be joined
  JobList waiting_{&HandlerJob::waiting_links_};  // jobs waiting for a place or a thread
  // Threads whose job waits for a place to go on: those that have computed little in the
  // order they came (with the waiting jobs, by ticket), then those that have computed at
  // length, in the order they came.
  Worker* short_resumers_ = nullptr;
  Worker* short_resumers_last_ = nullptr;
  Worker* long_resumers_ = nullptr;
  Worker* long_resumers_last_ = nullptr;
  // Under mu_: of the places that freed while parked jobs had something and other work that
  // has computed little waited, the last went to the parked ones: the next goes to the others.
  bool parked_went_last_ = false;
  std::uint64_t next_ticket_ = 1;
  // How many wait, and whether the pool stops: written under mu_, read without it.
  std::atomic<std::size_t> waiting_count_{0};
  std::atomic<std::size_t> resuming_count_{0};
  std::atomic<std::size_t> short_resuming_count_{0};
  // The rank of the first of long_resumers_ (its level, when its request began): read by the
  // watcher.
  std::atomic<int> first_long_level_{std::numeric_limits<int>::max()};
  std::atomic<std::int64_t> first_long_began_{std::numeric_limits<std::int64_t>::max()};
  std::atomic<bool> stopping_now_{false};
  std::size_t threads_ = 0;
  std::atomic<std::size_t> placed_{0};  // threads that hold a place; written under mu_
  std::atomic<std::size_t> busy_{0};    // written under mu_; Busy reads it without
  bool stopping_ = false;
  std::unique_ptr<Place[]> place_list_;  // places_ of them
  // More than one core to run on: a thread that stops hands its core to the one it wakes.
  bool hand_cores_ = false;
  bool hand_core_now_ = false;            // under mu_: within a GrantPlaces that hands its core
  cpu_set_t all_cpus_{};                  // the cores the pool was made on
  std::unique_ptr<Look[]> detect_looks_;  // the detector's at each
  std::unique_ptr<Look[]> act_looks_;     // the watcher's at each
  // The most places work that has computed at length holds beside fresher work.
  const std::size_t long_places_;
  // Place time the work that computed at length is owed (ns; negative: it had more than its
  // share) while fresher work waits: the watcher's, read by NextInLine.
  std::atomic<std::int64_t> long_owed_{0};
  // The watcher found parked jobs with something and nobody to look at them: the next place
  // that frees goes to a thread that looks (as to a job not yet run).
  std::atomic<bool> look_wanted_{false};

  // The watcher and the detector: when each last looked, their threads and their wake-ups
  // (futex words, and whether each sleeps until there is contention).
  std::int64_t last_watch_ = 0;          // under watch_mu_
  std::int64_t last_detect_ = 0;         // the detector's
  std::atomic<bool> close_look_{false};  // the watcher's last look saw work to look at closely
  std::mutex watch_mu_;                  // serialises Act
  std::atomic<std::uint32_t> watch_word_{0};
  std::atomic<std::uint32_t> detect_word_{0};
  std::atomic<bool> watcher_idle_{false};
  std::atomic<bool> detector_idle_{false};
  pthread_t watcher_{};
  pthread_t detector_{};
  bool watcher_started_ = false;  // set once, by the constructor
  bool detector_started_ = false;
  bool watcher_joined_ = false;  // Stop's

  // Parked jobs: an epoll set of their sockets (one-shot, so that one thread takes each),
  // with a wake-up for threads waiting on it, and slots that its events name, so that an
  // event that comes for a job no longer parked there is known for stale.
  int park_epoll_ = -1;
  int park_wake_ = -1;
  mutable std::mutex park_mu_;  // guards the slots, the parked list and parking_stopped_
  std::vector<std::unique_ptr<ParkSlot[]>> park_chunks_;
  std::uint32_t park_free_first_ = HandlerJob::kNotParked;  // the free slots, through next_free
  JobList parked_{&HandlerJob::park_links_};                // in the order they parked (and are due)
  bool parking_stopped_ = false;
  std::atomic<std::size_t> parked_count_{0};
  std::atomic<std::size_t> park_waiters_{0};  // threads in epoll_wait on park_epoll_

  // Each loop's: steady ns since it has had work without sleeping (kNever: asleep).
  std::unique_ptr<std::atomic<std::int64_t>[]> loop_busy_since_;
  std::unique_ptr<std::atomic<int>[]> loop_fds_;  // each loop's epoll set, once it has slept
};

}  // namespace base::http::internal
