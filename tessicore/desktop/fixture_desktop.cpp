/*
 * Keeps a pretend desktop in memory, built from JSON by LoadText and changed afterwards by JSON
 * commands. RunCommand is the centre: it edits the state under mu_, gathers the events that
 * result, releases mu_, and then calls the subscribed sinks under sinks_mu_, so a sink can query
 * the desktop while it is being told. StartControlSocket adds a thread that feeds lines from local
 * connections into the same RunCommand, and the destructor stops that thread. Locks are taken in
 * the order commands_mu_, sinks_mu_, mu_, and code that changes this has to keep it.
 */
#include "tessicore/desktop/fixture_desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/file.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "tessicore/json/bounded_json.h"
#include "tessicore/json/json_text.h"

namespace tessicore::desktop {

// A node of a window's element tree. Parent and children are linked by reference number through
// State::elements, not by pointer, so a link to a removed element is found missing on lookup
// instead of dangling.
struct FixtureElement {
  ElementRef ref = 0;
  // The name commands use for this element; AddElement falls back to the automation id when the
  // fixture gives none.
  std::string key;
  ElementInfo info;
  std::string value;
  int32_t toggle = 0;
  bool invoke_fails = false;
  // A child without a rectangle is never hit by DeepestAt, and a click command that names it is
  // refused.
  bool has_rect = false;
  Rect rect;
  ElementRef parent = 0;
  std::vector<ElementRef> children;
  WindowHandle window = 0;
  std::vector<std::string> on_invoke;  // commands run after a successful invoke
};

struct FixtureWindow {
  WindowRecord record;
  ElementRef root = 0;
  // Each way of drawing can fail on its own. By default both work and give different pictures,
  // opaque white for render and opaque black for copy in BGRA order, so a caller can tell which
  // one it got.
  bool render_ok = true;
  bool copy_ok = true;
  uint8_t render_fill[4] = {255, 255, 255, 255};
  uint8_t copy_fill[4] = {0, 0, 0, 255};
};

// Everything mu_ guards. z_order and windows must hold the same handles, because lookups from one
// into the other use at(), which throws on a missing handle.
struct FixtureDesktop::State {
  std::vector<WindowHandle> z_order;  // topmost first
  std::map<WindowHandle, FixtureWindow> windows;
  std::map<ElementRef, FixtureElement> elements;
  // A key names one element; when it is used twice, the element added later takes it over.
  std::map<std::string, ElementRef> keys;
  std::map<uint32_t, std::string> process_paths;  // a listed process without a path cannot be opened
  // Starts at 1 because 0 means no element. Numbers are not reused, so a reference kept after its
  // window closed finds nothing rather than some newer element.
  ElementRef next_ref = 1;
  ElementRef focus = 0;
  Point cursor;
  bool left_pressed = false;
};

namespace {

using JValue = rapidjson::Value;

// One event to hand to the sinks once the state lock is released, or, for a "type"
// command, its run of Value changes: one per character, each the first
// typed_from + k bytes of the one final text, so typing holds the text once instead of
// a copy of the value per character.
struct Delivery {
  // Picks the sink method: true for OnAutomationEvent with an event id, false for
  // OnPropertyChanged with a property id and the value fields below.
  bool automation = true;
  ElementRef sender = 0;
  int id = 0;
  PropertyValue::Type type = PropertyValue::Type::kEmpty;
  int32_t number = 0;
  std::string text;
  size_t typed_from = 0;
  size_t typed_count = 0;  // 0: one change carrying `text` whole
};

Delivery AutomationEvent(ElementRef sender, int id) { return Delivery{true, sender, id}; }
Delivery ValueChange(ElementRef sender, std::string value) {
  return Delivery{false, sender, kValuePropertyId, PropertyValue::Type::kString, 0, std::move(value)};
}
Delivery ToggleChange(ElementRef sender, int32_t state) {
  return Delivery{false, sender, kToggleStatePropertyId, PropertyValue::Type::kInt, state};
}

// Turns a parsed value back into compact JSON. AddElement stores on_invoke commands this way
// because they run later through RunCommand, when the document they came from is gone.
std::string ToJson(const JValue& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// A string member's bytes inside the document; empty when missing or not a string.
std::string_view StrView(const JValue& obj, const char* key) {
  // RapidJSON's FindMember requires an object, so this is tested first here and in the readers
  // below. The view returned points into the document and lasts only as long as it does.
  if (!obj.IsObject()) return {};
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && it->value.IsString()
             ? std::string_view(it->value.GetString(), it->value.GetStringLength())
             : std::string_view();
}

std::string Str(const JValue& obj, const char* key) { return std::string(StrView(obj, key)); }

int64_t Int(const JValue& obj, const char* key, int64_t fallback = 0) {
  if (!obj.IsObject()) return fallback;
  auto it = obj.FindMember(key);
  // A number with a fraction or a string counts as missing and gives the fallback. Callers narrow
  // the 64-bit result to the width of their field.
  return it != obj.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : fallback;
}

bool Bool(const JValue& obj, const char* key, bool fallback) {
  if (!obj.IsObject()) return fallback;
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && it->value.IsBool() ? it->value.GetBool() : fallback;
}

// Writes *out only after all four entries proved to be integers, so on false the caller's
// rectangle is as it was.
bool ReadRect(const JValue& obj, const char* key, Rect* out) {
  if (!obj.IsObject()) return false;
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsArray() || it->value.Size() != 4) return false;
  int32_t v[4];
  for (rapidjson::SizeType i = 0; i < 4; ++i) {
    if (!it->value[i].IsInt()) return false;
    v[i] = it->value[i].GetInt();
  }
  *out = Rect{v[0], v[1], v[2], v[3]};
  return true;
}

// A pixel source: [b, g, r, a] fills the window; false fails that way of drawing.
void ReadFill(const JValue& capture, const char* key, bool* ok, uint8_t fill[4]) {
  if (!capture.IsObject()) return;
  auto it = capture.FindMember(key);
  if (it == capture.MemberEnd()) return;
  // A boolean changes only whether this way of drawing works: true keeps the default colour, false
  // makes CaptureWindow report failure for it.
  if (it->value.IsBool()) {
    *ok = it->value.GetBool();
    return;
  }
  if (it->value.IsArray() && it->value.Size() == 4) {
    for (rapidjson::SizeType i = 0; i < 4; ++i) fill[i] = static_cast<uint8_t>(it->value[i].GetUint());
    *ok = true;
  }
}

// Expects an object, which AddElement has checked. Unknown names are skipped, and the bits add up:
// ["invoke", "value"] gives 1 | 8 = 9.
uint32_t PatternBitsOf(const JValue& element) {
  uint32_t bits = 0;
  auto it = element.FindMember("patterns");
  if (it == element.MemberEnd() || !it->value.IsArray()) return bits;
  for (const JValue& p : it->value.GetArray()) {
    if (!p.IsString()) continue;
    const std::string name = p.GetString();
    if (name == "invoke") bits |= kInvokePattern;
    if (name == "selection_item") bits |= kSelectionItemPattern;
    if (name == "toggle") bits |= kTogglePattern;
    if (name == "value") bits |= kValuePattern;
  }
  return bits;
}

// "on_invoke" commands may click what invoked them again. One command and every
// follow-up it sets off share this budget, so a cycle in a fixture ends with an error
// instead of recursing until the stack runs out.
constexpr int kMaxFollowUps = 256;
// Both counters are per thread, so a chain started by the control thread does not use up the
// budget of a command run on another thread.
thread_local int follow_up_depth = 0;  // >0 while this thread runs a follow-up
thread_local int follow_ups_left = 0;

// An empty error means success. RunCommand compares the reply of a follow-up with this exact
// success text, so the two places have to change together.
std::string Reply(const std::string& error) {
  return error.empty() ? std::string(R"({"ok":true})")
                       : R"({"ok":false,"error":)" + json::JsonQuote(error) + "}";
}

// Adds an element and, by recursion, everything below it, and returns its reference. A parent gets
// its number before its children, and the first child that fails ends the whole addition with that
// child's error.
base::Result<ElementRef> AddElement(FixtureDesktop::State& s, const JValue& e, WindowHandle window,
                                    uint32_t pid, ElementRef parent) {
  if (!e.IsObject()) return base::Fail("element is not an object");
  FixtureElement el;
  el.ref = s.next_ref++;
  el.info.name = Str(e, "name");
  el.info.automation_id = Str(e, "automation_id");
  el.info.control_type = static_cast<int32_t>(Int(e, "control_type"));
  el.info.is_password = Bool(e, "password", false);
  // An element may claim another process than its window. Its children do not inherit that claim:
  // they are passed the window's process id again.
  el.info.process_id = static_cast<uint32_t>(Int(e, "pid", pid));
  el.info.patterns = PatternBitsOf(e);
  el.value = Str(e, "value");
  el.toggle = static_cast<int32_t>(Int(e, "toggle"));
  el.invoke_fails = Bool(e, "invoke_fails", false);
  el.has_rect = ReadRect(e, "rect", &el.rect);
  el.parent = parent;
  el.window = window;
  el.key = Str(e, "key");
  if (el.key.empty()) el.key = el.info.automation_id;
  if (auto it = e.FindMember("on_invoke"); it != e.MemberEnd() && it->value.IsArray()) {
    for (const JValue& c : it->value.GetArray()) el.on_invoke.push_back(ToJson(c));
  }
  // Saved before the move below, after which el must not be read.
  const ElementRef ref = el.ref;
  if (!el.key.empty()) s.keys[el.key] = ref;
  s.elements[ref] = std::move(el);
  if (auto it = e.FindMember("children"); it != e.MemberEnd() && it->value.IsArray()) {
    for (const JValue& child : it->value.GetArray()) {
      // The child's own subtree is complete before the child is linked, and it already knows its
      // parent through ref.
      const auto c = AddElement(s, child, window, pid, ref);
      if (!c) return c;
      s.elements[ref].children.push_back(*c);
    }
  }
  return ref;
}

base::Status AddWindow(FixtureDesktop::State& s, const JValue& w) {
  if (!w.IsObject()) return base::Fail("window is not an object");
  FixtureWindow win;
  win.record.handle = static_cast<WindowHandle>(Int(w, "handle"));
  // Zero stands for no window, and the handle is the key in both z_order and windows, so a second
  // window with the same one is refused before anything is stored.
  if (win.record.handle == 0 || s.windows.contains(win.record.handle)) {
    return base::Fail("window handle missing or taken");
  }
  win.record.owner = static_cast<WindowHandle>(Int(w, "owner"));
  win.record.process_id = static_cast<uint32_t>(Int(w, "pid"));
  win.record.visible = Bool(w, "visible", true);
  win.record.title = Str(w, "title");
  // A missing or malformed rectangle becomes a 100 by 100 window at the origin, so the window can
  // still be clicked.
  if (!ReadRect(w, "rect", &win.record.rect)) win.record.rect = Rect{0, 0, 100, 100};
  if (auto it = w.FindMember("capture"); it != w.MemberEnd()) {
    ReadFill(it->value, "render", &win.render_ok, win.render_fill);
    ReadFill(it->value, "copy", &win.copy_ok, win.copy_fill);
  }
  // The window's own element carries the title; its children come from "elements".
  rapidjson::Document root;
  // The window is recast as a JSON element so that AddElement builds the root like any other node.
  // Values are copied with this document's allocator because the originals belong to another
  // document.
  root.SetObject();
  auto& alloc = root.GetAllocator();
  root.AddMember("name", JValue(win.record.title.c_str(), alloc), alloc);
  root.AddMember("control_type", 50032, alloc);
  if (auto it = w.FindMember("automation_id"); it != w.MemberEnd())
    root.AddMember("automation_id", JValue(it->value, alloc), alloc);
  if (auto it = w.FindMember("elements"); it != w.MemberEnd())
    root.AddMember("children", JValue(it->value, alloc), alloc);
  root.AddMember("rect", JValue(rapidjson::kArrayType), alloc);
  for (int32_t v :
       {win.record.rect.left, win.record.rect.top, win.record.rect.right, win.record.rect.bottom}) {
    root["rect"].PushBack(v, alloc);
  }
  // Parent 0 marks the root of a tree, which is where InSubtree stops climbing.
  const auto window_root = AddElement(s, root, win.record.handle, win.record.process_id, 0);
  if (!window_root) return base::Fail(window_root.error());
  win.root = *window_root;
  // A new window goes on top of all others. LoadText counts on this when it adds windows in
  // reverse.
  s.z_order.insert(s.z_order.begin(), win.record.handle);
  s.windows[win.record.handle] = std::move(win);
  return base::Ok();
}

// Climbs from the element through its parents, so the cost is the depth and not the size of the
// tree. The root counts as part of its own subtree; an element that was removed belongs to none.
bool InSubtree(const FixtureDesktop::State& s, ElementRef element, ElementRef root) {
  for (ElementRef e = element; e != 0;) {
    if (e == root) return true;
    auto it = s.elements.find(e);
    if (it == s.elements.end()) return false;
    e = it->second.parent;
  }
  return false;
}

// Parents come before their children and siblings keep fixture order. An unknown root leaves the
// list empty, which the subscribe methods use as their test that an element exists.
void CollectSubtree(const FixtureDesktop::State& s, ElementRef root, std::vector<ElementRef>& out) {
  auto it = s.elements.find(root);
  if (it == s.elements.end()) return;
  out.push_back(root);
  for (ElementRef c : it->second.children) CollectSubtree(s, c, out);
}

void RemoveSubtree(FixtureDesktop::State& s, ElementRef root) {
  // The references are gathered before anything is erased, since the walk needs the child lists
  // that erasing destroys. The root is not unlinked from a parent, so this suits only window
  // roots.
  std::vector<ElementRef> all;
  CollectSubtree(s, root, all);
  for (ElementRef e : all) {
    auto& el = s.elements[e];
    // Another element may have taken the key over since; its entry has to stay.
    if (!el.key.empty() && s.keys[el.key] == e) s.keys.erase(el.key);
    if (s.focus == e) s.focus = 0;
    s.elements.erase(e);
  }
}

// Takes the first visible window from the top that holds the point. Right and bottom edges are
// outside: with {0, 0, 100, 100}, x = 99 hits and x = 100 misses.
WindowHandle TopWindowAt(const FixtureDesktop::State& s, Point p) {
  for (WindowHandle h : s.z_order) {
    const FixtureWindow& w = s.windows.at(h);
    if (w.record.visible && w.record.rect.Contains(p)) return h;
  }
  return 0;
}

// The deepest element with a rectangle holding the point.
ElementRef DeepestAt(const FixtureDesktop::State& s, ElementRef e, Point p) {
  const FixtureElement& el = s.elements.at(e);
  // Goes backwards, so where siblings overlap the later one wins. The descent commits to that
  // child and does not try the others again; with no match, e itself is the answer without a look
  // at its own rectangle.
  for (auto it = el.children.rbegin(); it != el.children.rend(); ++it) {
    const FixtureElement& c = s.elements.at(*it);
    if (c.has_rect && c.rect.Contains(p)) return DeepestAt(s, *it, p);
  }
  return e;
}

}  // namespace

FixtureDesktop::FixtureDesktop() : state_(std::make_unique<State>()) {}

FixtureDesktop::~FixtureDesktop() {
  // Set only once StartControlSocket has succeeded in full, so there is a thread to stop and a
  // socket file to consider.
  if (control_fd_ >= 0) {
    // Wakes the serving thread's poll; it closes every connection, also ones that stay
    // open without sending, and ends.
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // The join has to come before the closes: the serving thread still polls both descriptors, and
    // a closed number could be reused for something else.
    if (control_thread_.joinable()) control_thread_.join();
    ::close(control_fd_);
    ::close(wake_fd_);
    // Only the socket this desktop bound: the path may name another file by now.
    struct stat st {};
    // Device and inode are compared with those noted right after bind, so a socket that another
    // process has since put at this path is left alone.
    if (::lstat(control_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == control_dev_ &&
        st.st_ino == control_ino_) {
      ::unlink(control_path_.c_str());
    }
  }
}

base::Result<std::shared_ptr<FixtureDesktop>> FixtureDesktop::LoadFile(const std::string& path) {
  const auto text = base::ReadFile(path);
  if (!text) return base::Fail("desktop fixture cannot be read: " + path);
  return LoadText(*text);
}

base::Result<std::shared_ptr<FixtureDesktop>> FixtureDesktop::LoadText(std::string_view text) {
  rapidjson::Document doc;
  if (!json::ParseJsonBounded(doc, text) || !doc.IsObject()) {
    return base::Fail("desktop fixture is not a JSON object");
  }
  std::shared_ptr<FixtureDesktop> desktop(new FixtureDesktop());
  // No lock is taken, because nothing else can reach the desktop until it is returned.
  State& s = *desktop->state_;
  if (auto it = doc.FindMember("processes"); it != doc.MemberEnd() && it->value.IsArray()) {
    for (const JValue& p : it->value.GetArray()) {
      const std::string path = Str(p, "path");
      // An entry without a path is not stored, so ProcessImagePath has nothing to return for it.
      if (!path.empty()) s.process_paths[static_cast<uint32_t>(Int(p, "pid"))] = path;
    }
  }
  if (auto it = doc.FindMember("windows"); it != doc.MemberEnd() && it->value.IsArray()) {
    // The first window listed is the topmost.
    for (rapidjson::SizeType i = it->value.Size(); i > 0; --i) {
      // Going from last to first turns insertion at the front into the listed order: for handles
      // 10 and 20, 20 goes in first, then 10 on top of it. A key used in both windows therefore
      // ends up with the first one listed.
      if (auto added = AddWindow(s, it->value[i - 1]); !added) return base::Fail(std::move(added.error()));
    }
  }
  // Resolved after the windows, since keys exist only then. An unknown key leaves nothing focused.
  if (auto key = Str(doc, "focus"); !key.empty() && s.keys.contains(key)) s.focus = s.keys[key];
  return desktop;
}

std::string FixtureDesktop::RunCommand(std::string_view line) {
  // Held through delivery, so the events of two commands sent from different threads do not mix.
  // It is given up only around follow-ups at the end.
  std::lock_guard commands_lock(commands_mu_);
  rapidjson::Document doc;
  if (!json::ParseJsonBounded(doc, line) || !doc.IsObject()) return Reply("command is not a JSON object");

  std::vector<Delivery> deliveries;
  std::vector<std::string> follow_ups;
  bool left_up = false;
  size_t key_ups = 0;
  Point click_point;
  {
    std::lock_guard lock(mu_);
    State& s = *state_;
    const std::string cmd = Str(doc, "cmd");
    auto find_element = [&](const char* key) -> ElementRef {
      const std::string k = Str(doc, key);
      auto it = s.keys.find(k);
      return it == s.keys.end() ? 0 : it->second;
    };
    // Copies the follow-up commands out of the element, because they run after mu_ is released and
    // one of them may close the window that holds it.
    auto invoke = [&](FixtureElement& el) {
      deliveries.push_back(AutomationEvent(el.ref, kInvokedEventId));
      follow_ups.insert(follow_ups.end(), el.on_invoke.begin(), el.on_invoke.end());
    };
    if (cmd == "click") {
      Point p{static_cast<int32_t>(Int(doc, "x")), static_cast<int32_t>(Int(doc, "y"))};
      if (doc.HasMember("element")) {
        const ElementRef e = find_element("element");
        // Refused before the cursor or button state changes, so a failed click leaves no trace.
        if (e == 0 || !s.elements[e].has_rect) return Reply("unknown element");
        const Rect& r = s.elements[e].rect;
        // The centre of the rectangle, so {10, 20, 30, 40} is clicked at (20, 30). From here on
        // only the point counts: a window or child covering it receives the click instead of the
        // named element.
        p = Point{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      }
      s.cursor = p;
      s.left_pressed = true;
      // The hooks hear of the release even when the point lies on no window.
      left_up = true;
      click_point = p;
      if (const WindowHandle w = TopWindowAt(s, p); w != 0) {
        FixtureElement& el = s.elements[DeepestAt(s, s.windows[w].root, p)];
        if (el.info.patterns & kValuePattern) s.focus = el.ref;
        // One click has at most one of these effects, with invoke before selection and selection
        // before toggle. An element whose invoke fails still uses up the click: no event follows
        // and the later patterns are not tried.
        if (el.info.patterns & kInvokePattern) {
          if (!el.invoke_fails) invoke(el);
        } else if (el.info.patterns & kSelectionItemPattern) {
          deliveries.push_back(AutomationEvent(el.ref, kElementSelectedEventId));
        } else if (el.info.patterns & kTogglePattern) {
          el.toggle = el.toggle == 0 ? 1 : 0;
          deliveries.push_back(ToggleChange(el.ref, el.toggle));
        }
      }
    } else if (cmd == "type") {
      // Per character the focused value grows by it (a Value change each), then a key
      // goes up; the changes are delivered as views of the final value.
      const auto text = StrView(doc, "text");
      auto it = s.elements.find(s.focus);
      // Without a focused element that has the value pattern the text is lost, though the key
      // releases further down still happen.
      if (it != s.elements.end() && (it->second.info.patterns & kValuePattern) && !text.empty()) {
        std::string& value = it->second.value;
        const size_t from = value.size();
        // Makes room once. The whole text is then appended before any event goes out, so a sink
        // that asks for Value() during the first change already gets the final text.
        value.reserve(from + text.size());
        value.append(text);
        Delivery typed = ValueChange(it->second.ref, value);
        typed.typed_from = from;
        typed.typed_count = text.size();
        deliveries.push_back(std::move(typed));
      }
      key_ups = text.size();
    } else if (cmd == "focus") {
      const ElementRef e = find_element("element");
      if (e == 0) return Reply("unknown element");
      // Moves the focus silently; no event is queued for it.
      s.focus = e;
    } else if (cmd == "set") {
      const ElementRef e = find_element("element");
      if (e == 0) return Reply("unknown element");
      s.elements[e].value = Str(doc, "value");
      // Sent even when the new value equals the old one, and no value pattern is required here.
      deliveries.push_back(ValueChange(e, s.elements[e].value));
    } else if (cmd == "show" || cmd == "hide") {
      auto it = s.windows.find(static_cast<WindowHandle>(Int(doc, "window")));
      if (it == s.windows.end()) return Reply("unknown window");
      // The place in z_order stays, so a window shown again returns to its old level.
      it->second.record.visible = cmd == "show";
    } else if (cmd == "add_window") {
      auto it = doc.FindMember("window");
      if (it == doc.MemberEnd()) return Reply("bad window");
      if (auto added = AddWindow(s, it->value); !added) return Reply(added.error().text());
    } else if (cmd == "close_window") {
      const WindowHandle h = static_cast<WindowHandle>(Int(doc, "window"));
      auto it = s.windows.find(h);
      if (it == s.windows.end()) return Reply("unknown window");
      // Comes first because it needs the root from the window record. Subscriptions on this tree
      // stay registered but match nothing any more, as their root reference is not given out
      // again.
      RemoveSubtree(s, it->second.root);
      s.windows.erase(it);
      std::erase(s.z_order, h);
    } else {
      return Reply("unknown command");
    }
  }
  {
    // Unsubscribe and RemoveInputHooks wait for this lock, which is how they can promise that no
    // call follows their return. mu_ is free here, so sinks can use the query methods.
    std::lock_guard sinks_lock(sinks_mu_);
    if (left_up) {
      // Hooks run ahead of the automation events, so a recorder knows where the button went up
      // before it hears what that set off.
      for (auto& [id, hook] : hooks_) hook->OnLeftButtonUp(click_point);
    }
    for (const Delivery& d : deliveries) {
      for (auto& [id, sub] : subscriptions_) {
        bool match;
        {
          std::lock_guard lock(mu_);
          // mu_ is taken just for this test and released before the sink is called; holding it
          // longer would block a sink that queries the desktop.
          match = InSubtree(*state_, d.sender, sub.root);
        }
        if (!match) continue;
        if (d.automation && sub.event_id == d.id) sub.sink->OnAutomationEvent(d.sender, d.id);
        // event_id 0 marks a property subscription, as stored by SubscribePropertyChanged.
        if (!d.automation && sub.event_id == 0 &&
            std::find(sub.property_ids.begin(), sub.property_ids.end(), d.id) != sub.property_ids.end()) {
          if (d.typed_count == 0) {
            sub.sink->OnPropertyChanged(d.sender, d.id, PropertyValue{d.type, d.text, d.number});
          }
          // With "ab" in the field and "cd" typed, text is "abcd", typed_from 2 and typed_count 2,
          // so the sink sees "abc" and then "abcd". Each view is good for that one call.
          for (size_t k = 1; k <= d.typed_count; ++k) {
            const std::string_view grown(d.text.data(), d.typed_from + k);
            sub.sink->OnPropertyChanged(d.sender, d.id, PropertyValue{d.type, grown, d.number});
          }
        }
      }
    }
    // Key releases follow after all value changes, not in turn with them. The test spares the loop
    // over a long text when nobody listens.
    if (!hooks_.empty()) {
      for (size_t i = 0; i < key_ups; ++i) {
        for (auto& [id, hook] : hooks_) hook->OnKeyUp();
      }
    }
  }
  // Only the outermost command refills the budget; nested ones draw from what is left.
  if (follow_up_depth == 0) follow_ups_left = kMaxFollowUps;
  for (const std::string& next : follow_ups) {
    // The test reads the count before lowering it: 256 follow-ups run and the 257th is refused.
    if (follow_ups_left-- <= 0) return Reply("too many on_invoke commands");
    // The nested RunCommand takes this mutex itself, so it has to be free, and another thread's
    // command may slip in meanwhile. It is locked again afterwards because the guard at the top
    // unlocks it on return.
    commands_mu_.unlock();
    ++follow_up_depth;
    const std::string reply = RunCommand(next);
    --follow_up_depth;
    commands_mu_.lock();
    // The first follow-up that fails ends the chain and its reply becomes the reply of the outer
    // command. What ran before it is not undone.
    if (reply != R"({"ok":true})") return reply;
  }
  return Reply("");
}

namespace {

// The path may hold a socket a desktop left behind when it was killed; that one is
// replaced. Anything else there is kept: a socket that still answers belongs to a
// running desktop, and a file, directory or symbolic link is not ours to delete.
base::Status ClearStaleControlSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is seen as a link and refused rather than
  // followed to its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(std::string("desktop control socket: ") + std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return base::Fail("desktop control path exists and is not a socket: " + path);
  // Non-blocking: a live socket whose queue is full would hold a blocking connect.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return base::Fail(std::string("desktop control socket: ") + std::strerror(errno));
  const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Kept at once, since close() may overwrite errno.
  const int connect_errno = errno;
  // A Unix socket answers a non-blocking connect with EAGAIN when its queue is full, so somebody
  // is listening there too.
  const bool live = connected == 0 || connect_errno == EAGAIN;
  ::close(probe);
  if (live) return base::Fail("desktop control socket in use: " + path);
  // Only a refused connection shows a socket file with no listener behind it. After any other
  // error the owner is unknown and the file stays.
  if (connect_errno != ECONNREFUSED) {
    return base::Fail(std::string("desktop control socket: ") + std::strerror(connect_errno));
  }
  // ENOENT means that someone else removed the file in between, which is the result wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(std::string("desktop control socket: ") + std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace

base::Status FixtureDesktop::StartControlSocket(const std::string& path) {
  sockaddr_un addr{};
  // The path must leave one byte of sun_path for the terminating zero; with the 108 bytes Linux
  // has, 107 is the longest. A zero byte inside would silently cut the path short.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return base::Fail("desktop control path is empty or too long");
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (auto cleared = ClearStaleControlSocket(path, addr); !cleared) return cleared;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("desktop control socket: ") + std::strerror(errno));
  // Saves errno before close() can change it. Callers likewise build the error first and unlink
  // afterwards.
  auto fail = [&](const char* step) {
    const int saved = errno;
    ::close(fd);
    return base::Fail(std::string("desktop control socket: ") + step + ": " + std::strerror(saved));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  // Whoever can connect drives the desktop: only this user. The mode is set before
  // listen, so nobody connects while the umask's mode still applies.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return fail("bind");
  if (::chmod(path.c_str(), 0600) != 0) {
    const base::Status failed = fail("mode");
    ::unlink(path.c_str());
    return failed;
  }
  if (::listen(fd, 4) != 0) {
    const base::Status failed = fail("listen");
    ::unlink(path.c_str());
    return failed;
  }
  // The destructor writes to this descriptor, which makes it readable and ends any poll of the
  // serving thread, including one that waits for a slow reader.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const base::Status failed = fail("eventfd");
    ::unlink(path.c_str());
    return failed;
  }
  // The members are set only after every step that can fail, so the destructor finds either a
  // complete set or none. The thread starts last because it reads them.
  wake_fd_ = wake;
  control_fd_ = fd;
  control_path_ = path;
  control_dev_ = st.st_dev;
  control_ino_ = st.st_ino;
  control_thread_ = std::thread([this] { ServeControl(); });
  return base::Ok();
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// One control connection: the bytes of its unfinished line and when it is cut.
struct ControlPeer {
  int fd = -1;
  std::string buffer;
  size_t scanned = 0;  // bytes of buffer already searched for a line feed
  // Pushed back after a completed line only; bytes that trickle in without a line feed do not
  // extend it.
  SteadyTime deadline;
  bool done = false;  // closed by the peer, failed, or cut; removed after the pass
};

// Rounds up, so 0.3 ms left gives 1: rounding down would yield zero and make the caller spin until
// the deadline passes. A deadline already past gives 0, and the cap keeps the value within an int.
int MillisUntil(SteadyTime deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

// Sends the whole reply on a non-blocking connection, waiting for room at most until
// the deadline; false when the peer is gone, does not read in time, or wake_fd fires.
bool SendReply(int fd, std::string_view reply, int wake_fd, SteadyTime deadline) {
  while (!reply.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a SIGPIPE, whose
    // default action ends the process.
    const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // A stream may take only part of the reply; the loop goes on with the rest.
      reply.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    const int rc = ::poll(p, 2, MillisUntil(deadline));
    // A timeout and the wake descriptor both give up the reply. Other readiness, errors on fd
    // included, goes back to send(), which reports what happened.
    if (rc == 0 || (rc > 0 && p[1].revents != 0)) return false;
    if (rc < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

// One thread serves all peers, so commands from different connections run one after another, and a
// peer slow to read its reply holds up the others until its deadline.
void FixtureDesktop::ServeControl() {
  std::vector<ControlPeer> peers;
  std::vector<pollfd> fds;
  for (;;) {
    // The wake descriptor, the listening socket while there is room, then every peer.
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    // At the limit the listening socket is left out of the poll. Were it included, a waiting
    // connection would make every poll return at once; this way it waits in the kernel's queue.
    const bool room = peers.size() < kMaxControlPeers;
    if (room) fds.push_back(pollfd{control_fd_, POLLIN, 0});
    const size_t first_peer = fds.size();
    // -1 waits without limit and remains only while there are no peers; otherwise the nearest
    // deadline ends the wait.
    int timeout = -1;
    for (const ControlPeer& peer : peers) {
      fds.push_back(pollfd{peer.fd, POLLIN, 0});
      const int left = MillisUntil(peer.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;  // destruction
    if (room && fds[1].revents != 0) {
      const int fd = ::accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        peers.push_back(ControlPeer{fd, {}, 0, std::chrono::steady_clock::now() + kControlIdleLimit});
      } else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
        break;  // the listening socket is gone
      }
    }
    // A peer accepted just above has no entry in fds yet. The second bound skips it until the next
    // pass.
    for (size_t i = 0; i < peers.size() && first_peer + i < fds.size(); ++i) {
      ControlPeer& peer = peers[i];
      if (fds[first_peer + i].revents == 0) continue;
      char chunk[64 * 1024];
      bool ended = false;  // the end of the stream or a failure; lines read before it still run
      for (;;) {
        const ssize_t n = ::recv(peer.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          peer.buffer.append(chunk, static_cast<size_t>(n));
          // Stops draining a peer that sends without pause. What is left stays in the kernel, and
          // the next poll reports it again.
          if (peer.buffer.size() > kMaxControlLine + sizeof chunk) break;  // judged below
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      // Lines are run where they lie in the buffer; the searched part is not searched again.
      size_t start = 0;
      // For "ab\ncd\nef" this runs "ab", then "cd", and leaves start at 6, so "ef" waits for its
      // line feed. A reply that cannot be sent ends the loop and the remaining lines are dropped.
      for (size_t nl; !peer.done && (nl = peer.buffer.find('\n', peer.scanned)) != std::string::npos;) {
        const std::string reply = RunCommand(std::string_view(peer.buffer).substr(start, nl - start)) + "\n";
        start = peer.scanned = nl + 1;
        if (!SendReply(peer.fd, reply, wake_fd_, std::chrono::steady_clock::now() + kControlIdleLimit)) {
          peer.done = true;
        }
        peer.deadline = std::chrono::steady_clock::now() + kControlIdleLimit;
      }
      // Set after the lines have run, so a client may send commands and close its writing side at
      // once. A last line without a line feed is discarded.
      if (ended) peer.done = true;
      // Finished lines are removed in one go, which avoids shifting the buffer for every line. The
      // rest has been searched in full, so scanned moves to its end.
      peer.buffer.erase(0, start);
      peer.scanned = peer.buffer.size();
      // Measures only the unfinished line, since complete ones are gone by now. Cutting the peer
      // bounds the memory an endless line can take.
      if (!peer.done && peer.buffer.size() > kMaxControlLine) {
        (void)SendReply(peer.fd, Reply("command line too long") + "\n", wake_fd_,
                        std::chrono::steady_clock::now() + kControlIdleLimit);
        peer.done = true;
      }
    }
    // A connection that completed no line in time is cut, so it holds no place for ever.
    const auto now = std::chrono::steady_clock::now();
    // Closes a descriptor in the same step that removes its peer, so each is closed once; those
    // still listed when the loop ends are closed below.
    std::erase_if(peers, [now](ControlPeer& peer) {
      if (!peer.done && now < peer.deadline) return false;
      ::close(peer.fd);
      return true;
    });
  }
  for (ControlPeer& peer : peers) ::close(peer.fd);
}

// Returns copies in z-order, so the list stays usable after the lock is released but does not
// follow later changes.
std::vector<WindowRecord> FixtureDesktop::TopLevelWindows() const {
  std::lock_guard lock(mu_);
  std::vector<WindowRecord> out;
  for (WindowHandle h : state_->z_order) out.push_back(state_->windows.at(h).record);
  return out;
}

bool FixtureDesktop::IsWindow(WindowHandle window) const {
  std::lock_guard lock(mu_);
  return state_->windows.contains(window);
}

uint32_t FixtureDesktop::WindowProcessId(WindowHandle window) const {
  std::lock_guard lock(mu_);
  auto it = state_->windows.find(window);
  return it == state_->windows.end() ? 0 : it->second.record.process_id;
}

std::optional<Rect> FixtureDesktop::WindowRect(WindowHandle window) const {
  std::lock_guard lock(mu_);
  auto it = state_->windows.find(window);
  if (it == state_->windows.end()) return std::nullopt;
  return it->second.record.rect;
}

std::optional<std::string> FixtureDesktop::ProcessImagePath(uint32_t process_id) const {
  std::lock_guard lock(mu_);
  auto it = state_->process_paths.find(process_id);
  if (it == state_->process_paths.end()) return std::nullopt;
  return it->second;
}

bool FixtureDesktop::CaptureWindow(WindowHandle window, CaptureMethod method, int32_t width, int32_t height,
                                   std::vector<uint8_t>* pixels) const {
  std::lock_guard lock(mu_);
  auto it = state_->windows.find(window);
  if (it == state_->windows.end()) return false;
  const FixtureWindow& w = it->second;
  const bool ok = method == CaptureMethod::kRender ? w.render_ok : w.copy_ok;
  // Returns before pixels is touched, so a failed capture leaves the caller's buffer alone.
  // Visibility is not considered: a hidden window can be captured too.
  if (!ok) return false;
  const uint8_t* fill = method == CaptureMethod::kRender ? w.render_fill : w.copy_fill;
  // Widened before multiplying, because 40000 x 20000 x 4 is 3.2 billion and does not fit in 32
  // bits. Width and height must not be negative.
  pixels->resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < pixels->size(); i += 4) std::memcpy(pixels->data() + i, fill, 4);
  return true;
}

ElementRef FixtureDesktop::ElementFromWindow(WindowHandle window) const {
  std::lock_guard lock(mu_);
  auto it = state_->windows.find(window);
  return it == state_->windows.end() ? 0 : it->second.root;
}

std::vector<ElementRef> FixtureDesktop::Subtree(ElementRef root) const {
  std::lock_guard lock(mu_);
  std::vector<ElementRef> out;
  CollectSubtree(*state_, root, out);
  return out;
}

std::optional<ElementInfo> FixtureDesktop::Describe(ElementRef element) const {
  std::lock_guard lock(mu_);
  auto it = state_->elements.find(element);
  if (it == state_->elements.end()) return std::nullopt;
  return it->second.info;
}

// Uses the same search as the click command, so a hook that asks about the released point finds
// the clicked element, as long as the windows have not changed since.
ElementRef FixtureDesktop::ElementFromPoint(Point point) const {
  std::lock_guard lock(mu_);
  const WindowHandle w = TopWindowAt(*state_, point);
  return w == 0 ? 0 : DeepestAt(*state_, state_->windows.at(w).root, point);
}

WindowHandle FixtureDesktop::WindowFromPoint(Point point) const {
  std::lock_guard lock(mu_);
  return TopWindowAt(*state_, point);
}

ElementRef FixtureDesktop::FocusedElement() const {
  std::lock_guard lock(mu_);
  return state_->focus;
}

// The programmatic counterpart of a click on an invokable element: it sends the invoked event and
// runs the follow-ups, but moves neither cursor nor focus and calls no input hook.
bool FixtureDesktop::Invoke(ElementRef element) {
  std::vector<std::string> follow_ups;
  {
    std::lock_guard lock(mu_);
    auto it = state_->elements.find(element);
    if (it == state_->elements.end() || !(it->second.info.patterns & kInvokePattern) ||
        it->second.invoke_fails) {
      return false;
    }
    // Copied under the lock, as the element may be gone when the commands run.
    follow_ups = it->second.on_invoke;
  }
  {
    std::lock_guard sinks_lock(sinks_mu_);
    for (auto& [id, sub] : subscriptions_) {
      bool match;
      {
        std::lock_guard lock(mu_);
        match = InSubtree(*state_, element, sub.root);
      }
      if (match && sub.event_id == kInvokedEventId) sub.sink->OnAutomationEvent(element, kInvokedEventId);
    }
  }
  // Runs after sinks_mu_ is released, because RunCommand takes it again. Replies are ignored: the
  // invoke counts as done even if a follow-up fails.
  for (const std::string& next : follow_ups) (void)RunCommand(next);
  return true;
}

std::optional<std::string> FixtureDesktop::Value(ElementRef element) const {
  std::lock_guard lock(mu_);
  auto it = state_->elements.find(element);
  // The pattern decides, not the stored text: an element given a value in the fixture but no value
  // pattern reports nothing.
  if (it == state_->elements.end() || !(it->second.info.patterns & kValuePattern)) return std::nullopt;
  return it->second.value;
}

uint64_t FixtureDesktop::SubscribeAutomationEvent(ElementRef root, int event_id, DesktopEventSink* sink) {
  // Subtree() locks mu_ and releases it before sinks_mu_ is taken below, which keeps to the lock
  // order used during delivery.
  if (!sink || Subtree(root).empty()) return 0;
  std::lock_guard lock(sinks_mu_);
  subscriptions_[next_subscription_] = Subscription{root, event_id, {}, sink};
  return next_subscription_++;
}

uint64_t FixtureDesktop::SubscribePropertyChanged(ElementRef root, const std::vector<int>& property_ids,
                                                  DesktopEventSink* sink) {
  if (!sink || Subtree(root).empty()) return 0;
  std::lock_guard lock(sinks_mu_);
  // The 0 in place of an event id is what RunCommand recognises a property subscription by.
  subscriptions_[next_subscription_] = Subscription{root, 0, property_ids, sink};
  return next_subscription_++;
}

void FixtureDesktop::Unsubscribe(uint64_t subscription) {
  // Waits for a delivery in progress to finish, so the sink may be destroyed once this returns. An
  // unknown id is ignored.
  std::lock_guard lock(sinks_mu_);
  subscriptions_.erase(subscription);
}

uint64_t FixtureDesktop::InstallInputHooks(InputHookSink* sink) {
  if (!sink) return 0;
  std::lock_guard lock(sinks_mu_);
  // Hooks take their ids from the same counter as subscriptions, so one number never stands for
  // both.
  hooks_[next_subscription_] = sink;
  return next_subscription_++;
}

void FixtureDesktop::RemoveInputHooks(uint64_t hooks) {
  std::lock_guard lock(sinks_mu_);
  hooks_.erase(hooks);
}

bool FixtureDesktop::ConsumeLeftButtonPressed() {
  std::lock_guard lock(mu_);
  // Read and cleared under one lock, so a press is reported once. Several clicks between two calls
  // count as a single press.
  const bool pressed = state_->left_pressed;
  state_->left_pressed = false;
  return pressed;
}

std::optional<Point> FixtureDesktop::CursorPosition() const {
  std::lock_guard lock(mu_);
  return state_->cursor;
}

}  // namespace tessicore::desktop
