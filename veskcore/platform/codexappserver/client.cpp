/*
 * Exchanges JSON requests, answers and notifications with a server, one message to a line. Worker
 * threads share one reading role: its holder scans lines, fills the pending slots of call and the
 * turn states, and gives the role up when a server request arrives, which it then serves itself.
 * RunTurnWithOptions sends turn/start and waits on the state that registerTurn sets up and later
 * notifications fill. mu guards calls, turns and the closing state, tasksMu the workers, and
 * writeMu the turn to write. The destructor closes the stream, waits for its end and joins the
 * workers.
 */
#include "veskcore/platform/codexappserver/client.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/platform/codexappserver/client_impl.h"

namespace veskcore::codexappserver {

// Splits a stream into lines: LF ends a line, a CR before it is dropped, a last line
// without LF still counts. The buffer grows from kScanBufferStart to kMaxLineBytes.
class LineScanner {
 public:
  explicit LineScanner(StreamReader& reader) : reader_(reader), buf_(kScanBufferStart) {}

  // The next line (valid until the next call), or the terminal error.
  base::Result<std::string_view> Next() {
    for (;;) {
      // start_ is where the current line begins, scan_ where the search goes on and end_ where the
      // data stops, in that order. Bytes from start_ to scan_ are known to hold no LF, so a line
      // that arrives in many reads is searched once. With a, CR, LF, b, c buffered, the LF at 2
      // gives the line a and leaves start_ and scan_ at 3.
      if (auto* nl = static_cast<char*>(std::memchr(buf_.data() + scan_, '\n', end_ - scan_))) {
        std::size_t at = nl - buf_.data();
        std::string_view line(buf_.data() + start_, at - start_);
        start_ = scan_ = at + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      scan_ = end_;
      if (eof_) {
        // The rest of the stream is handed out once; moving start_ to end_ makes the next call
        // report the end.
        if (start_ < end_) {
          std::string_view line(buf_.data() + start_, end_ - start_);
          start_ = scan_ = end_;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          return line;
        }
        return base::Fail(kEndOfStream);
      }
      if (start_ > 0) {
        // Moves the unfinished line to the front to make room. This overwrites the bytes of the
        // view returned last, which is why that view lasts only until the next call.
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
      }
      // Still full after the move, so this one line fills the buffer. The buffer doubles up to
      // kMaxLineBytes, and a line that fills even that without an LF is refused.
      if (end_ == buf_.size()) {
        if (buf_.size() >= kMaxLineBytes) return base::Fail(kLineTooLong);
        buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
      }
      auto n = reader_.Read(buf_.data() + end_, buf_.size() - end_);
      if (!n) {
        if (n.error().text() == kEndOfStream) {
          eof_ = true;
          continue;
        }
        return base::Fail(n.error());
      }
      // A reader must return data or an error; one that keeps returning neither is
      // broken, and the stream ends rather than spinning.
      empty_reads_ = *n == 0 ? empty_reads_ + 1 : 0;
      if (empty_reads_ >= 100) return base::Fail(kNoProgress);
      end_ += *n;
    }
  }

 private:
  StreamReader& reader_;
  std::vector<char> buf_;
  std::size_t start_ = 0, scan_ = 0, end_ = 0;
  int empty_reads_ = 0;
  bool eof_ = false;
};

// A ring of ids in order of arrival with a hash index over it. The index size is a power of two
// and at least twice the ring, so mask_ can stand in for a modulo and a lookup always meets an
// empty slot. A cap of 3 gives 3 places and 8 slots; a cap of 0 is raised to 1 and gets 2 slots.
RecentSet::RecentSet(std::size_t cap)
    : ring_(std::max<std::size_t>(cap, 1)),
      index_(std::bit_ceil(ring_.size() * 2), 0),
      mask_(index_.size() - 1) {}

// The walk starts at the hash's home slot and ends at the key or at the first empty slot, which is
// also where Add puts a new key. The 32-bit hash kept in the slot is compared first, so ids with
// another hash cost no string comparison.
std::size_t RecentSet::Find(const std::string& key, std::uint32_t hash) const {
  for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
    // Zero marks an empty slot. Add stores the ring place plus one in the upper half, so a used
    // slot is not zero even for place 0 and hash 0.
    const std::uint64_t at = index_[slot];
    if (at == 0) return slot;
    if (static_cast<std::uint32_t>(at) == hash && ring_[PlaceOf(at)].id == key) return slot;
  }
}

// Closes the gap instead of leaving a hole, because Find stops at the first empty slot and would
// miss keys stored beyond it.
void RecentSet::EraseSlot(std::size_t slot) {
  for (std::size_t next = (slot + 1) & mask_; index_[next] != 0; next = (next + 1) & mask_) {
    // An entry moves back into the hole unless its home lies after the hole, up to it.
    const std::size_t home = static_cast<std::uint32_t>(index_[next]) & mask_;
    // Slots wrap around, hence two cases. With the hole at 2, an entry at 3 moves back if its home
    // is 2 and stays if its home is 3. With the hole at 7 of 8 slots, an entry at 0 moves if its
    // home is 7 and stays if its home is 0.
    const bool stays = slot <= next ? (slot < home && home <= next) : (slot < home || home <= next);
    if (stays) continue;
    index_[slot] = index_[next];
    slot = next;
  }
  index_[slot] = 0;
}

void RecentSet::Add(const std::string& key) {
  const std::uint32_t hash = Hash(key);
  // A key already held keeps its place, so adding it again does not make it newer.
  if (index_[Find(key, hash)] != 0) return;
  // Places are filled in a circle, so once the ring is full next_ points at the id added longest
  // ago, which gives way to the new one.
  Entry& oldest = ring_[next_];
  if (oldest.live) EraseSlot(Find(oldest.id, Hash(oldest.id)));
  oldest.id = key;
  oldest.live = true;
  // Found again: the erase may have moved the empty slot the first lookup gave.
  index_[Find(key, hash)] = (static_cast<std::uint64_t>(next_ + 1) << 32) | hash;
  next_ = (next_ + 1) % ring_.size();
}

// The ring place is only marked as free: next_ does not go back to it, and Add uses it again when
// the circle comes round.
void RecentSet::Remove(const std::string& key) {
  const std::size_t slot = Find(key, Hash(key));
  if (index_[slot] == 0) return;
  Entry& e = ring_[PlaceOf(index_[slot])];
  e.live = false;
  // The id can be cleared before the slot is erased, since EraseSlot works from the hashes in the
  // index and reads no ids.
  e.id.clear();
  EraseSlot(slot);
}

namespace {

namespace j = base::json;

constexpr auto kToolCallTimeout = std::chrono::seconds(60);
constexpr auto kInterruptTimeout = std::chrono::seconds(5);

// The offsets count bytes of the text the value was parsed from, so line must hold that same text.
std::string_view RawOf(const j::Value& v, std::string_view line) {
  return line.substr(v.source_begin(), v.source_end() - v.source_begin());
}

// Decodes a value read from `line` into a record (raw members keep the line's bytes).
template <class T>
base::Status DecodeFrom(const j::Value& v, std::string_view line, T& out) {
  j::DecodeContext ctx(j::Members::kLenient, line);
  return j::Codec<T>::Decode(v, out, ctx);
}

// An empty copy of a usage object counts as no usage.
bool HasMembers(const std::optional<j::Object>& o) { return o && !o->empty(); }

bool ItemTypeObserved(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"plan",
                                                "fileChange",
                                                "mcpToolCall",
                                                "agentMessage",
                                                "dynamicToolCall",
                                                "imageGeneration",
                                                "commandExecution"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Absent and null both read as 0. Another type, or a number with no int64 value, fails and leaves
// out as it was.
bool ReadInt64(const j::Object& o, std::string_view key, int64_t& out) {
  const j::Value* v = o.Find(key);
  if (!v || v->IsNull()) {
    out = 0;
    return true;
  }
  const j::Number* n = v->IfNumber();
  if (!n) return false;
  auto i = n->AsInt64();
  if (!i) return false;
  out = *i;
  return true;
}

// A member that must be an object when present: null and absent give nothing.
bool ReadObject(const j::Object& o, std::string_view key, const j::Object*& out) {
  out = nullptr;
  const j::Value* v = o.Find(key);
  if (!v || v->IsNull()) return true;
  out = v->IfObject();
  return out != nullptr;
}

// "turn"."id" of a turn/start result; "" when absent.
base::Result<std::string> DecodeTurnID(const j::Value& result) {
  std::string turnID;
  if (const j::Object* o = result.IfObject()) {
    const j::Object* turn = nullptr;
    if (!ReadObject(*o, "turn", turn) || (turn && !ReadString(*turn, "id", turnID)))
      return base::Fail(kResponseInvalid);
  } else if (!result.IsNull()) {
    return base::Fail(kResponseInvalid);
  }
  return turnID;
}

// The text of a message's id as its line holds it; a message built in memory gets the
// text WriteAsIs gives it.
std::string IdText(const j::Value& id, std::string_view line) {
  // call files its slot under the decimal text of the id, so an answer with 7 finds the key 7,
  // while one with the string "7" keeps its quotes and finds nothing.
  if (!line.empty()) return std::string(RawOf(id, line));
  if (const j::Number* n = id.IfNumber();
      n && (n->origin() == j::Number::Origin::kInt || n->origin() == j::Number::Origin::kText))
    return std::string(n->text());
  auto text = j::WriteAsIs(id);
  return text ? std::move(*text) : std::string();
}

// An "item/completed" notification built in memory whose item is a generated image:
// that item is decoded with raw members, so the message is handled as its line.
bool IsImageItem(const j::Value* params) {
  const j::Object* p = params ? params->IfObject() : nullptr;
  const j::Object* item = p ? p->FindObject("item") : nullptr;
  const std::string* type = item ? item->FindString("type") : nullptr;
  return type && *type == "imageGeneration";
}

// A string member as a view into the object: absent and null read as "", another type
// fails. For members only looked at, which need no copy.
bool ReadView(const j::Object& o, std::string_view key, std::string_view& out) {
  const j::Value* v = o.Find(key);
  if (!v || v->IsNull()) {
    out = {};
    return true;
  }
  const std::string* s = v->IfString();
  if (!s) return false;
  out = *s;
  return true;
}

// Id 7 and method turn/interrupt give {"id":7,"method":"turn/interrupt","params":...} and an LF.
// The LF ends the message, so the line must go out whole.
base::Result<std::string> RequestLine(int64_t id, std::string_view method, const j::Value& params) {
  std::string line = "{\"id\":";
  j::AppendInt(line, id);
  line += ",\"method\":";
  j::AppendString(line, method);
  line += ",\"params\":";
  if (auto st = j::AppendValue(line, params); !st) return base::Fail(st.error());
  line += "}\n";
  return line;
}

// 2 to the power 53, 9007199254740992: up to here a double holds every integer exactly, while
// 9007199254740993 has no double of its own.
constexpr int64_t kExactDoubleInteger = int64_t{1} << 53;

// True when the value reads back from its line unchanged: strings valid UTF-8 (the writer
// replaces invalid bytes), numbers the writer can write and whose text the reader's
// record form writes again the same (integers within a double's exact range, floats).
bool ReadsBackAsIs(const j::Value& v) {
  switch (v.kind()) {
    case j::Kind::kNull:
    case j::Kind::kBool:
      return true;
    case j::Kind::kString:
      return base::IsValidUTF8(v.AsString());
    case j::Kind::kNumber: {
      const j::Number& n = v.AsNumber();
      // An integer that AsInt64 cannot give, or one beyond the bound on either side, counts as
      // changed. One such value anywhere is enough to send the whole params through their text.
      if (n.origin() == j::Number::Origin::kInt || n.origin() == j::Number::Origin::kUint) {
        auto i = n.AsInt64();
        return i && *i >= -kExactDoubleInteger && *i <= kExactDoubleInteger;
      }
      if (n.origin() == j::Number::Origin::kLiteral) return false;
      std::string text;
      return j::AppendNumber(text, n).has_value();
    }
    case j::Kind::kArray:
      return std::all_of(v.AsArray().begin(), v.AsArray().end(), ReadsBackAsIs);
    case j::Kind::kObject:
      return std::all_of(v.AsObject().begin(), v.AsObject().end(), [](const j::Member& m) {
        return base::IsValidUTF8(m.key) && ReadsBackAsIs(m.value);
      });
  }
  return false;
}

// The request as its line reads back; fails as RequestLine does. Params that would not
// read back unchanged go through their text.
base::Result<j::Value> RequestMessage(int64_t id, std::string_view method, j::Value params) {
  // Params that pass the check are moved into the message without being written or parsed.
  if (!ReadsBackAsIs(params)) {
    std::string text;
    if (auto st = j::AppendValue(text, params); !st) return base::Fail(st.error());
    auto back = j::Read(text);
    if (!back) return base::Fail(back.error());
    params = std::move(*back);
  }
  std::vector<j::Member> members;
  members.reserve(3);
  members.emplace_back("id", id);
  members.emplace_back("method", method);
  members.emplace_back("params", std::move(params));
  return j::Value(j::Object::FromUniqueMembers(std::move(members)));
}

}  // namespace

// out is assigned only on success, and an absent or null member clears it to the empty string. The
// copy is the caller's own and may outlive the object.
bool ReadString(const j::Object& o, std::string_view key, std::string& out) {
  std::string_view view;
  if (!ReadView(o, key, view)) return false;
  out.assign(view);
  return true;
}

Client::Impl::Impl(std::shared_ptr<StreamReader> r, std::shared_ptr<StreamWriter> w,
                   std::shared_ptr<StreamCloser> c, ToolHandler h)
    : reader(std::move(r)), writer(std::move(w)), closer(std::move(c)), handler(std::move(h)) {
  // Null for a plain writer. call prefers AnswerMessage, then Answer, and otherwise writes the
  // line and leaves the answer to the read loop. Both pointers borrow from writer, which this
  // object holds.
  answerer = dynamic_cast<LineAnswerer*>(writer.get());
  messageAnswerer = dynamic_cast<MessageAnswerer*>(writer.get());
}
Client::Impl::~Impl() = default;

std::unique_ptr<Client> Client::New(std::shared_ptr<StreamReader> reader,
                                    std::shared_ptr<StreamWriter> writer,
                                    std::shared_ptr<StreamCloser> closer, ToolHandler handler) {
  auto impl =
      std::make_shared<Impl>(std::move(reader), std::move(writer), std::move(closer), std::move(handler));
  // The scanner has to exist before the first worker starts, because that worker goes straight to
  // reading.
  impl->scanner = std::make_unique<LineScanner>(*impl->reader);
  {
    std::lock_guard lock(impl->tasksMu);
    impl->startWorker();
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// stopTasks waits for the end of the stream, so the stream is closed first. Without a closer the
// destructor waits until the stream ends by itself.
Client::~Client() {
  bool running;
  {
    // mu is let go before Close, since finishRead on the reading worker needs it to mark the end.
    std::lock_guard lock(impl_->mu);
    running = !impl_->closed;
  }
  if (running && impl_->closer) (void)impl_->closer->Close();
  impl_->stopTasks();
}

// Takes no lock itself: the callers hold mu. finishRead stores err in the same locked step that
// sets closed.
base::Error Client::Impl::closeError() {
  if (err) return *err;
  return base::Error(std::string(kClosed));
}

// Sends one whole line at a time. The flag writing stands for the turn to write, so writeMu is not
// held during the write itself and callers waiting for their turn can still give up when ctx ends.
base::Status Client::Impl::write(const base::Context& ctx, const std::string& line) {
  {
    // Destroyed after the lock is let go: the wake-up takes the same lock.
    auto wake = ctx.OnDone([this] {
      // Taken so that the notice cannot fall between a waiter's check of ctx and its sleep, where
      // it would be lost.
      std::lock_guard lock(writeMu);
      writeCv.notify_all();
    });
    std::unique_lock lock(writeMu);
    writeCv.wait(lock, [&] { return !writing || ctx.Done(); });
    // A caller that has given up sends nothing.
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    writing = true;
  }
  base::Status sent = base::Ok();
  {
    // A write under way is broken off by closing the stream, so a context that ends here ends the
    // connection for all callers. The registration goes with this block, before the next writer
    // gets its turn.
    base::Context::Registration abandon;
    if (closer) abandon = ctx.OnDone([this] { (void)closer->Close(); });
    sent = writer->Write(line);
  }
  {
    std::lock_guard lock(writeMu);
    writing = false;
  }
  writeCv.notify_all();
  // The write error may only be the effect of the close above, so the caller gets its context's
  // error instead. A write that succeeded stays a success even if ctx ended meanwhile.
  if (!sent && ctx.Done()) return base::Fail(ctx.Err().error());
  return sent;
}

// The writer returns the answer as text in the same call, so these lines do not pass through the
// scanner. A response among them fills its pending slot before this returns, and call then finds
// it without sleeping.
base::Status Client::Impl::answerInline(const base::Context& ctx, const std::string& line) {
  std::string_view request = line;
  if (!request.empty() && request.back() == '\n') request.remove_suffix(1);
  auto answer = answerer->Answer(ctx, request);
  if (!answer) return base::Fail(answer.error());
  // The answer's lines are handled as the read loop would, in their order; a server
  // request among them is served here, as its own task would.
  std::string_view rest = *answer;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // For a, LF, LF, b the line a is handled, the empty line is skipped, and b is handled though
    // no LF follows it.
    std::string_view one = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    if (one.empty()) continue;
    if (auto server_request = handleLine(one)) handleServerRequest(std::move(*server_request));
  }
  return base::Ok();
}

base::Status Client::Impl::answerMessage(const base::Context& ctx, j::Value request) {
  auto messages = messageAnswerer->AnswerMessage(ctx, std::move(request));
  if (!messages) return base::Fail(messages.error());
  for (j::Value& message : *messages)
    if (auto server_request = handleMessage(std::move(message)))
      handleServerRequest(std::move(*server_request));
  return base::Ok();
}

// Needs tasksMu held. The list keeps a Task at its address, so a worker's pointer survives
// additions and removals of others. The new thread stops at tasksMu in workerLoop until the caller
// lets go, by which time its thread member is set.
void Client::Impl::startWorker() {
  for (auto it = tasks.begin(); it != tasks.end();) {
    auto next = std::next(it);
    // A finished worker has left its loop, so joining it is immediate.
    if (it->finished) {
      it->thread.join();
      tasks.erase(it);
    }
    it = next;
  }
  tasks.emplace_back();
  Task* self = &tasks.back();
  self->thread = std::thread([this, self] { workerLoop(self); });
}

// readerActive marks the one worker that reads. The lock is open while it reads and while it
// serves a request, so a slow handler does not hold up the others. readUntilRequest clears the
// mark itself, both when it returns a request and, through finishRead, at the end of the stream.
void Client::Impl::workerLoop(Task* self) {
  std::unique_lock lock(tasksMu);
  for (;;) {
    if (!readerActive && !readDone) {
      readerActive = true;
      lock.unlock();
      auto request = readUntilRequest();
      if (request) handleServerRequest(std::move(*request));
      lock.lock();
      continue;
    }
    // The thread ends when there is nothing left to read or enough idle workers are waiting
    // already.
    if (readDone || idleWorkers >= kMaxIdleWorkers) break;
    ++idleWorkers;
    tasksCv.wait(lock, [&] { return !readerActive || readDone; });
    --idleWorkers;
  }
  // Set while tasksMu is still held. startWorker reads the flag under the same lock, so the thread
  // it joins has nothing left to wait for.
  self->finished = true;
}

void Client::Impl::stopTasks() {
  // The stream's end is what ends the reader; then every worker leaves once its request
  // is served.
  std::unique_lock lock(tasksMu);
  tasksCv.wait(lock, [&] { return readDone; });
  lock.unlock();
  // Handlers run on contexts made from lifetime, so this tells those still at work to stop. It
  // comes after the stream's end, when no further request can be read.
  lifetime.Cancel();
  for (;;) {
    std::list<Task> all;
    lock.lock();
    // The threads are joined without the lock, since a worker takes tasksMu again after its
    // request. Splicing relinks the list nodes without moving the tasks, so the workers' pointers
    // stay valid.
    all.splice(all.end(), tasks);
    lock.unlock();
    if (all.empty()) break;
    for (auto& t : all) t.thread.join();
  }
}

// --- requests ---

base::Result<j::Value> Client::Impl::call(const base::Context& ctx, std::string_view method, j::Value params,
                                          std::function<void(const j::Value&)> onResult) {
  int64_t id;
  std::string key;
  auto slot = std::make_shared<PendingResponse>();
  slot->onResult = std::move(onResult);
  {
    // The slot is filed before anything is sent. The answer can be handled by another thread
    // before the write returns, or on this thread in the inline paths, and an answer without a
    // slot is dropped.
    std::lock_guard lock(mu);
    id = nextID++;
    key = std::to_string(id);
    pending[key] = slot;
  }
  auto forget = [&] {
    std::lock_guard lock(mu);
    pending.erase(key);
  };
  base::Status sent = base::Ok();
  if (messageAnswerer) {
    auto request = RequestMessage(id, method, std::move(params));
    sent = request ? answerMessage(ctx, std::move(*request)) : base::Status(base::Fail(request.error()));
  } else {
    auto line = RequestLine(id, method, params);
    if (!line) {
      sent = base::Fail(line.error());
    } else {
      sent = answerer ? answerInline(ctx, *line) : write(ctx, *line);
    }
  }
  if (!sent) {
    forget();
    return base::Fail(sent.error());
  }
  if (waitHook) waitHook(Client::WaitPoint::kAnswer, method);
  // Built before the lock below and so destroyed after it, because its callback takes mu as well.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return slot->filled || closed || ctx.Done(); });
  // Erased under mu, and handleResponse finds the slot and runs onResult under mu too, so the
  // callback cannot run once call has returned. RunTurnWithOptions relies on this, as its callback
  // points into its own stack frame.
  pending.erase(key);
  // An answer that has arrived wins over a closed stream or an ended context.
  if (slot->filled) {
    if (slot->err) return base::Fail(*slot->err);
    return std::move(slot->result);
  }
  if (closed) return base::Fail(closeError());
  lock.unlock();
  auto st = ctx.Err();
  return base::Fail(st.error());
}

// The request must be answered with an object or null before the initialized notification goes
// out. The notification has no id, so nothing waits for an answer to it and it goes straight
// through write.
base::Status Client::Initialize(const base::Context& ctx) {
  j::Object params{
      {"clientInfo",
       j::Object{{"name", "tessiva_lunari"}, {"title", "Lunari Software Robot"}, {"version", "0.3.0"}}},
      {"capabilities", j::Object{{"experimentalApi", true}}}};
  auto result = impl_->call(ctx, "initialize", std::move(params));
  if (!result) return base::Fail(result.error());
  if (!(result->IsObject() || result->IsNull())) return base::Fail(kResponseInvalid);
  std::string line = "{\"method\":\"initialized\",\"params\":{}}\n";
  return impl_->write(ctx, line);
}

base::Result<std::string> Client::StartThread(const base::Context& ctx, const ThreadOptions& options) {
  auto info = StartThreadDetailed(ctx, options);
  if (!info) return base::Fail(info.error());
  return std::move(info->ID);
}

base::Result<ThreadInfo> Client::StartThreadDetailed(const base::Context& ctx, const ThreadOptions& options) {
  if (options.WorkingDirectory.empty()) return base::Fail(kThreadOptionsInvalid);
  j::Array tools;
  // A copy, so filling in the default type leaves the caller's options alone. One invalid tool
  // fails the call before anything is sent.
  for (DynamicTool tool : options.Tools) {
    if (tool.Type.empty()) tool.Type = "function";
    if (tool.Type != "function" || tool.Name.empty() || tool.Description.empty() || !tool.InputSchema) {
      return base::Fail(kDynamicToolInvalid);
    }
    tools.push_back(j::Object{{"type", tool.Type},
                              {"name", tool.Name},
                              {"description", tool.Description},
                              {"inputSchema", *tool.InputSchema}});
  }
  j::Object params{{"cwd", options.WorkingDirectory},
                   {"approvalPolicy", "never"},
                   {"sandbox", "read-only"},
                   {"ephemeral", true},
                   {"serviceName", options.ServiceName},
                   {"baseInstructions", options.BaseInstructions},
                   {"developerInstructions", options.DeveloperInstructions}};
  if (!options.Model.empty()) params.Set("model", options.Model);
  if (!tools.empty()) params.Set("dynamicTools", std::move(tools));
  auto result = impl_->call(ctx, "thread/start", std::move(params));
  if (!result) return base::Fail(result.error());
  ThreadInfo info;
  if (const j::Object* o = result->IfObject()) {
    const j::Object* thread = nullptr;
    if (!ReadString(*o, "model", info.Model) || !ReadString(*o, "modelProvider", info.ModelProvider) ||
        !ReadObject(*o, "thread", thread) || (thread && !ReadString(*thread, "id", info.ID))) {
      return base::Fail(kResponseInvalid);
    }
  } else if (!result->IsNull()) {
    return base::Fail(kResponseInvalid);
  }
  // A null result and a result without a thread both end here, since ID has stayed empty.
  if (info.ID.empty()) return base::Fail(kThreadIdMissing);
  {
    std::lock_guard lock(impl_->mu);
    // Kept for later turns: RunTurnWithOptions needs the folder to go back to a read-only sandbox
    // and passes it to applyImageOptions.
    impl_->threadDirectories[info.ID] = options.WorkingDirectory;
  }
  return info;
}

base::Result<TurnResult> Client::RunTurn(const base::Context& ctx, std::string_view thread_id,
                                         std::string_view prompt) {
  return RunTurnWithOptions(ctx, thread_id, prompt, TurnOptions{});
}

base::Result<TurnResult> Client::RunTurnWithOptions(const base::Context& ctx, std::string_view thread_id,
                                                    std::string_view prompt, const TurnOptions& options) {
  if (thread_id.empty() || prompt.empty()) return base::Fail(kTurnInputInvalid);
  const std::string thread(thread_id);
  // Built in place: an initializer list would copy the nested values. Members go in
  // name order, as they are written, so the writer has nothing to sort.
  std::vector<j::Member> text;
  text.reserve(2);
  text.emplace_back("text", prompt);
  text.emplace_back("type", "text");
  j::Array input;
  input.emplace_back(j::Object::FromUniqueMembers(std::move(text)));
  std::vector<j::Member> members;
  members.reserve(4);
  members.emplace_back("input", std::move(input));
  members.emplace_back("threadId", thread);
  j::Object params = j::Object::FromUniqueMembers(std::move(members));
  std::optional<std::string> threadDir;
  bool writable = false;
  {
    std::lock_guard lock(impl_->mu);
    // A thread this client did not start has no entry; threadDir then stays unset, which is not
    // the same as an empty path.
    if (auto it = impl_->threadDirectories.find(thread); it != impl_->threadDirectories.end())
      threadDir = it->second;
    if (auto it = impl_->threadWritable.find(thread); it != impl_->threadWritable.end())
      writable = it->second;
  }
  // True for a turn without an output folder after one that had it. Two turns in a row without one
  // send no sandbox members here.
  if (writable && options.OutputDirectory.empty()) {
    // The previous turn opened a writable sandbox; this one goes back to read-only.
    std::string dir = threadDir.value_or("");
    params.Set("cwd", dir);
    params.Set("runtimeWorkspaceRoots", j::Array{dir});
    params.Set("sandboxPolicy", j::Object{{"type", "readOnly"}, {"networkAccess", false}});
  }
  if (auto st = applyImageOptions(params, threadDir, options); !st) return base::Fail(st.error());
  if (!options.Effort.empty()) params.Set("effort", options.Effort);
  if (!options.Summary.empty()) params.Set("summary", options.Summary);
  if (options.OutputSchema) params.Set("outputSchema", *options.OutputSchema);

  // The turn is registered by the read loop as soon as the answer is read, so the
  // notifications after it on the stream always find it; whatever came before it waits
  // in the orphan maps.
  Impl& c = *impl_;
  std::shared_ptr<TurnState> state;
  // One pointer to what the callback needs, so the std::function keeps it inline.
  // The turn id is read once, there: a call that returns a result has run the callback
  // on that same result.
  struct Registering {
    Impl& c;
    std::shared_ptr<TurnState>& state;
    const std::string& thread;
    bool writable;
    base::Result<std::string> turnID;
  } registering{c, state, thread, !options.OutputDirectory.empty(), std::string()};
  // The callback runs with mu held, on whichever thread handles the answer, so it must not lock
  // mu; registerTurn counts on that lock. An error answer does not run it, and call then fails.
  auto raw = c.call(ctx, "turn/start", std::move(params), [r = &registering](const j::Value& result) {
    r->turnID = DecodeTurnID(result);
    if (r->turnID && !r->turnID->empty()) r->state = r->c.registerTurn(r->thread, *r->turnID, r->writable);
  });
  if (!raw) return base::Fail(raw.error());
  auto& decoded = registering.turnID;
  if (!decoded) return base::Fail(decoded.error());
  if (decoded->empty()) return base::Fail(kTurnIdMissing);
  const std::string turnID = std::move(*decoded);
  if (!state) return base::Fail(kTurnIdMissing);

  if (c.waitHook) c.waitHook(WaitPoint::kTurn, turnID);
  auto reg = ctx.OnDone([&c] {
    std::lock_guard lock(c.mu);
    c.cv.notify_all();
  });
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return state->doneFilled || c.closed || ctx.Done(); });
  // Only this call's own state is removed, as registerTurn may since have put another one under
  // the same id.
  if (auto it = c.turns.find(turnID); it != c.turns.end() && it->second == state) c.turns.erase(it);
  // From here on, messages, usage and completions that still come for this id are dropped instead
  // of being kept as orphans that no call would take.
  c.finishedTurns.Add(turnID);
  // The result is looked at first, so a turn that completed just as the stream closed or the
  // context ended is still returned.
  if (state->doneFilled) return std::move(state->done);
  if (c.closed) return base::Fail(c.closeError());
  lock.unlock();
  // Reset once mu is open, since the callback takes it, and before Interrupt starts a call of its
  // own.
  reg.Reset();
  // The caller gave up: tell the server, on a context of its own, and do not wait long.
  auto interruptCtx = base::Context::WithTimeout(base::Context::Background(), kInterruptTimeout);
  (void)Interrupt(interruptCtx, thread, turnID);
  interruptCtx.Cancel();
  auto st = ctx.Err();
  return base::Fail(st.error());
}

// Runs inside the onResult callback with mu already held. It makes the turn known and collects
// what arrived for the id before the answer. If the completion is among that, the turn is done at
// once and its waiter does not sleep.
std::shared_ptr<TurnState> Client::Impl::registerTurn(const std::string& threadID, const std::string& turnID,
                                                      bool writable) {
  auto state = std::make_shared<TurnState>();
  state->threadID = threadID;
  state->turnID = turnID;
  threadWritable[threadID] = writable;
  turns[turnID] = state;
  // An id that comes back counts as running again.
  finishedTurns.Remove(turnID);
  if (auto m = orphanMessages.Take(turnID)) state->finalMessage = std::move(*m);
  if (auto u = orphanUsage.Take(turnID)) state->usage = std::move(*u);
  if (auto im = orphanImages.Take(turnID)) state->images = std::move(*im);
  if (auto done = orphanCompletions.Take(turnID)) {
    // The message, usage and images are taken first because the result is put together from them
    // here. Usage in the completion itself wins if it has members; otherwise the last usage
    // notification counts. The thread id is the caller's, not the one in the notification.
    done->ThreadID = threadID;
    done->FinalMessage = state->finalMessage;
    done->Images = state->images;
    if (!HasMembers(done->Usage)) done->Usage = state->usage;
    state->done = std::move(*done);
    state->doneFilled = true;
  }
  return state;
}

base::Status Client::Interrupt(const base::Context& ctx, std::string_view thread_id,
                               std::string_view turn_id) {
  if (thread_id.empty() || turn_id.empty()) return base::Fail(kInterruptIdentityRequired);
  j::Object params{{"threadId", std::string(thread_id)}, {"turnId", std::string(turn_id)}};
  auto raw = impl_->call(ctx, "turn/interrupt", std::move(params));
  if (!raw) return base::Fail(raw.error());
  return base::Ok();
}

void Client::SetWaitHookForTesting(WaitHook hook) { impl_->waitHook = std::move(hook); }

// Returns without waiting for the workers; the destructor does that. Without a closer nothing is
// closed and the call succeeds.
base::Status Client::Close() {
  if (!impl_->closer) return base::Ok();
  return impl_->closer->Close();
}

base::Result<std::shared_ptr<Subscription>> Client::Observe(int64_t capacity) {
  if (capacity < 1 || capacity > kObservationMaxCapacity) return base::Fail(kObservationCapacityInvalid);
  std::lock_guard lock(impl_->mu);
  // One observer for each connection: finishRead leaves the pointer set, so a second call after
  // the end still reports an existing registration, not a closed connection.
  if (impl_->observer) return base::Fail(kObservationAlreadyRegistered);
  if (impl_->closed) return base::Fail(kObservationConnectionClosed);
  impl_->observer = std::make_shared<Subscription>(static_cast<std::size_t>(capacity));
  // Set after the pointer. observe tests this flag without a lock and leaves while it is false, so
  // notifications take no lock there until somebody observes.
  impl_->observing.store(true, std::memory_order_release);
  return impl_->observer;
}

// --- read loop ---

std::optional<Client::Impl::ServerRequest> Client::Impl::readUntilRequest() {
  for (;;) {
    auto line = scanner->Next();
    if (!line) {
      finishRead(line.error());
      return std::nullopt;
    }
    if (auto request = handleLine(*line)) {
      // The role is given up before the request is served, so reading can go on during a long tool
      // call. The request carries its own copy of the line, since the next read reuses the
      // scanner's buffer.
      std::lock_guard lock(tasksMu);
      readerActive = false;
      if (idleWorkers > 0) {
        tasksCv.notify_one();
      } else {
        startWorker();
      }
      return request;
    }
  }
}

// The order matters: pending calls are failed and waiters woken first, the observer is finished
// outside mu, and readDone comes last because stopTasks goes on once it is set.
void Client::Impl::finishRead(base::Error terminal) {
  std::shared_ptr<Subscription> sub;
  std::optional<base::Error> finalErr;
  {
    std::lock_guard lock(mu);
    err = terminal;
    for (auto& [_, slot] : pending) {
      // A mailbox that already holds its response keeps it.
      if (slot->filled) continue;
      slot->filled = true;
      slot->err = terminal;
    }
    closed = true;
    sub = observer;
    finalErr = err;
    cv.notify_all();
  }
  if (sub) sub->finish(finalErr);
  std::lock_guard lock(tasksMu);
  readerActive = false;
  readDone = true;
  tasksCv.notify_all();
}

std::optional<Client::Impl::ServerRequest> Client::Impl::handleLine(std::string_view line) {
  // Text that does not parse is skipped and the stream goes on.
  auto parsed = j::Read(line);
  if (!parsed) return std::nullopt;
  return handleParsed(*parsed, line);
}

std::optional<Client::Impl::ServerRequest> Client::Impl::handleMessage(j::Value message) {
  return handleParsed(message, {});
}

// Sorts a message by its members: id and method make a server request, id alone a response, method
// alone a notification, and a message with neither is ignored. An empty line marks a message built
// in memory, whose values have no source text to cut from.
std::optional<Client::Impl::ServerRequest> Client::Impl::handleParsed(j::Value& message,
                                                                      std::string_view line) {
  j::Object* msg = message.IfObject();
  if (!msg) return std::nullopt;
  // One pass finds every member this needs, each the first of its key, as Find would.
  j::Value* id = nullptr;
  j::Value* methodValue = nullptr;
  j::Value* errorValue = nullptr;
  j::Value* params = nullptr;
  j::Value* result = nullptr;
  for (j::Member& m : *msg) {
    j::Value** slot = nullptr;
    switch (m.key.size()) {
      case 2:
        if (m.key == "id") slot = &id;
        break;
      case 5:
        if (m.key == "error") slot = &errorValue;
        break;
      case 6:
        if (m.key == "method")
          slot = &methodValue;
        else if (m.key == "params")
          slot = &params;
        else if (m.key == "result")
          slot = &result;
        break;
    }
    if (slot && !*slot) *slot = &m.value;
  }
  // A view into the message, which outlives every use of it here.
  std::string_view method;
  // A null method counts as absent; one of another type drops the message.
  if (methodValue && !methodValue->IsNull()) {
    const std::string* text = methodValue->IfString();
    if (!text) return std::nullopt;
    method = *text;
  }
  // A message built in memory that is decoded with raw members (a server request, a
  // generated image) is handled as its line.
  if (line.empty() && !method.empty() && (id || (method == "item/completed" && IsImageItem(params)))) {
    auto own = j::WriteAsIs(message);
    if (!own) return std::nullopt;
    // This goes round once at most, because the written text is not empty and the branch needs an
    // empty line.
    return handleLine(*own);
  }
  const j::Object* error = nullptr;
  if (errorValue && !errorValue->IsNull()) {
    error = errorValue->IfObject();
    if (!error) return std::nullopt;
  }
  if (error) {
    int64_t code;
    std::string_view text;
    if (!ReadInt64(*error, "code", code) || !ReadView(*error, "message", text)) return std::nullopt;
  }
  // A message built in memory has no line: its params' text is written when it is needed.
  std::string_view paramsRaw = params && !line.empty() ? RawOf(*params, line) : std::string_view{};
  if (id && !method.empty()) {
    // Only from a line: a server request built in memory was handled as its line above.
    std::string idRaw(RawOf(*id, line));
    // The braces are evaluated from left to right, so the method is copied before the message it
    // views is moved from. The line goes along because handleServerRequest still cuts raw text out
    // of it.
    return ServerRequest{std::move(idRaw), std::string(method), std::string(line), std::move(message)};
  }
  if (id) {
    handleResponse(IdText(*id, line), result, error);
    return std::nullopt;
  }
  if (!method.empty()) handleNotification(method, params, paramsRaw, line);
  return std::nullopt;
}

void Client::Impl::handleResponse(const std::string& id, j::Value* result, const j::Object* error) {
  std::unique_lock lock(mu);
  auto it = pending.find(id);
  // The id was never sent, or its call has given up and erased the slot.
  if (it == pending.end()) return;
  PendingResponse& slot = *it->second;
  // A surplus response finds the mailbox full and is dropped.
  if (slot.filled) return;
  slot.filled = true;
  if (error) {
    int64_t code = 0;
    std::string message;
    (void)ReadInt64(*error, "code", code);
    (void)ReadString(*error, "message", message);
    // Code -5 with the message busy gives kRpcError followed by :-5:busy.
    slot.err = base::Error(std::string(kRpcError) + ":" + std::to_string(code) + ":" + message);
  } else {
    if (result) slot.result = std::move(*result);
    // Still under mu, so the turn is registered before the waiter can see the slot as filled and
    // before this thread handles the next message.
    if (slot.onResult) slot.onResult(slot.result);
  }
  // The waiter is woken after the lock is let go, so that it does not wait for it again.
  lock.unlock();
  cv.notify_all();
}

// Serves one server request and answers under the same id. A handler's failure goes back as an
// ordinary result with success false; the error form is for other methods and for a client without
// a handler.
void Client::Impl::handleServerRequest(ServerRequest request) {
  std::string answer = "{\"id\":";
  // The id goes back as the text it came in, so 3 stays a number and a quoted id keeps its quotes.
  if (!j::AppendRaw(answer, request.id)) return;
  if (request.method != "item/tool/call" || !handler) {
    answer += ",\"error\":{\"code\":";
    j::AppendInt(answer, kMethodNotAllowedCode);
    answer += ",\"message\":";
    j::AppendString(answer, kRequestNotAllowed);
    answer += "}}\n";
    (void)write(base::Context::Background(), answer);
    return;
  }
  std::string text;
  bool success = false;
  ToolCall call;
  bool decoded = true;
  // Missing params leave call empty, and the check on CallID below refuses it.
  if (const j::Value* params = request.message.AsObject().Find("params")) {
    decoded = DecodeFrom(*params, request.line, call).has_value();
  }
  if (!decoded || call.CallID.empty() || call.Tool.empty()) {
    text = std::string(kToolInputInvalid);
  } else {
    // The context ends after kToolCallTimeout or when stopTasks cancels lifetime, whichever is
    // first. The handler has to watch it, as nothing here breaks off the call itself.
    auto toolCtx = base::Context::WithTimeout(lifetime, kToolCallTimeout);
    auto result = handler(toolCtx, call);
    toolCtx.Cancel();
    j::Value value;
    if (!result) {
      value = j::Object{{"error", result.error().text()}};
    } else {
      value = std::move(result->Value);
      success = result->Success;
    }
    auto encoded = j::Write(value);
    if (encoded) {
      text = std::move(*encoded);
    } else {
      // A value that cannot be written as JSON turns even a successful call into a failed one.
      text = std::string(kToolOutputInvalid);
      success = false;
    }
  }
  answer += ",\"result\":{\"contentItems\":[{\"type\":\"inputText\",\"text\":";
  // The text is itself JSON and is escaped again as a string: the value {"a":1} goes out as
  // "{\"a\":1}".
  j::AppendString(answer, text);
  answer += "}],\"success\":";
  answer += success ? "true" : "false";
  answer += "}}\n";
  (void)write(base::Context::Background(), answer);
}

void Client::Impl::observe(std::string_view method, const j::Value* params, std::string_view paramsRaw) {
  if (!observing.load(std::memory_order_acquire)) return;
  static constexpr std::string_view kAlways[] = {"error",
                                                 "turn/started",
                                                 "turn/completed",
                                                 "turn/diff/updated",
                                                 "turn/plan/updated",
                                                 "item/agentMessage/delta",
                                                 "item/commandExecution/outputDelta",
                                                 "thread/tokenUsage/updated"};
  // These methods pass by name. The two item notifications also need an item whose type is on the
  // other list, and the rest is not published.
  bool pass = std::find(std::begin(kAlways), std::end(kAlways), method) != std::end(kAlways);
  if (!pass && (method == "item/started" || method == "item/completed")) {
    const j::Object* p = params ? params->IfObject() : nullptr;
    const j::Object* item = nullptr;
    std::string type;
    pass = p && ReadObject(*p, "item", item) && item && ReadString(*item, "type", type) &&
           ItemTypeObserved(type);
  }
  if (!pass) return;
  std::shared_ptr<Subscription> sub;
  {
    // The pointer is copied under mu and publish runs without it, so publishing does not hold up
    // calls and turns.
    std::lock_guard lock(mu);
    sub = observer;
  }
  if (!sub) return;
  if (params && paramsRaw.empty()) {
    // Params built in memory: the text their line would hold.
    auto text = j::WriteAsIs(*params);
    if (!text) return;
    sub->publish(method, *text);
    return;
  }
  // A notification without params is published with an empty text.
  sub->publish(method, paramsRaw);
}

void Client::Impl::handleNotification(std::string_view method, const j::Value* params,
                                      std::string_view paramsRaw, std::string_view line) {
  // Comes before the checks below, so an observer can also get a notification that the client
  // itself then drops as malformed.
  observe(method, params, paramsRaw);
  const j::Object* p = params ? params->IfObject() : nullptr;
  if (method == "item/completed") {
    if (!p) return;
    std::string turnID, text;
    std::string_view type;
    const j::Object* item = nullptr;
    if (!ReadString(*p, "turnId", turnID) || !ReadObject(*p, "item", item)) return;
    if (!item || !ReadView(*item, "type", type)) return;
    if (type == "imageGeneration") {
      // Find gives a value here, since ReadObject has just found the item. The whole value is
      // passed on with its line, so that raw text can be cut from it.
      handleImageCompleted(turnID, *p->Find("item"), line);
      return;
    }
    if (type != "agentMessage" || !ReadString(*item, "text", text)) return;
    std::lock_guard lock(mu);
    // A later agent message replaces an earlier one, so the last before completion becomes
    // FinalMessage. For an id not known yet it is parked until registerTurn takes it; for a
    // finished turn it is dropped.
    if (auto it = turns.find(turnID); it != turns.end()) {
      it->second->finalMessage = std::move(text);
    } else if (!finishedTurns.Contains(turnID)) {
      orphanMessages.Put(turnID, std::move(text));
    }
    return;
  }
  if (method == "thread/tokenUsage/updated") {
    if (!p) return;
    std::string turnID;
    const j::Object* tokenUsage = nullptr;
    const j::Object* last = nullptr;
    if (!ReadString(*p, "turnId", turnID) || !ReadObject(*p, "tokenUsage", tokenUsage)) return;
    if (tokenUsage && !ReadObject(*tokenUsage, "last", last)) return;
    int64_t in = 0, cached = 0, out = 0, reasoning = 0, total = 0;
    // Without last the five counts stay 0 and are still recorded. One count of a wrong type drops
    // the whole notification.
    if (last &&
        (!ReadInt64(*last, "inputTokens", in) || !ReadInt64(*last, "cachedInputTokens", cached) ||
         !ReadInt64(*last, "outputTokens", out) || !ReadInt64(*last, "reasoningOutputTokens", reasoning) ||
         !ReadInt64(*last, "totalTokens", total))) {
      return;
    }
    if (turnID.empty()) return;
    // inputTokens 120 and outputTokens 30 with nothing else give 120, 0, 30, 0 and 0 with a
    // request_count of 1. A later notification replaces these numbers; they are not added up.
    std::vector<j::Member> members;
    members.reserve(6);
    members.emplace_back("input_tokens", in);
    members.emplace_back("cached_input_tokens", cached);
    members.emplace_back("output_tokens", out);
    members.emplace_back("reasoning_tokens", reasoning);
    members.emplace_back("total_tokens", total);
    members.emplace_back("request_count", 1);
    auto usage = j::Object::FromUniqueMembers(std::move(members));
    std::lock_guard lock(mu);
    if (auto it = turns.find(turnID); it != turns.end()) {
      it->second->usage = std::move(usage);
    } else if (!finishedTurns.Contains(turnID)) {
      orphanUsage.Put(turnID, std::move(usage));
    }
    return;
  }
  if (method == "turn/completed") {
    if (!p) return;
    const j::Object* turn = nullptr;
    const j::Object* usageObj = nullptr;
    if (!ReadObject(*p, "turn", turn) || !ReadObject(*p, "usage", usageObj)) return;
    std::string turnID;
    std::string_view threadID, status;
    const j::Object* error = nullptr;
    if (turn && (!ReadString(*turn, "id", turnID) || !ReadView(*turn, "threadId", threadID) ||
                 !ReadView(*turn, "status", status) || !ReadObject(*turn, "error", error))) {
      return;
    }
    std::string_view message, details;
    if (error && (!ReadView(*error, "message", message) || !ReadView(*error, "additionalDetails", details))) {
      return;
    }
    if (turnID.empty()) return;
    std::optional<j::Object> usage;
    if (usageObj) usage = *usageObj;
    std::unique_lock lock(mu);
    if (auto it = turns.find(turnID); it != turns.end()) {
      TurnState& state = *it->second;
      // A second completion finds the mailbox full and is dropped.
      if (state.doneFilled) return;
      std::string errorMessage;
      if (error) {
        errorMessage = base::TrimSpace(message);
        std::string trimmedDetails = base::TrimSpace(details);
        // The message quota with details retry gives quota:retry; empty or blank details leave
        // just quota.
        if (!trimmedDetails.empty()) errorMessage = base::TrimSpace(errorMessage + ":" + trimmedDetails);
      }
      // The state is finished with: what it gathered moves into the result, which is
      // filled in place (it has been empty until now).
      TurnResult& done = state.done;
      // Both ids come from the state, as the call registered them, not from the notification.
      done.ThreadID = state.threadID;
      done.TurnID = state.turnID;
      done.Status = status;
      done.ErrorMessage = std::move(errorMessage);
      done.FinalMessage = std::move(state.finalMessage);
      done.Usage = HasMembers(usage) ? std::move(usage) : std::move(state.usage);
      done.Images = std::move(state.images);
      state.doneFilled = true;
      lock.unlock();
      cv.notify_all();
      return;
    }
    // The call for this turn has already returned, so a parked completion would find no taker.
    if (finishedTurns.Contains(turnID)) return;
    // The completion came before the answer to turn/start was handled. registerTurn takes it from
    // here, sets the thread id and adds the message and images.
    orphanCompletions.Put(turnID, TurnResult{.ThreadID = std::string(threadID),
                                             .TurnID = turnID,
                                             .Status = std::string(status),
                                             .ErrorMessage = error ? base::TrimSpace(message) : std::string(),
                                             .Usage = usage});
  }
}

}  // namespace veskcore::codexappserver
