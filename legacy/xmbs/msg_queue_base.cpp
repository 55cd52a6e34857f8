// Lock order: the name registry's mutex before a module's name mutex. A module's
// message lock and due-timer lock are never held together, nor with a registry mutex.
#include "legacy/xmbs/msg_queue_base.h"

#include <chrono>
#include <exception>
#include <thread>
#include <unordered_map>

#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {
namespace {

struct Registries {
  std::mutex module_mutex;  // guards modules and the start of a module's posts in flight
  std::unordered_map<uint32_t, XMBS_MsgQueueBase*> modules;
  std::mutex name_mutex;  // guards names
  std::unordered_map<std::string, XMBS_MsgQueueBase*> names;
};

Registries& Reg() {
  static Registries* r = new Registries;  // lives past every module, never destroyed
  return *r;
}

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kOneDayNs = 86400LL * 1000000000LL;

}  // namespace

XMBS_MsgQueueBase::XMBS_MsgQueueBase(XMBS_TraceLog* log) : trace_log_(log) {}

XMBS_MsgQueueBase::~XMBS_MsgQueueBase() {
  Stop();
  UnregisterAgentName();
  UnregisterModule();
}

bool XMBS_RegisterModule(XMBS_MsgQueueBase* module, uint32_t id) {
  if (module == nullptr) return false;
  auto& r = Reg();
  std::lock_guard lock(r.module_mutex);
  if (!r.modules.emplace(id, module).second) return false;
  module->module_id_ = id;
  return true;
}

bool XMBS_RegisterAgentName(XMBS_MsgQueueBase* module, const char* name) {
  if (module == nullptr || name == nullptr) return false;
  auto& r = Reg();
  std::lock_guard lock(r.name_mutex);
  if (!r.names.emplace(name, module).second) return false;
  std::lock_guard nl(module->name_mutex_);
  module->name_ = name;
  return true;
}

XMBS_MsgQueueBase* XMBS_FindModule(uint32_t id) {
  auto& r = Reg();
  std::lock_guard lock(r.module_mutex);
  auto it = r.modules.find(id);
  return it == r.modules.end() ? nullptr : it->second;
}

bool XMBS_PostMessageToId(uint32_t id, const XMBS_CTpdu& msg) {
  XMBS_MsgQueueBase* target = nullptr;
  {
    auto& r = Reg();
    std::lock_guard lock(r.module_mutex);
    auto it = r.modules.find(id);
    if (it == r.modules.end()) return false;
    target = it->second;
    // Counted while the registry still holds the module: UnregisterModule waits for it.
    target->posts_in_flight_.fetch_add(1, std::memory_order_relaxed);
  }
  target->Enqueue(msg);  // copied outside the registry's lock
  target->posts_in_flight_.fetch_sub(1, std::memory_order_release);
  return true;
}

