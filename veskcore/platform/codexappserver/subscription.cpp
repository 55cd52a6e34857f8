/*
 * Passes notifications from a publisher to consumers through a bounded queue that ends once.
 * publish numbers an event and queues a copy. finish, or the first event that does not fit, stores
 * the reason and ends the queue under the subscription's lock. A consumer that finds the queue
 * ended can therefore call Err and get the reason.
 */
#include "veskcore/platform/codexappserver/subscription.h"

#include <utility>

namespace veskcore::codexappserver {

std::optional<Notification> NotificationQueue::Receive(const base::Context& ctx) {
  // Wakes the wait below when the context ends; registered before the lock is taken,
  // since the callback takes it too.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Queued events come first: they are still returned after the end or after ctx is done.
  cv_.wait(lock, [&] { return !items_.empty() || ended_ || ctx.Done(); });
  if (items_.empty()) return std::nullopt;
  Notification next = std::move(items_.front());
  items_.pop_front();
  return next;
}

std::optional<Notification> NotificationQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Notification next = std::move(items_.front());
  items_.pop_front();
  return next;
}

bool NotificationQueue::Drained() const {
  std::lock_guard lock(mu_);
  return ended_ && items_.empty();
}

bool NotificationQueue::TryPush(Notification event) {
  std::lock_guard lock(mu_);
  if (ended_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(event));
  cv_.notify_all();
  return true;
}

void NotificationQueue::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<base::Error> Subscription::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Subscription::finish(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  err_ = std::move(err);
  events_.End();
}

void Subscription::publish(std::string_view method, std::string_view params) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Counted under the lock that also covers the push, so queue order matches the numbers, which
  // start at 1.
  ++sequence_;
  Notification event{.Sequence = sequence_, .Method = std::string(method), .Params = {std::string(params)}};
  if (!events_.TryPush(std::move(event))) {
    // The event that did not fit is lost; those already queued stay readable.
    err_ = base::Error(std::string(kObservationOverflow));
    closed_ = true;
    events_.End();
  }
}

}  // namespace veskcore::codexappserver
