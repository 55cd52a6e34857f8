#include "base/context.h"
#include "base/thread_runner.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

struct Context::ValueNode {
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};

struct Context::Registration::Link {
  enum class Phase { kRegistered, kRunning, kFinished, kWithdrawn };
  std::function<void()> fn;
  std::weak_ptr<Context::State> state;
  Phase phase = Phase::kRegistered;  // guarded by the state's mu
  std::thread::id runner;            // guarded by the state's mu
};

struct Context::State {
  using Link = Registration::Link;
  // How a context ended: only these two errors ever end one, so the Error is built when
  // somebody asks for it rather than at every cancel.
  enum class Ending : unsigned char { kNone, kCanceled, kDeadline };

  std::shared_ptr<State> parent;  // keeps an ancestor's deadline alive while a child lives
  std::optional<SteadyTime> deadline;

  std::mutex mu;  // guards every member below and the Links' phase/runner
  std::condition_variable cv;
  bool done = false;
  Ending ending = Ending::kNone;
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 16;
  std::vector<std::shared_ptr<Link>> callbacks;  // in registration order

  // Timer bookkeeping, guarded by the timer's mutex (see Timer); timer_used is only set
  // by the thread creating the state, before anyone else can see it.
  bool timer_used = false;
  bool timer_armed = false;
  std::multimap<SteadyTime, std::pair<State*, std::weak_ptr<State>>>::iterator timer_it;

  ~State();
};

namespace {

using State = Context::State;

// One thread fires all deadlines. Entries hold the state weakly; a state being destroyed
// removes its entry under mu_, which also keeps its raw pointer valid while mu_ is held.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer();  // never destroyed: contexts may outlive static teardown
    return *t;
  }

  void Arm(const std::shared_ptr<State>& s, Context::SteadyTime at) {
    std::lock_guard<std::mutex> g(mu_);
    s->timer_it = entries_.emplace(at, std::make_pair(s.get(), std::weak_ptr<State>(s)));
    s->timer_armed = true;
    s->timer_used = true;
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The thread only needs waking when this deadline comes before the one it sleeps
    // until; a later one is found when it wakes. Short-lived timeouts armed one after
    // another (a tool call each) then cost no wake-up of the timer thread.
    if (at < sleeping_until_) cv_.notify_one();
  }

  void Disarm(State* s) {
    std::lock_guard<std::mutex> g(mu_);
    if (s->timer_armed) {
      entries_.erase(s->timer_it);
      s->timer_armed = false;
    }
  }

 private:
  void Run();

  std::mutex mu_;  // guards entries_, thread_started_ and every State's timer_* fields
  std::condition_variable cv_;
  std::multimap<Context::SteadyTime, std::pair<State*, std::weak_ptr<State>>> entries_;
  bool thread_started_ = false;
  // When the thread wakes by itself next: max while it waits for a first entry, min
  // while it works (it looks at the entries again before it sleeps, so no Arm notifies).
  Context::SteadyTime sleeping_until_ = Context::SteadyTime::min();
};

using Ending = State::Ending;

Error EndingError(Ending ending) {
  return Error(std::string(ending == Ending::kDeadline ? kContextDeadlineExceeded : kContextCanceled));
}

void End(const std::shared_ptr<State>& s, Ending ending) {
  std::vector<std::shared_ptr<State::Link>> links;
  std::vector<std::weak_ptr<State>> kids;
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->done) return;
    s->done = true;
    s->ending = ending;
    links.swap(s->callbacks);
    kids.swap(s->children);
  }
  s->cv.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& link : links) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (link->phase == State::Link::Phase::kWithdrawn) continue;
      link->phase = State::Link::Phase::kRunning;
      link->runner = self;
      fn = std::move(link->fn);
    }
    try {
      fn();
    } catch (...) {
      // A callback's failure must not stop the others from running.
    }
    fn = nullptr;  // its captures may hold contexts or registrations: drop them unlocked
    {
      std::lock_guard<std::mutex> g(s->mu);
      link->phase = State::Link::Phase::kFinished;
    }
    s->cv.notify_all();
  }
  for (auto& w : kids) {
    if (auto k = w.lock()) End(k, ending);
  }
}

