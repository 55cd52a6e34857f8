#include "tessicore/skills/bridge_input.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "rapidjson/reader.h"
#include "rapidjson/writer.h"
#include "tessicore/json/bounded_json.h"

namespace tessicore {
namespace {

using rapidjson::SizeType;

constexpr std::string_view kRootKeys[] = {"bridge_token", "operation", "scope", "locator", "elements"};
constexpr std::string_view kScopeKeys[] = {"native_window", "expected_process_id", "authorization_receipt"};
constexpr std::string_view kLocatorKeys[] = {"automation_id", "name", "control_type"};
constexpr int kScopeKey = 2, kLocatorKey = 3, kElementsKey = 4;

int IndexOf(std::span<const std::string_view> keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Passes on to the document the root object, the first occurrence of each member the
// bridge reads and, inside "scope" and "locator", of their three fields; every other
// value is read past. A kept member whose value the bridge cannot use as such (a
// container where it reads a scalar, or an "elements" array) is kept as a stand-in of
// the same use: null, or an empty array. The depth cap counts every container.
class FilteringHandler {
 public:
  explicit FilteringHandler(rapidjson::Document& doc) : doc_(doc) {}

  bool Null() {
    return Scalar([&] { return doc_.Null(); });
  }
  bool Bool(bool b) {
    return Scalar([&] { return doc_.Bool(b); });
  }
  bool Int(int i) {
    return Scalar([&] { return doc_.Int(i); });
  }
  bool Uint(unsigned u) {
    return Scalar([&] { return doc_.Uint(u); });
  }
  bool Int64(int64_t i) {
    return Scalar([&] { return doc_.Int64(i); });
  }
  bool Uint64(uint64_t u) {
    return Scalar([&] { return doc_.Uint64(u); });
  }
  bool Double(double d) {
    return Scalar([&] { return doc_.Double(d); });
  }
  bool RawNumber(const char* s, SizeType n, bool copy) {
    return Scalar([&] { return doc_.RawNumber(s, n, copy); });
  }
  bool String(const char* s, SizeType n, bool copy) {
    return Scalar([&] { return doc_.String(s, n, copy); });
  }

  bool Key(const char* s, SizeType n, bool copy) {
    Frame& f = frames_.back();
    f.next = Next::kSkip;
    if (f.mode == Mode::kSkip) return true;
    const std::span<const std::string_view> keys =
        f.mode == Mode::kRoot ? std::span<const std::string_view>(kRootKeys) : f.fields;
    const int i = IndexOf(keys, std::string_view(s, n));
    if (i < 0 || (f.seen & (1u << i)) != 0) return true;  // later occurrences are not looked at
    f.seen |= 1u << i;
    f.next = Next::kKeep;
    if (f.mode == Mode::kRoot) {
      if (i == kScopeKey || i == kLocatorKey) {
        f.next = Next::kFields;
        f.next_fields = i == kScopeKey ? std::span<const std::string_view>(kScopeKeys)
                                       : std::span<const std::string_view>(kLocatorKeys);
      } else if (i == kElementsKey) {
        f.next = Next::kElements;
      }
    }
    return doc_.Key(s, n, copy);
  }

  bool StartObject() {
    if (++depth_ > json::kMaxJsonDepth) return false;
    if (frames_.empty()) {
      frames_.push_back(Frame{Mode::kRoot});
      return doc_.StartObject();
    }
    switch (TakeNext()) {
      case Next::kSkip:
        break;
      case Next::kFields:
        frames_.push_back(Frame{Mode::kFields, frames_.back().next_fields});
        return doc_.StartObject();
      case Next::kKeep:
      case Next::kElements:
        frames_.push_back(Frame{Mode::kSkip});
        return doc_.Null();
    }
    frames_.push_back(Frame{Mode::kSkip});
    return true;
  }
  bool EndObject(SizeType) {
    --depth_;
    const Frame f = frames_.back();
    frames_.pop_back();
    return f.mode == Mode::kSkip || doc_.EndObject(f.kept);
  }

  bool StartArray() {
    // A root that is not an object is refused as soon as it starts.
    if (++depth_ > json::kMaxJsonDepth || frames_.empty()) return false;
    const Next next = TakeNext();
    frames_.push_back(Frame{Mode::kSkip});
    switch (next) {
      case Next::kSkip:
        return true;
      case Next::kKeep:
      case Next::kFields:
        return doc_.Null();
      case Next::kElements:
        return doc_.StartArray() && doc_.EndArray(0);
    }
    return true;
  }
  bool EndArray(SizeType) {
    --depth_;
    frames_.pop_back();
    return true;
  }

 private:
  enum class Mode { kRoot, kFields, kSkip };
  // What the next value of an object frame becomes.
  enum class Next { kSkip, kKeep, kFields, kElements };
  struct Frame {
    Mode mode;
    std::span<const std::string_view> fields = {};  // kFields: the names kept
    Next next = Next::kSkip;
    std::span<const std::string_view> next_fields = {};
    unsigned seen = 0;  // bit i: keys[i] had its first occurrence
    SizeType kept = 0;  // members passed on, for the document's EndObject
  };

  // The role of the value that starts now, counted as kept when it is passed on.
  Next TakeNext() {
    Frame& f = frames_.back();
    if (f.mode == Mode::kSkip) return Next::kSkip;
    const Next next = std::exchange(f.next, Next::kSkip);
    if (next != Next::kSkip) ++f.kept;
    return next;
  }

  template <class Emit>
  bool Scalar(Emit emit) {
    if (frames_.empty()) return false;  // a root that is not an object
    switch (TakeNext()) {
      case Next::kSkip:
        return true;
      case Next::kKeep:
      case Next::kFields:
        return emit();
      case Next::kElements:
        return doc_.Null();
    }
    return true;
  }

  rapidjson::Document& doc_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;
};

// The integer a signed 32-bit field holds, as RapidJSON's IsInt reads a number.
template <class N>
bool FitsInt(N n) {
  return rapidjson::Value(n).IsInt();
}

// Appends to a string, for RapidJSON's writer.
struct StringOut {
  using Ch = char;
  std::string* out;
  void Put(char c) { out->push_back(c); }
  void Flush() {}
};

// Streams the first root "elements" array: per item its first "element_id" and its
// first "locators" array, each locator's three fields read as the bridge reads a
// locator; the item's member is written when the item ends. Items do not nest, so one
// item's state is all it holds. The text was checked by ParseBridgeInput already.
class ObserveHandler {
 public:
  ObserveHandler(const std::function<bool(const uia::UiaLocator&)>& resolve, std::string* out)
      : resolve_(resolve), out_{out}, writer_(out_) {
    writer_.StartObject();
    writer_.Key("present_elements");
    writer_.StartObject();
  }
  void Finish() {
    writer_.EndObject();
    writer_.EndObject();
  }

  bool Null() { return Scalar(Number::kNone, 0); }
  bool Bool(bool) { return Scalar(Number::kNone, 0); }
  bool Int(int i) { return Scalar(Number::kInt, i); }
  bool Uint(unsigned u) {
    return FitsInt(u) ? Scalar(Number::kInt, static_cast<int>(u)) : Scalar(Number::kNone, 0);
  }
  bool Int64(int64_t i) {
    return FitsInt(i) ? Scalar(Number::kInt, static_cast<int>(i)) : Scalar(Number::kNone, 0);
  }
  bool Uint64(uint64_t u) {
    return FitsInt(u) ? Scalar(Number::kInt, static_cast<int>(u)) : Scalar(Number::kNone, 0);
  }
  bool Double(double) { return Scalar(Number::kNone, 0); }
  bool RawNumber(const char*, SizeType, bool) { return Scalar(Number::kNone, 0); }
  bool String(const char* s, SizeType n, bool) {
    if (frames_.empty()) return true;
    switch (Take()) {
      case Role::kItemValue:  // a string item: no id
        WriteItem("", false);
        break;
      case Role::kId:
        item_.id = TextUpToNul(s, n);
        break;
      case Role::kLocator:
        Resolve(uia::UiaLocator{});
        break;
      case Role::kAutomationId:
        locator_.automation_id = TextUpToNul(s, n);
        break;
      case Role::kName:
        locator_.name = TextUpToNul(s, n);
        break;
      default:
        break;
    }
    return true;
  }

  bool Key(const char* s, SizeType n, bool) {
    Frame& f = frames_.back();
    f.next = Role::kSkip;
    const std::string_view key(s, n);
    const auto first = [&](unsigned bit) {
      const bool unseen = (f.seen & bit) == 0;
      f.seen |= bit;
      return unseen;
    };
    switch (f.kind) {
      case Kind::kRoot:
        if (key == "elements" && first(1)) f.next = Role::kElements;
        break;
      case Kind::kItem:
        if (key == "element_id" && first(1)) f.next = Role::kId;
        if (key == "locators" && first(2)) f.next = Role::kLocators;
        break;
      case Kind::kLocator:
        if (key == "automation_id" && first(1)) f.next = Role::kAutomationId;
        if (key == "name" && first(2)) f.next = Role::kName;
        if (key == "control_type" && first(4)) f.next = Role::kControlType;
        break;
      default:
        break;
    }
    return true;
  }

  bool StartObject() {
    if (frames_.empty()) {
      frames_.push_back(Frame{Kind::kRoot});
      return true;
    }
    switch (Take()) {
      case Role::kItemValue:
        item_ = Item{};
        frames_.push_back(Frame{Kind::kItem});
        return true;
      case Role::kLocator:
        locator_ = uia::UiaLocator{};
        frames_.push_back(Frame{Kind::kLocator});
        return true;
      default:
        frames_.push_back(Frame{Kind::kSkip});
        return true;
    }
  }
  bool EndObject(SizeType) {
    const Kind kind = frames_.back().kind;
    frames_.pop_back();
    if (kind == Kind::kItem) WriteItem(item_.id, !item_.id.empty() && item_.found);
    if (kind == Kind::kLocator) Resolve(locator_);
    return true;
  }

  bool StartArray() {
    switch (Take()) {
      case Role::kElements:
        frames_.push_back(Frame{Kind::kElements});
        return true;
      case Role::kLocators:
        frames_.push_back(Frame{Kind::kLocators});
        return true;
      case Role::kItemValue:  // an array item: no id
        WriteItem("", false);
        break;
      case Role::kLocator:  // not an object: the empty locator
        Resolve(uia::UiaLocator{});
        break;
      default:
        break;
    }
    frames_.push_back(Frame{Kind::kSkip});
    return true;
  }
  bool EndArray(SizeType) {
    frames_.pop_back();
    return true;
  }

 private:
  enum class Kind { kRoot, kElements, kItem, kLocators, kLocator, kSkip };
  // What the value that starts now is to the reader.
  enum class Role {
    kSkip,
    kElements,
    kItemValue,
    kId,
    kLocators,
    kLocator,
    kAutomationId,
    kName,
    kControlType
  };
  enum class Number { kNone, kInt };
  struct Frame {
    Kind kind;
    Role next = Role::kSkip;  // objects: set by the key before the value
    unsigned seen = 0;        // objects: first occurrences of the keys read
  };
  struct Item {
    std::string id;
    bool found = false;
  };

  Role Take() {
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::kElements:
        return Role::kItemValue;
      case Kind::kLocators:
        return Role::kLocator;
      case Kind::kSkip:
        return Role::kSkip;
      default:
        return std::exchange(f.next, Role::kSkip);
    }
  }

  bool Scalar(Number number, int value) {
    if (frames_.empty()) return true;
    switch (Take()) {
      case Role::kItemValue:
        WriteItem("", false);
        break;
      case Role::kLocator:
        Resolve(uia::UiaLocator{});
        break;
      case Role::kControlType:
        if (number == Number::kInt) locator_.control_type = value;
        break;
      default:  // an id, a text field or locators that are not what they should be: left empty
        break;
    }
    return true;
  }

  // Resolving stops at the first locator that holds; an item whose id is already
  // known to be empty is not present whatever its locators, so they are not tried.
  void Resolve(const uia::UiaLocator& locator) {
    if (item_.found || ((frames_.empty() || IdKnown()) && item_.id.empty())) return;
    item_.found = resolve_(locator);
  }
  bool IdKnown() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->kind == Kind::kItem) return (it->seen & 1) != 0;
    }
    return true;
  }

  void WriteItem(const std::string& id, bool present) {
    writer_.Key(id.data(), static_cast<SizeType>(id.size()));
    writer_.Bool(present);
  }

  const std::function<bool(const uia::UiaLocator&)>& resolve_;
  StringOut out_;
  rapidjson::Writer<StringOut> writer_;
  std::vector<Frame> frames_;
  Item item_;
  uia::UiaLocator locator_;
};

}  // namespace

std::string TextUpToNul(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

bool ParseBridgeInput(rapidjson::Document& root, std::string_view text) {
  bool ok = false;
  // Populate takes the one root value only when the generator reports success.
  auto generate = [&](rapidjson::Document& handler) {
    FilteringHandler filter(handler);
    ok = json::ReadOneJsonValue(text, filter);
    return ok;
  };
  root.SetNull();
  root.Populate(generate);
  if (!ok) root.SetNull();
  return ok;
}

std::string ObservePresentElements(std::string_view text,
                                   const std::function<bool(const uia::UiaLocator&)>& resolve) {
  std::string out;
  ObserveHandler handler(resolve, &out);
  (void)json::ReadOneJsonValue(text, handler);
  handler.Finish();
  return out;
}

}  // namespace tessicore