void XMBS_MsgQueueBase::UnregisterModule() {
  auto& r = Reg();
  {
    std::lock_guard lock(r.module_mutex);
    auto it = r.modules.find(module_id_.load());
    if (it == r.modules.end() || it->second != this) return;
    r.modules.erase(it);
  }
  // No post can find this module any more; those that found it before are a copy into
  // the queue away from done. The module may be torn down once they are.
  while (posts_in_flight_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void XMBS_MsgQueueBase::UnregisterAgentName() {
  auto& r = Reg();
  std::lock_guard lock(r.name_mutex);
  std::lock_guard nl(name_mutex_);
  if (name_.empty()) return;
  auto it = r.names.find(name_);
  if (it != r.names.end() && it->second == this) r.names.erase(it);
  name_.clear();
}

std::string XMBS_MsgQueueBase::Name() const {
  std::lock_guard nl(name_mutex_);
  return name_;
}

int XMBS_MsgQueueBase::PostMessage(const XMBS_CTpdu& msg) {
  if (msg.receiver == module_id_.load()) {
    Enqueue(msg);
    return kXmbsOk;
  }
  if (XMBS_PostMessageToId(msg.receiver, msg)) return kXmbsOk;
  if (trace_log_ != nullptr) {
    trace_log_->Print(0, "PostMessage: target id=%u not found (from=%u)\n", msg.receiver, module_id_.load());
  }
  return kXmbsNoTarget;
}

void XMBS_MsgQueueBase::Enqueue(const XMBS_CTpdu& msg) {
  // The deep copy is made before the lock: the pump and other posters then wait only
  // for its pairs to be handed over, not for their allocations.
  XMBS_CTpdu copy(msg);
  {
    std::lock_guard lock(msg_mutex_);
    queue_.emplace_back().TakeFrom(copy);
  }
  msg_cv_.notify_one();
}

void XMBS_MsgQueueBase::SetTimer(uint32_t timer_id, uint32_t delay_ms, uint32_t param) {
  const int64_t deadline = MonotonicNs() + static_cast<int64_t>(delay_ms) * 1000000LL;
  {
    std::lock_guard lock(msg_mutex_);
    if (stopping_) return;
    pending_.emplace(deadline, std::make_pair(timer_id, param));  // after equal deadlines
  }
  msg_cv_.notify_one();
}

bool XMBS_MsgQueueBase::KillTimer(uint32_t timer_id) {
  bool erased = false;
  {
    std::lock_guard lock(msg_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.first == timer_id) {
        it = pending_.erase(it);
        erased = true;
      } else {
        ++it;
      }
    }
  }
  if (erased) msg_cv_.notify_one();
  return erased;
}

void XMBS_MsgQueueBase::Start() {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard lock(msg_mutex_);
    stopping_ = false;
  }
  workers_run_ = true;
  for (int i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  pump_ = std::thread([this] { PumpLoop(); });
}

void XMBS_MsgQueueBase::Stop() {
  if (drop_timers_on_stop_) DropPendingTimers();
  {
    std::lock_guard lock(msg_mutex_);
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) return;
    stopping_ = true;
  }
  msg_cv_.notify_all();
  if (pump_.joinable()) {
    if (pump_.get_id() == std::this_thread::get_id()) {
      pump_.detach();
    } else {
      pump_.join();
    }
  }
  {
    std::lock_guard lock(due_mutex_);
    workers_run_ = false;
  }
  due_cv_.notify_all();
  bool self = false;
  for (auto& w : workers_) {
    if (self || w.get_id() == std::this_thread::get_id()) {
      self = true;  // cannot join ourselves: leave the rest to finish on their own
      w.detach();
    } else {
      w.join();
    }
  }
  workers_.clear();
}

void XMBS_MsgQueueBase::DropPendingTimers() {
  {
    std::lock_guard lock(msg_mutex_);
    if (!running_.load()) return;
    stopping_ = true;  // SetTimer refuses from here on, from handlers too
    pending_.clear();
  }
  {
    std::lock_guard lock(due_mutex_);
    due_timers_.clear();
  }
  msg_cv_.notify_all();
}

void XMBS_MsgQueueBase::StopDroppingTimers() {
  DropPendingTimers();
  Stop();
}

void XMBS_MsgQueueBase::PumpLoop() {
  // Swapped with the queue each round and cleared after: the queue gets back a deque
  // that holds its storage, so posting never allocates under the lock.
  std::deque<XMBS_CTpdu> batch;
  std::unique_lock lock(msg_mutex_);
  for (;;) {
    msg_cv_.wait(lock, [&] { return !running_ || !queue_.empty() || !pending_.empty(); });
    if (!running_ && queue_.empty() && pending_.empty()) return;
    if (queue_.empty() && !pending_.empty()) {
      const int64_t now = MonotonicNs();
      const int64_t earliest = pending_.begin()->first;
      if (earliest > now) {
        const int64_t wait = std::min(earliest - now, kOneDayNs);
        msg_cv_.wait_for(lock, std::chrono::nanoseconds(wait));
      }
    }
    batch.swap(queue_);
    std::vector<std::pair<uint32_t, uint32_t>> due;
    const int64_t now = MonotonicNs();
    while (!pending_.empty() && pending_.begin()->first <= now) {
      due.push_back(pending_.begin()->second);
      pending_.erase(pending_.begin());
    }
    lock.unlock();
    for (auto& msg : batch) OnMessage(msg);
    if (!due.empty()) {
      {
        std::lock_guard dl(due_mutex_);
        for (auto& d : due) due_timers_.push_back(d);
      }
      due_cv_.notify_all();
    }
    batch.clear();
    lock.lock();
  }
}

void XMBS_MsgQueueBase::WorkerLoop() {
  for (;;) {
    std::pair<uint32_t, uint32_t> t;
    {
      std::unique_lock lock(due_mutex_);
      due_cv_.wait(lock, [&] { return !workers_run_ || !due_timers_.empty(); });
      if (due_timers_.empty()) return;
      t = due_timers_.front();
      due_timers_.pop_front();
    }
    try {
      OnTimer(t.first, t.second);
    } catch (...) {
      if (trace_log_ != nullptr) trace_log_->Print(0, "OnTimer exception: id=0x%04X\n", t.first);
    }
  }
}

}  // namespace legacy::xmbs
