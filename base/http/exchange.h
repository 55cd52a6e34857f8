// Internal to base/http's server: the handling of a request its event loop has read
// (loop.cpp) on a handler thread: the threads themselves, the handler's run, the
// answer's bytes and what becomes of the connection after it (exchange.cpp).
//   internal::HandlerPool pool({.max_threads = 128, .stack_bytes = 4 << 20});
//   if (pool.Submit(&job, true) == internal::HandlerPool::Start::kWaiting) { ... }
//   // later, on a handler thread: job.Run(room) -> internal::Serve(handler, exchange, room, ...)
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"

namespace base::http::internal {

// Bytes a handler thread (and the loop) reads from a socket at once.
inline constexpr std::size_t kScratchBytes = 64 * 1024;

// The most room a handler thread keeps in one string (a request's body, an answer) from
// one request to the next: a rare large one is let go rather than held for ever.
inline constexpr std::size_t kKeptRoom = 64 * 1024;

// Gives the pages of a large string's room back to the system before the string lets it
// go. A body is read into its event loop's heap and let go on a handler thread: the
// allocator takes such a block back only once that loop looks for room of the same size,
// so each loop would keep the room of its last large body resident.
void GiveBackPages(std::string& s);

// Empties s, keeping its room for the next request unless that is over kKeptRoom.
inline void ClearKeepingRoom(std::string& s) {
  if (s.capacity() > kKeptRoom) {
    GiveBackPages(s);
    s = std::string();
  } else {
    s.clear();
  }
}

struct HandlerThread;

// A handler thread's room, kept from one request to the next: the answer, the buffer its
// head is built in, and the scratch space its reads of a next request use.
struct HandlerRoom {
  Response response{};
  std::string answer_head{};
  std::unique_ptr<char[]> scratch{};
  HandlerThread* thread = nullptr;  // the pool's
};

// What a handler thread runs: a connection with a request read whole (loop.cpp).
class HandlerJob {
 public:
  virtual ~HandlerJob() = default;
  // Serves the job's request (and what follows on its connection).
  virtual void Run(HandlerRoom& room) = 0;
  // After Run, once the pool has given up the thread's place unless another job takes
  // the thread at once: hands the connection back to its event loop, so a client that has
  // its whole answer finds the place free.
  virtual void HandBack() = 0;
  // The thread started for the job cannot run it (its first allocation failed): the job
  // answers 503 and hands its connection back.
  virtual void Refuse() = 0;

 private:
  friend class HandlerPool;
  // The pool's list of jobs waiting for a thread, under its mutex.
  HandlerJob* waiting_prev_ = nullptr;
  HandlerJob* waiting_next_ = nullptr;
  bool waiting_ = false;
};

// Threads for handlers, made only when no thread is free and kept for the next jobs: at
// most max_threads, each with a stack of stack_bytes. Beyond kept_idle, a thread idle for
// idle_end ends. A job goes to an idle thread, else to one whose job waits a moment for
// more work of its own (AwaitMore) that is not known to come at once, else to a new
// thread, else to any that waits; when every thread is busy it waits for one, first come
// first served.
class HandlerPool {
 public:
  struct Options {
    std::size_t max_threads = 128;
    std::size_t stack_bytes = std::size_t{4} << 20;
    std::size_t kept_idle = 0;
    std::chrono::milliseconds idle_end = std::chrono::seconds(2);
    // Told (on the ending thread, under no lock) when a thread ends, so that its owner
    // calls Reap.
    void (*ended)(void* arg) = nullptr;
    void* ended_arg = nullptr;
  };
  enum class Start {
    kRunning,   // on an idle thread, a thread taken from a job waiting for more, or a new one
    kWaiting,   // every thread is busy: it runs on the first that frees
    kFull,      // every thread is busy and the caller would not wait
    kNoThread,  // no thread could be made (no memory, no thread): not run
  };
  // What a running job's wait for more work of its own came to.
  enum class More {
    kNotNow,   // a job waits for a thread (or the pool stops): the thread is for it
    kRead,     // bytes came, in the room's scratch
    kEnded,    // the peer ended its stream
    kBroken,   // the read failed
    kQuiet,    // nothing came within the wait
    kClaimed,  // a job took the thread meanwhile: the running job ends at once (with what
               // the read may have brought)
  };

