// A live view of one client's progress notifications: a bounded queue of copies that the
// client's read loop fills without ever waiting. A consumer that falls behind loses the
// subscription ("codex_observation_overflow"), never the connection.
//   auto sub = client->Observe(256);
//   while (auto ev = (*sub)->Events().Receive(ctx)) record(ev->Sequence, ev->Method, ev->Params);
//   if (auto err = (*sub)->Err()) log(err->text());   // "EOF" after a clean end
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace veskcore::codexappserver {

inline constexpr std::string_view kObservationCapacityInvalid = "codex_observation_capacity_invalid";
inline constexpr std::string_view kObservationAlreadyRegistered = "codex_observation_already_registered";
inline constexpr std::string_view kObservationConnectionClosed = "codex_observation_connection_closed";
inline constexpr std::string_view kObservationOverflow = "codex_observation_overflow";
inline constexpr int64_t kObservationMaxCapacity = 4096;

struct Notification {
  int64_t Sequence = 0;
  std::string Method;
  base::json::RawJson Params;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Notification;
    return j::Fields(j::Field("sequence", &R::Sequence), j::Field("method", &R::Method),
                     j::Field("params", &R::Params));
  }
};
BASE_JSON_RECORD_CODEC(Notification);

// The receiving side of a subscription's queue: events in order, then its end.
class NotificationQueue {
 public:
  explicit NotificationQueue(std::size_t capacity) : capacity_(capacity) {}

  // The next event; nothing once the queue has ended and is drained, or when ctx ends.
  std::optional<Notification> Receive(const base::Context& ctx);
  // The next event if one is queued now.
  std::optional<Notification> TryReceive();
  // True once the queue has ended and every queued event was taken.
  bool Drained() const;

 private:
  friend class Subscription;
  // False when the queue is full or has ended.
  bool TryPush(Notification event);
  void End();

  const std::size_t capacity_;
  mutable std::mutex mu_;       // guards items_ and ended_
  std::condition_variable cv_;  // signalled on push and on end
  std::deque<Notification> items_;
  bool ended_ = false;
};

class Subscription {
 public:
  explicit Subscription(std::size_t capacity) : events_(capacity) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  NotificationQueue& Events() { return events_; }
  // Why the subscription ended; nothing while open and after Close.
  std::optional<base::Error> Err() const;
  // Ends the subscription with no error; the first end's reason stays.
  void Close() { finish(std::nullopt); }

  // Called by the client: ends once, later calls change nothing.
  void finish(std::optional<base::Error> err);
  // Called by the client's read loop; never waits.
  void publish(std::string_view method, std::string_view params);

 private:
  mutable std::mutex mu_;  // guards err_, closed_, sequence_; taken before the queue's own lock
  std::optional<base::Error> err_;
  bool closed_ = false;
  int64_t sequence_ = 0;
  NotificationQueue events_;
};

}  // namespace veskcore::codexappserver
