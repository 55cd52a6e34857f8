// Internal to base/http's server: Server::Impl and what its files share (a connection,
// an event loop, what one loop asks of another, the loops' constants), for its .cpp
// files only:
// - listener.cpp: Listen, accepting and the open bound, the refusal log, Stop and Wait;
// - loop.cpp: one event loop, its connections (reading, answers, time limits, the
//   inbox, the connections handlers hand back);
// - byte_budget.cpp: the budget of held bytes (byte_budget.h);
// - request_reader.cpp, listen_address.cpp: Beast's parser and Asio's acceptor, behind
//   request_reader.h and listen_address.h.
// A request read whole goes to a handler thread (handler_pool.h, exchange.h) unless its
// loop answers it.
// See README.md for the thread model and the bounds.
//
// Lock order, for every lock of the server's (they all live here, but the pool's own two):
// holders_mu_ before a loop's inbox_mu_; returned_mu_ and the pool's locks are never held
// with another; a loop's own state has no lock (one thread); Context::Cancel and handler
// code run under none.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/byte_budget.h"
#include "base/http/exchange.h"
#include "base/http/request_reader.h"
#include "base/http/server.h"

namespace base::http {

using SteadyClock = std::chrono::steady_clock;

namespace internal {

// How long a connection parks after an answer for its next request, which a client with a
// pool of connections sends at once, before it goes back to its loop.
inline constexpr auto kNextRequestWait = std::chrono::milliseconds(2);

// epoll ids that are not connections.
inline constexpr std::uint64_t kWakeId = 0;
inline constexpr std::uint64_t kListenId = 1;

inline std::int64_t Ns(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace internal

class Server::Impl {
 public:
  Impl(Handler handler, ServerOptions options);
  ~Impl();

  Status Listen(std::string_view address);
  Status Wait();
  void Stop(std::optional<std::chrono::milliseconds> grace);

  int port() const { return port_.load(); }
  std::string address() const {
    std::lock_guard lock(state_mu_);
    return bound_;
  }

 private:
  class Loop;
  struct Conn;

  enum class State {
    kHead,      // waiting for a head, or the rest of one (an idle kept-alive one too)
    kBody,      // reading a body
    kReady,     // read whole (or refused from its head): for a handler thread or the loop
    kWriting,   // the loop's answer waits for the client to take the rest of it
    kDraining,  // answered and half-closed: reading and dropping what still comes
  };
  // What a connection's reading came to.
  enum class Outcome {
    kMore,      // waits for more bytes
    kRequest,   // a request to answer
    kAnswered,  // the server answered it itself and it drains
    kClosed,    // the client ended it, or it cannot go on: closed without an answer
  };
  // Why a connection was refused; counted, and told in one log line a minute at most.
  enum Refusal : std::size_t {
    kAtBound,
    kAtOpenBound,
    kMadeRoom,
    kLetGo,
    kOverBuffers,
    kNoRoom,
    kRefusalKinds
  };
  // What one loop asks of another.
  struct Command {
    enum Kind {
      kAdopt,            // serve this accepted connection
      kAdoptMakingRoom,  // at the open bound: close the oldest without a whole head, then serve it
      kMakeRoom,         // no descriptor was left: close the oldest without a whole head
      kLetGo,            // the budget of held bytes needs what this connection holds
    };
    Kind kind = kAdopt;
    int fd = -1;
    sockaddr_storage peer{};
    SteadyClock::time_point accepted{};
    std::uint64_t id = 0;
    std::int64_t marked = 0;  // what was counted as being let go
    std::size_t hops = 0;     // loops a request to make room went through
  };

  struct Conn final : internal::HandlerJob {
    Conn(Loop& loop_in, std::uint64_t id_in, int fd_in) : loop(loop_in), id(id_in), fd(fd_in) {}
    // internal::HandlerJob
    void Run(internal::HandlerRoom& room) override;
    void HandBack() override;
    void Refuse() override;

    Loop& loop;  // its owner
    const std::uint64_t id;
    const int fd;
    std::string remote;
    // Parent of each request's context: cancelled when the client hangs up, when the
    // connection closes, and by Stop through the server's context.
    Context ctx;

    // The holder's (the loop's, or the handler thread's between Submit and Return).
    State state = State::kHead;
    bool first = true;      // no request has been read yet
    bool peer_eof = false;  // the client's end of the stream has been read
    // The last read took less than it asked for: what the client sends next comes with an
    // event of its own, so nothing is read before it.
    bool socket_drained = false;
    // An event told of the client's end (or an error): it may have come with the last
    // bytes, in the same edge, so a short read no longer means that nothing is left.
    bool hung_up = false;
    SteadyClock::time_point accepted{};
    SteadyClock::time_point idle_since{};                 // waiting for a next request since
    std::optional<SteadyClock::time_point> head_started;  // the head's first byte came
    SteadyClock::time_point request_started{};            // from accept for the first, else its first byte
    SteadyClock::time_point body_started{};
    SteadyClock::time_point last_progress{};  // of a body, a drain, or an answer the loop writes
    std::string in;                           // bytes read and not yet taken
    std::unique_ptr<Request> request;
    std::optional<internal::RequestReader> reader;
    std::optional<Response> own_answer;  // admission's refusal or too-large answer
    const Response* fixed_answer = nullptr;
    const Response* too_large_answer = nullptr;
    bool client_keep_alive = false;
    bool body_unread = false;
    bool answer_in_loop = false;  // the admission's word: the loop runs the handler
    bool more_now = false;        // bytes may be waiting that were left for others' turn
    std::string out;              // the rest of an answer the loop writes
    std::size_t drained = 0;
    internal::AfterAnswer after = internal::AfterAnswer::kKeep;
    Conn* returned_next = nullptr;  // under the loop's returned_mu_
    // Set while it is parked for its next request (and as its thread parks it).
    std::atomic<bool> between{false};
    // Counted in its loop's waiting_for_next from its parking (or its thread's wait, or
    // its giving the connection back to wait for a next request) until the loop takes it
    // back or a thread reads its next request.
    bool waiting_counted = false;

    // Written by the holder, read by anyone looking for room in the budget (under
    // holders_mu_, which keeps the connection alive meanwhile).
    std::atomic<std::int64_t> charged{0};  // its part of buffered_
    internal::Arrivals arrivals;
    std::atomic<bool> letting_go{false};  // chosen to make room; its loop lets it go
    // What it holds waits on the server, not on its client: a request read that the loop
    // has not taken through, or more of it to read on without a new event.
    std::atomic<bool> waits_on_server{false};

    // The loop's alone.
    bool held = false;                                   // a handler thread holds it, or it waits for one
    std::optional<SteadyClock::time_point> place_until;  // waiting for a thread until
    std::optional<SteadyClock::time_point> armed;        // its earliest entry in timers_
    Conn* older = nullptr;                               // the eviction list
    Conn* newer = nullptr;
    bool listed = false;
    SteadyClock::time_point listed_at{};
    bool shut = false;           // shut down to make room while a handler thread held it
    bool closed = false;         // closed, and freed at the end of the loop's turn
    bool large_request = false;  // handed to a handler thread with a large body
    bool holding = false;        // in the list of holders (its links under holders_mu_)
    Conn* holder_prev = nullptr;
    Conn* holder_next = nullptr;
  };

  // One event loop: an epoll set with its own connections, a wake-up eventfd and, for the
  // first loop, the listening socket. Only its thread touches its connections while the
  // loop holds them; other threads reach it through Post (and handler threads through
  // Return).
  class Loop {
   public:
    Loop(Impl& impl, std::size_t index) : impl_(impl), index_(index) {}
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // The epoll set and the wake-up; the first loop also watches the listening socket.
    [[nodiscard]] Status Open(int listen_fd);
    void Start() {
      thread_ = std::thread([this] { Run(); });
    }
    void Join() {
      if (thread_.joinable()) thread_.join();
    }
    void Wake();
    // Any thread: hands the loop a command, to be carried out on its own thread.
    void Post(const Command& command);
    // After Join: closes the connections handed to it too late to be served.
    void CloseUnadopted();

    // On the handler thread that holds c.
    void RunOnHandlerThread(Conn& c, internal::HandlerRoom& room);
    void RefuseOnHandlerThread(Conn& c);
    void Return(Conn& c);

    // Read by other threads.
    std::atomic<std::size_t> open{0};  // its connections
    // When its oldest connection without a whole head began to wait (steady ns), kNever
    // when it has none; and how many of its connections' handler threads wait for their
    // next request. Where the open bound makes room.
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    std::atomic<std::int64_t> oldest_listed{kNever};
    std::atomic<std::int64_t> pending_since{kNever};  // accepted, not yet adopted: under inbox_mu_
    std::atomic<std::size_t> waiting_for_next{0};

   private:
    void Run();
    void Accept();
    void Adopt(int fd, const sockaddr_storage& peer, SteadyClock::time_point accepted);
    void PauseAccepting(SteadyClock::time_point until);
    void ResumeAccepting();
    void OnEvent(Conn& c, std::uint32_t events);
    void TakeInbox();
    // Carries out a request to make room (with a newcomer to adopt, or none): closes the
    // oldest connection without a whole head if this loop holds it, else hands the request
    // on to the loop that does.
    void MakeRoomFor(Command command);
    void LetGo(std::uint64_t id, std::int64_t marked);
    void TakeReturned();
    void OnReturned(Conn& c);
    void ProcessAgain();
    void Fire(SteadyClock::time_point now);
    std::optional<SteadyClock::time_point> Deadline(const Conn& c) const;
    void Arm(Conn& c);
    // Reads the connection on (either holder's thread): what it holds, then the socket,
    // until a request is whole, the socket has nothing more, or reading cannot go on.
    // `already`: bytes read into scratch before the call.
    Outcome ReadOn(Conn& c, char* scratch, std::size_t already = 0);
    Outcome AfterHead(Conn& c);
    void StartRequest(Conn& c);
    // After an answer, on either holder's thread: the request is let go, the connection
    // waits for its next one.
    void FinishRequest(Conn& c);
    void Settle(Conn& c, Outcome o);
    void Dispatch(Conn& c);
    // Whether a request the loop could answer itself is better served on a handler thread:
    // its connection is the loop's only one, and threads and places are to be had (fewer
    // busy than there are loops). A thread then reads the connection's next requests
    // itself, one blocking read each, where the loop would wait for each in epoll; a loop
    // with other connections answers them all in its turns instead, and a thread gives
    // such a connection back to its loop once the loop has others.
    [[nodiscard]] bool BetterOnAThread() const;
    // Runs the handler (or the fixed answer) here and writes what the socket takes now.
    void AnswerHere(Conn& c);
    // Writes more of an answer the client has not taken whole.
    void Flush(Conn& c);
    // After an answer the loop wrote: the connection's fate.
    void Continue(Conn& c, internal::AfterAnswer after);
    // Closes or drains the connection as its answer's fate says; false when it is kept.
    bool Ended(Conn& c, internal::AfterAnswer after);
    void StartDrain(Conn& c);
    void Drain(Conn& c);
    void Close(Conn& c);
    // Closes the oldest connection without a whole head; false when there is none.
    bool Evict();
    void List(Conn& c);
    void Unlist(Conn& c);
    void PublishOldest();
    // Brings c's part of buffered_ up to date; with the request, what the request holds
    // counts too (not once it is handed to a handler thread).
    void Recharge(Conn& c, bool with_request);
    // After a read into c: its charge brought up to date and, past the budget, room made by
    // letting go of others. False when they cannot make it: c is refused itself.
    [[nodiscard]] bool Charge(Conn& c);
    // Puts c in the list of holders when the loop holds it with bytes, out of it otherwise.
    void SyncHolding(Conn& c);
    // Takes c out of the list of holders; holders_mu_ held.
    void Unhold(Conn& c);
    enum class Want { kRead, kHangUp, kWrite };
    void Watch(Conn& c, Want want);
    void BeginStop();

    Impl& impl_;
    const std::size_t index_;
    std::thread thread_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;  // wakes the loop (which drains it)
    std::unique_ptr<char[]> scratch_;
    // For the answers the loop writes itself: the handler's Response, and the bytes.
    internal::HandlerRoom room_;
    std::string answer_;

    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
    std::vector<std::unique_ptr<Conn>> closed_;  // closed this turn
    using Timer = std::pair<SteadyClock::time_point, std::uint64_t>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::vector<std::uint64_t> again_;  // connections to read on without a new event
    Conn* oldest_ = nullptr;            // the eviction list
    Conn* newest_ = nullptr;
    bool stop_begun_ = false;
    bool cancelled_ = false;
    // The first loop's: accepting.
    bool accepting_ = false;
    std::optional<SteadyClock::time_point> accept_paused_until_;
    std::uint64_t room_events_at_pause_ = 0;
    std::size_t next_loop_ = 0;
    // When the heap is collected next (a large body came back), and when it was last.
    std::optional<SteadyClock::time_point> collect_due_;
    SteadyClock::time_point last_collect_{};

    std::mutex returned_mu_;  // guards returned_ (and the links of the connections on it)
    Conn* returned_ = nullptr;
    std::mutex inbox_mu_;  // guards inbox_
    std::vector<Command> inbox_;
    // Set under their locks with each addition, cleared under them as the loop takes the
    // lot: a turn with nothing handed to it takes neither lock.
    std::atomic<bool> returned_waiting_{false};
    std::atomic<bool> inbox_waiting_{false};
    std::vector<Command> taken_;  // the loop's: the inbox being carried out
  };

  // Any thread, any lock held: it takes none and allocates nothing.
  void NoteRefusal(Refusal why);
  // Any loop's, at the end of its turn: writes the line when one is due (so the loop that
  // refused tells the first refusal at once); returns when the next one may be written,
  // when refusals wait for it (the first loop waits for that).
  std::optional<SteadyClock::time_point> LogRefusals();
  // A handler thread ended: the first loop joins it.
  static void ThreadEnded(void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->reap_due_.store(true);
    impl->loops_.front()->Wake();
  }
  // Called by c's holder when the budget of held bytes seems passed: finds the excess
  // again under holders_mu_ and lets go of holders in the order byte_budget.cpp states
  // (never c, never one a handler holds), until what they hold covers it. False, letting
  // go of none, when they cannot.
  [[nodiscard]] bool MakeRoom(const Conn& c);
  // The first loop's: where a new connection goes, and where one is closed to make room
  // for it (none when no connection is without a whole head).
  Loop& LeastLoaded(std::size_t& next);
  Loop* WhereToMakeRoom();
  // The loop that holds a connection without a whole head older than `mine` (here's own
  // oldest), or, when no loop holds one, a loop with a handler thread waiting for its
  // connection's next request unless `here` has one: none when `here` is the place.
  Loop* OlderElsewhere(const Loop& here, std::int64_t mine, bool waiting_here);
  void LoopStarted();
  void LoopEnded();
  // A connection closed, or a request to make room was carried out: a paused accept goes on.
  void RoomEvent() {
    room_events_.fetch_add(1);
    if (accept_paused_.load()) loops_.front()->Wake();
  }

  Handler handler_;
  const ServerOptions options_;
  std::optional<std::chrono::milliseconds> head_limit_;
  Context stop_ctx_;  // parent of every connection's context; cancelled when Stop gives up
  std::atomic<int> port_{0};
  int listen_fd_ = -1;  // bound by listen_address.cpp; closed by Stop
  std::vector<std::unique_ptr<Loop>> loops_;
  internal::HandlerPool pool_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> grace_over_{false};
  std::atomic<bool> reap_due_{false};  // a handler thread ended
  timeval next_request_wait_{};        // the sockets' receive time-out (AwaitOwn's read)
  timeval write_stall_{};              // the sockets' send time-out
  std::atomic<std::uint64_t> next_id_{internal::kListenId + 1};
  // The bounds of the whole process, over every loop.
  std::size_t open_bound_ = 0;
  std::atomic<std::size_t> open_{0};
  // Connections closed and requests to make room carried out: what a paused accept waits
  // for.
  std::atomic<std::uint64_t> room_events_{0};
  std::atomic<bool> accept_paused_{false};
  // The budget of held bytes (byte_budget.cpp): bytes of heads, bodies and answers the
  // loops hold outside handler threads, and what of it is being let go.
  std::atomic<std::int64_t> buffered_{0};
  std::atomic<std::int64_t> releasing_{0};

  // The connections the loops hold with bytes counted in buffered_, for MakeRoom. Lock
  // order: holders_mu_ before a loop's inbox_mu_; neither is held with any other lock.
  std::mutex holders_mu_;
  Conn* holders_ = nullptr;
  struct Candidate {
    internal::Standing standing;
    std::int64_t coming_at;
    std::uint64_t id;
    std::int64_t held;
    Conn* conn;
  };
  std::vector<Candidate> candidates_;  // MakeRoom's, under holders_mu_

  mutable std::mutex state_mu_;  // guards what follows
  std::condition_variable state_cv_;
  std::string bound_;
  bool listening_ = false;
  std::size_t loops_started_ = 0;
  std::size_t loops_ended_ = 0;
  bool joined_ = false;
  bool stop_running_ = false;
  bool accept_ended_ = false;
  std::optional<Error> accept_error_;

  // Refusals since the last line, by kind; no lock.
  std::array<std::atomic<std::uint64_t>, kRefusalKinds> refused_{};
  std::atomic<bool> refusal_pending_{false};
  std::atomic<std::int64_t> next_refusal_line_{0};  // steady ns; the loop that moves it writes
};

}  // namespace base::http