  explicit HandlerPool(Options options);
  ~HandlerPool();  // Stop()
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  [[nodiscard]] Start Submit(HandlerJob* job, bool may_wait);
  // Takes back a job still waiting for a thread; false once a thread has it.
  [[nodiscard]] bool Withdraw(HandlerJob* job);
  // Called by a running job on its thread: reads what `fd` brings next into the room's
  // scratch (`got`: the read's result), waiting up to `wait`, unless a job waits for a
  // thread. A job submitted meanwhile takes the thread (kClaimed), so that a thread that
  // only waits does not make the pool grow. `regular`: the fd brought its bytes within the
  // wait last time, so they come at once; the wait is then one blocking read that the
  // socket's receive time-out (set to `wait` by the caller) ends, as cheap as a thread of
  // the connection's own, and such a thread is taken only when no thread can be made (it
  // learns of it when its read returns). Otherwise it polls the fd and a wake-up of its
  // own, and is taken at once.
  [[nodiscard]] More AwaitMore(HandlerRoom& room, int fd, std::chrono::milliseconds wait, bool regular,
                               ssize_t& got);
  // A job waits for a thread, or the pool stops: a running job should not wait for more
  // work of its own.
  [[nodiscard]] bool Wanted() const { return waiting_count_.load() > 0 || stopping_now_.load(); }
  // Threads running a job, as last counted (no lock).
  [[nodiscard]] std::size_t Busy() const { return busy_.load(std::memory_order_relaxed); }
  // Joins the threads that ended and gives back what they held.
  void Reap();
  // Lets each thread finish its job, then ends and joins them all. Jobs still waiting
  // are never run: their owner takes them back first.
  void Stop();

 private:
  using Worker = HandlerThread;
  static void* ThreadMain(void* arg);
  void Loop(Worker* self, HandlerJob* first);
  // Under mu_: the next waiting job, or null.
  HandlerJob* TakeWaiting();
  // Under mu_: gives the job to a thread whose job waits for more work (of those whose work
  // comes at once too with even_regular); false when none does.
  bool Claim(HandlerJob* job, bool even_regular);

  const Options options_;
  pthread_attr_t attr_{};
  bool attr_ok_ = false;
  mutable std::mutex mu_;  // guards everything below but the atomics, and every worker's slot
  std::condition_variable all_ended_;
  // Every list has room for every thread from the start, so that no step of the pool
  // allocates (an allocation that fails may end the process).
  std::unique_ptr<Worker[]> workers_;    // max_threads of them, each made once
  std::vector<Worker*> unused_;          // not running a thread
  std::vector<Worker*> idle_;            // threads waiting for a job, latest last
  std::vector<Worker*> ended_;           // threads that ended, to be joined
  HandlerJob* waiting_first_ = nullptr;  // jobs waiting for a thread, oldest first
  HandlerJob* waiting_last_ = nullptr;
  // How many wait, and whether the pool stops: written under mu_, read without it by a
  // running job about to wait for more work (which takes no lock).
  std::atomic<std::size_t> waiting_count_{0};
  std::atomic<bool> stopping_now_{false};
  // Threads whose job waits for more work: a hint that spares Submit its look at each.
  std::atomic<std::size_t> between_{0};
  std::size_t threads_ = 0;
  std::atomic<std::size_t> busy_{0};  // written under mu_; Busy reads it without
  bool stopping_ = false;
};

// What the event loop hands a handler thread with a request it read.
struct Exchange {
  int fd = -1;
  Request* request = nullptr;  // read whole, or only its head when answered without its body
  // The answer when the handler is not called (admission's refusal, or the fixed answer to
  // a body over its cap); null: the handler answers.
  const Response* fixed_answer = nullptr;
  bool client_keep_alive = false;  // HTTP/1.1 and no "Connection: close"
  // Some of its body was left unread (refused from its head, or over its cap): the
  // connection carries no further request, and is drained after the answer.
  bool body_unread = false;
};

// What becomes of a connection once its answer is out.
enum class AfterAnswer {
  kKeep,   // the next request follows
  kClose,  // closed at once (the client asked, the answer was dropped or cut)
  kDrain,  // half-closed: what the client still sends is read and dropped, then closed
};

// Runs one exchange on the calling thread: the handler (unless a fixed answer stands),
// the answer, and whether the connection stays. `stopping` is read as the answer goes
// out: a stopping server closes every connection after its answer. Writes block, up to
// the socket's send time-out for each. With `held`, the answer's bytes are put there
// whole instead, for an event loop to send without waiting: a streamed answer cannot be
// held so, and is dropped (the routes a loop answers itself never stream).
[[nodiscard]] AfterAnswer Serve(const Handler& handler, const Exchange& x, HandlerRoom& room,
                                const std::atomic<bool>& stopping, std::string* held = nullptr);

// The server's own answer to a request it could not read; the handler never sees it.
[[nodiscard]] std::string PlainAnswer(int status);

// The answer to a request refused for want of room (the bound of requests in progress,
// the buffer total, memory or a thread). Fixed, so that sending it needs no memory.
inline constexpr std::string_view kRefusedAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable";

// Sends what the socket takes now, without waiting; true when all of it went.
bool SendNow(int fd, std::string_view bytes);

}  // namespace base::http::internal