void Timer::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (entries_.empty()) {
      sleeping_until_ = Context::SteadyTime::max();
      cv_.wait(lk);
      sleeping_until_ = Context::SteadyTime::min();
      continue;
    }
    auto it = entries_.begin();
    if (const auto at = it->first; std::chrono::steady_clock::now() < at) {
      sleeping_until_ = at;
      cv_.wait_until(lk, at);  // a copy: the entry may be erased while we wait
      sleeping_until_ = Context::SteadyTime::min();
      continue;
    }
    it->second.first->timer_armed = false;
    std::shared_ptr<State> s = it->second.second.lock();
    entries_.erase(it);
    if (!s) continue;
    lk.unlock();
    End(s, Ending::kDeadline);
    s.reset();  // may destroy the state, which takes mu_
    lk.lock();
  }
}

std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent,
                                std::optional<Context::SteadyTime> deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent;
  s->deadline = deadline;
  if (parent) {
    Ending parent_ending = Ending::kNone;
    {
      std::lock_guard<std::mutex> g(parent->mu);
      if (parent->done) {
        parent_ending = parent->ending;
      } else {
        if (parent->children.size() >= parent->prune_at) {
          std::erase_if(parent->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
          parent->prune_at = std::max<std::size_t>(16, parent->children.size() * 2);
        }
        parent->children.push_back(s);
      }
    }
    if (parent_ending != Ending::kNone) End(s, parent_ending);
  }
  return s;
}

}  // namespace

State::~State() {
  if (timer_used) Timer::Get().Disarm(this);
}

bool IsContextError(const Error& err) { return err.Is(kContextCanceled) || err.Is(kContextDeadlineExceeded); }

Context Context::WithCancel(const Context& parent) {
  const auto& p = parent.state_;
  return Context(NewChild(p, p ? p->deadline : std::nullopt), parent.values_);
}

Context Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  const auto& p = parent.state_;
  if (p && p->deadline && *p->deadline <= deadline) return WithCancel(parent);
  auto s = NewChild(p, deadline);
  if (deadline <= std::chrono::steady_clock::now()) {
    End(s, Ending::kDeadline);
  } else {
    bool done;
    {
      std::lock_guard<std::mutex> g(s->mu);
      done = s->done;
    }
    if (!done) Timer::Get().Arm(s, deadline);
  }
  return Context(std::move(s), parent.values_);
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = SteadyTime::max() - now;
  return WithDeadline(parent, timeout >= room
                                  ? SteadyTime::max()
                                  : now + std::chrono::duration_cast<SteadyTime::duration>(timeout));
}

Context Context::WithErasedValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ValueNode>();
  node->key = key;
  node->value = std::move(value);
  node->next = parent.values_;
  Context out(parent.state_, std::move(node));
  out.owns_cancel_ = false;
  return out;
}

const void* Context::FindErasedValue(const void* key) const {
  for (const ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

void Context::Cancel() const {
  if (state_ && owns_cancel_) End(state_, Ending::kCanceled);
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->done;
}

Status Context::Err() const {
  if (!state_) return Ok();
  std::lock_guard<std::mutex> g(state_->mu);
  if (!state_->done) return Ok();
  return Fail(EndingError(state_->ending));
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::Wait() const {
  WaitScope waiting;  // the thread computes nothing meanwhile
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  const auto now = std::chrono::steady_clock::now();
  if (d >= SteadyTime::max() - now) {
    Wait();
    return true;
  }
  return WaitUntil(now + std::chrono::duration_cast<SteadyTime::duration>(d));
}

bool Context::WaitUntil(SteadyTime t) const {
  WaitScope waiting;
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;  // never ends: nothing to run
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->done) {
      auto link = std::make_shared<Registration::Link>();
      link->fn = std::move(fn);
      link->state = state_;
      state_->callbacks.push_back(link);
      r.link_ = std::move(link);
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept : link_(std::move(o.link_)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    link_ = std::move(o.link_);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!link_) return;
  std::shared_ptr<Link> link = std::move(link_);
  std::shared_ptr<State> s = link->state.lock();
  if (!s) return;
  std::unique_lock<std::mutex> lk(s->mu);
  switch (link->phase) {
    case Link::Phase::kRegistered:
      std::erase(s->callbacks, link);
      link->phase = Link::Phase::kWithdrawn;  // also when End took it but has not started it
      break;
    case Link::Phase::kRunning:
      if (link->runner == std::this_thread::get_id()) break;
      s->cv.wait(lk, [&] { return link->phase == Link::Phase::kFinished; });
      break;
    case Link::Phase::kFinished:
    case Link::Phase::kWithdrawn:
      break;
  }
}

}  // namespace base
