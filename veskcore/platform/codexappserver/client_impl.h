// The client's private state, shared by client.cpp and images.cpp. Not for callers.
//
// Lock order: mu is never held across a write, a handler call or a wait on anything but
// cv; writeMu is taken without mu and held only to claim or release a write; a
// subscription's own lock only after mu is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/value.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/line_answerer.h"
#include "veskcore/platform/codexappserver/subscription.h"

namespace veskcore::codexappserver {

// Orphans kept per map, and turn ids remembered as finished: late arrivals for those
// are ignored instead of being parked for the client's whole life.
inline constexpr std::size_t kMaxOrphansPerMap = 256;
inline constexpr std::size_t kRecentFinishedTurns = 1024;
// Idle request workers kept for the next server request.
inline constexpr std::size_t kMaxIdleWorkers = 4;

// A map that keeps at most `cap` entries and drops the oldest insertion first.
template <class T>
class BoundedMap {
 public:
  explicit BoundedMap(std::size_t cap) : cap_(cap) {}
  // Replaces an entry in place (its age is kept) or adds one.
  T& Put(const std::string& key, T value) {
    if (auto it = map_.find(key); it != map_.end()) {
      it->second.first = std::move(value);
      return it->second.first;
    }
    order_.push_back(key);
    auto [it, _] = map_.emplace(key, std::make_pair(std::move(value), std::prev(order_.end())));
    if (map_.size() > cap_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    return it->second.first;
  }
  T* Find(const std::string& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.first;
  }
  std::optional<T> Take(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    T value = std::move(it->second.first);
    order_.erase(it->second.second);
    map_.erase(it);
    return value;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::size_t cap_;
  std::list<std::string> order_;
  std::unordered_map<std::string, std::pair<T, std::list<std::string>::iterator>> map_;
};

// Turn ids seen finishing, newest kept: a ring of the ids in the order they came and a
// flat index of ring places (linear probing, at most half full). Every turn adds one and
// looks one up, so this keeps to two flat arrays instead of a node per id, and a slot
// holds the low half of its id's hash, so a lookup reads the ring only on a likely match.
class RecentSet {
 public:
  explicit RecentSet(std::size_t cap);
  void Add(const std::string& key);
  void Remove(const std::string& key);
  bool Contains(const std::string& key) const { return index_[Find(key, Hash(key))] != 0; }

 private:
  struct Entry {
    std::string id;
    bool live = false;
  };
  static std::uint32_t Hash(const std::string& key) {
    return static_cast<std::uint32_t>(std::hash<std::string>{}(key));
  }
  // A slot is (ring place + 1) << 32 | hash; 0 is empty.
  static std::uint32_t PlaceOf(std::uint64_t slot) { return static_cast<std::uint32_t>(slot >> 32) - 1; }
  // The index slot that holds key, or the empty slot where it would go.
  std::size_t Find(const std::string& key, std::uint32_t hash) const;
  // Empties an index slot, moving later entries of its run back so lookups still find them.
  void EraseSlot(std::size_t slot);

  std::vector<Entry> ring_;
  std::size_t next_ = 0;  // the ring place the next id takes
  std::vector<std::uint64_t> index_;
  std::size_t mask_;
};

class LineScanner;

struct PendingResponse {
  // Runs in the read loop under mu when a result arrives, before the next line is read.
  std::function<void(const base::json::Value& result)> onResult;
  bool filled = false;
  base::json::Value result;  // as read; null when the response had none
  std::optional<base::Error> err;
};

struct TurnState {
  std::string threadID;
  std::string turnID;
  std::string finalMessage;
  std::optional<base::json::Object> usage;
  std::vector<ImageGeneration> images;
  bool doneFilled = false;
  TurnResult done;
};

struct Client::Impl {
  using WaitHook = Client::WaitHook;
  Impl(std::shared_ptr<StreamReader> r, std::shared_ptr<StreamWriter> w, std::shared_ptr<StreamCloser> c,
       ToolHandler h);
  ~Impl();

  std::shared_ptr<StreamReader> reader;
  std::shared_ptr<StreamWriter> writer;
  std::shared_ptr<StreamCloser> closer;
  ToolHandler handler;
  // The writer, when it answers request lines on the caller's thread (else null), and
  // the same writer when it hands its answers over as messages.
  LineAnswerer* answerer = nullptr;
  MessageAnswerer* messageAnswerer = nullptr;
  // Set and reset only while no call runs (SetWaitHookForTesting); read by callers.
  WaitHook waitHook;

  // One whole message per write: `writing` marks the write in progress. A writer that
  // waits for its turn gives up with its context, since the one before it may be stuck
  // on a peer that reads nothing.
  std::mutex writeMu;  // guards writing
  std::condition_variable writeCv;
  bool writing = false;

  std::mutex mu;               // guards everything below
  std::condition_variable cv;  // signalled on every mailbox, turn or close change
  int64_t nextID = 1;
  std::unordered_map<std::string, std::shared_ptr<PendingResponse>> pending;
  std::unordered_map<std::string, std::shared_ptr<TurnState>> turns;
  BoundedMap<std::string> orphanMessages{kMaxOrphansPerMap};
  BoundedMap<TurnResult> orphanCompletions{kMaxOrphansPerMap};
  BoundedMap<base::json::Object> orphanUsage{kMaxOrphansPerMap};
  BoundedMap<std::vector<ImageGeneration>> orphanImages{kMaxOrphansPerMap};
  RecentSet finishedTurns{kRecentFinishedTurns};
  std::unordered_map<std::string, std::string> threadDirectories;
  std::unordered_map<std::string, bool> threadWritable;
  bool closed = false;
  std::optional<base::Error> err;
  std::shared_ptr<Subscription> observer;
  // Set once an observer is registered, so that without one a notification is not
  // sorted for it at all. Read without mu.
  std::atomic<bool> observing{false};

  // Tasks the client owns, all on one pool of workers. One worker at a time is the
  // reader (the read loop): it owns the scanner and handles responses and notifications
  // in stream order. On a server request it passes the reader's part to an idle worker
  // (or a new one) and serves the request itself, so a tool answer never waits for a
  // thread to wake or start, and every request still has a task of its own.
  std::unique_ptr<LineScanner> scanner;  // used by the reader only
  std::mutex tasksMu;                    // guards the fields below
  std::condition_variable tasksCv;       // signalled when the reader's part is free and at the end
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  std::list<Task> tasks;
  std::size_t idleWorkers = 0;
  bool readerActive = false;
  bool readDone = false;
  void startWorker();  // needs tasksMu held
  void workerLoop(Task* self);
  void stopTasks();
  // Parent of the tool calls' own contexts; ends when the client is destroyed.
  base::Context lifetime = base::Context::WithCancel(base::Context::Background());

  struct ServerRequest {
    std::string id, method, line;
    base::json::Value message;  // the line as read (its raw members point into line)
  };
  // Reads and handles lines until a server request (returned after the reader's part
  // was passed on) or the end of the stream (nothing).
  std::optional<ServerRequest> readUntilRequest();
  void finishRead(base::Error terminal);
  std::optional<ServerRequest> handleLine(std::string_view line);
  // A message built in memory, handled as its line would be.
  std::optional<ServerRequest> handleMessage(base::json::Value message);
  // A message read from line, or built in memory when line is empty.
  std::optional<ServerRequest> handleParsed(base::json::Value& message, std::string_view line);
  void handleResponse(const std::string& id, base::json::Value* result, const base::json::Object* error);
  void handleServerRequest(ServerRequest request);
  void handleNotification(std::string_view method, const base::json::Value* params,
                          std::string_view paramsRaw, std::string_view line);
  void observe(std::string_view method, const base::json::Value* params, std::string_view paramsRaw);
  // An "imageGeneration" item of item/completed, decoded from its own bytes in line.
  void handleImageCompleted(const std::string& turnID, const base::json::Value& item, std::string_view line);

  // Writes one message, waiting for its turn no longer than ctx runs. When ctx ends
  // inside the write, the stream is closed: half a line cannot be taken back, and the
  // stuck write is failed so that it stops holding up the others.
  [[nodiscard]] base::Status write(const base::Context& ctx, const std::string& line);
  // Sends a request line through the answerer and handles its answer lines in order.
  [[nodiscard]] base::Status answerInline(const base::Context& ctx, const std::string& line);
  // The same through the message answerer, with the request as its line reads back.
  [[nodiscard]] base::Status answerMessage(const base::Context& ctx, base::json::Value request);
  // The response's result (null when it had none).
  [[nodiscard]] base::Result<base::json::Value> call(
      const base::Context& ctx, std::string_view method, base::json::Value params,
      std::function<void(const base::json::Value&)> onResult = nullptr);
  // Registers a turn whose turn/start answered with this id; needs mu held.
  std::shared_ptr<TurnState> registerTurn(const std::string& threadID, const std::string& turnID,
                                          bool writable);
  base::Error closeError();  // needs mu held
};

// Appends the image items and, with an output directory, the workspace-write members.
[[nodiscard]] base::Status applyImageOptions(base::json::Object& params,
                                             const std::optional<std::string>& threadDir,
                                             const TurnOptions& options);
// Replaces the entry with the same ID in place, else appends.
void retainImage(std::vector<ImageGeneration>& list, ImageGeneration next);

// A string member: absent and null read as "", another type fails.
bool ReadString(const base::json::Object& o, std::string_view key, std::string& out);

}  // namespace veskcore::codexappserver
