// The automation engine: its rule file, dispatch, mapping conditions and "publish_event".
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "legacy/devices/data_file.h"
#include "legacy/manager/automation_engine.h"
#include "legacy/manager/manager_client.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::manager {
namespace {
using devices::AutomationRule;
using devices::QMD17InfoNode;
using devices::SmartHostData;
using RuleList = std::vector<AutomationRule>;

// Both kinds of message built here, scene runs and widget triggers, go to this station with sender
// 0.
constexpr uint32_t kManagerStation = 362;
constexpr uint32_t kMsgGotoScene = 0x402D002A;
constexpr uint32_t kMsgWidgetTrigger = 0x402D00BC;
constexpr uint32_t kKeyDev = 0x5A0016;
constexpr uint32_t kKeyWidgetType = 0x5A003E;
constexpr uint32_t kKeySe = 0x5A0020;
constexpr uint32_t kKeyEventName = 0x5A007B;
constexpr uint32_t kKeyIndexNo = 0x5A0044;
constexpr uint32_t kKeyValueText = 0x5A0054;
constexpr uint32_t kKeyScene = 0x5A0035;
constexpr uint32_t kKeyReverse = 0x5A0077;

// Held as a raw pointer and not owned, so a manager has to stay alive while code that loaded it
// may still post. Null means no manager is set, and the dispatch code then logs instead of
// posting.
std::atomic<ManagerClient*> g_engine_manager{nullptr};

// A decimal text as a clamped 32-bit number; no digits read as 0.
int32_t Decimal(const std::string& text) {
  // Reading stops at the first character that is not part of the number, so "12ab" gives 12. The
  // value is read as 64 bits and then clamped, so "5000000000" gives 2147483647 rather than a
  // wrapped number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// strtol with automatic base, clamped to 32 bits.
int32_t AutoBase(const std::string& text) {
  // Base 0 lets the prefix choose the base: "0x1F" gives 31, "010" gives 8 and "10" gives 10.
  // Conditions use this for both sides, so a hex field can equal a decimal operand.
  const long long v = std::strtoll(text.c_str(), nullptr, 0);
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// The value must be a JSON string. A number counts as missing and gives the default, so
// "device_id": 12 reads as "0" in StageRule and the rule is skipped, while "12" is accepted.
// RapidJSON's FindMember needs an object, which callers check beforehand.
std::string StrMember(const rapidjson::Value& obj, const char* key, const char* def = "") {
  auto m = obj.FindMember(key);
  if (m == obj.MemberEnd() || !m->value.IsString()) return def;
  return std::string(m->value.GetString(), m->value.GetStringLength());
}

// A rule is enabled unless the file says otherwise: a missing member, null, a fraction, an array
// or an object gives true. Strings go through Decimal, so "0" disables and "1" enables.
bool EnabledMember(const rapidjson::Value& obj) {
  auto m = obj.FindMember("enabled");
  if (m == obj.MemberEnd()) return true;
  const rapidjson::Value& v = m->value;
  if (v.IsBool()) return v.GetBool();
  if (v.IsInt64()) return v.GetInt64() != 0;
  if (v.IsUint64()) return v.GetUint64() != 0;
  if (v.IsString()) return Decimal(v.GetString()) != 0;
  return true;
}

// An integer "ID" wins; otherwise the string member "id" is read as decimal, and with neither the
// id is 0. Nothing here checks that ids are unique.
int32_t RuleId(const rapidjson::Value& obj) {
  auto m = obj.FindMember("ID");
  if (m != obj.MemberEnd() && m->value.IsInt()) return m->value.GetInt();
  return Decimal(StrMember(obj, "id", "0"));
}

// Publishes every device's new list (empty when the load gave it none), each swapped whole.
void Publish(SmartHostData& host, std::unordered_map<uint32_t, RuleList>& staged) {
  // The walk covers the device table and not the staged map, so a device whose rules vanished from
  // the file gets an empty list instead of keeping its old one.
  devices::ForEachEntry(host.device_table, [&](uint32_t id, void* node) {
    auto* dev = static_cast<QMD17InfoNode*>(node);
    RuleList rules;
    if (auto it = staged.find(id); it != staged.end()) rules = std::move(it->second);
    std::vector<std::string> watched;
    // This must run before the rules are moved into the shared list below. Disabled rules
    // contribute their state names too.
    for (const AutomationRule& r : rules)
      for (const auto& t : r.triggers) watched.push_back(t.se);
    // std::unique drops only neighbouring duplicates, so the names have to be sorted first: k2,
    // k1, k2 becomes k1, k2.
    std::sort(watched.begin(), watched.end());
    watched.erase(std::unique(watched.begin(), watched.end()), watched.end());
    auto next = std::make_shared<const RuleList>(std::move(rules));
    std::shared_ptr<const RuleList> old;
    {
      // Rules and watched names change under one lock, so a reader holding it sees both from the
      // same load. A dispatch that already took the old shared pointer goes on with the old list
      // until it finishes.
      std::lock_guard lock(dev->config_lock);
      old = std::exchange(dev->automation_rules, std::move(next));
      dev->watched_states = std::move(watched);
    }
    return true;  // the old list is released outside the lock
  });
}

// One rule object of the file into the staged lists; false when it was skipped.
void StageRule(SmartHostData& host, const rapidjson::Value& r,
               std::unordered_map<uint32_t, RuleList>& staged) {
  // The checks run from the outside in, and each failure logs and returns before anything is
  // staged. A bad rule therefore costs only itself, and the load goes on with the next.
  const std::string trigger_type = StrMember(r, "trigger_type");
  if (trigger_type != "device_event") {
    xmbs::TraceLine(host.log, 4, "[AutoRule] skip unsupported trigger_type=%s\n", trigger_type.c_str());
    return;
  }
  auto t = r.FindMember("trigger");
  if (t == r.MemberEnd() || !t->value.IsObject()) {
    xmbs::TraceLine(host.log, 1, "[AutoRule] skip missing trigger object\n");
    return;
  }
  // Text without digits and numbers below 1 are all caught by the one test on dev_id below,
  // because Decimal turns unreadable text into 0.
  const int32_t dev_id = Decimal(StrMember(t->value, "device_id", "0"));
  const std::string se = StrMember(t->value, "se"), event = StrMember(t->value, "event");
  if (dev_id <= 0 || se.empty() || event.empty()) {
    xmbs::TraceLine(host.log, 1, "[AutoRule] skip invalid trigger device_id=%d se=%s event=%s\n",
                    static_cast<int>(dev_id), se.c_str(), event.c_str());
    return;
  }
  // The device has to be in the host already when the file is loaded. Rules for a device added
  // later are picked up only by another load.
  if (host.FindDevice(static_cast<uint32_t>(dev_id)) == nullptr) {
    xmbs::TraceLine(host.log, 1, "[AutoRule] skip missing device=%d\n", static_cast<int>(dev_id));
    return;
  }
  auto a = r.FindMember("actions");
  if (a == r.MemberEnd() || !a->value.IsArray() || a->value.Empty()) {
    xmbs::TraceLine(host.log, 1, "[AutoRule] skip empty actions device=%d event=%s\n",
                    static_cast<int>(dev_id), event.c_str());
    return;
  }
  AutomationRule rule;
  rule.id = RuleId(r);
  rule.name = StrMember(r, "name");
  rule.enabled = EnabledMember(r);
  rule.prevent_upstream = false;
  // A loaded rule gets exactly one trigger, though the list type and the matching in
  // EngineDispatch allow several.
  rule.triggers.push_back({dev_id, se, event});
  // Unusable actions are dropped one by one. With a scene "5", an action of another type and a
  // scene "0", the rule is kept with scene 5 alone.
  for (const auto& e : a->value.GetArray()) {
    if (!e.IsObject()) continue;
    const std::string type = StrMember(e, "type");
    if (type != "scene") {
      xmbs::TraceLine(host.log, 4, "[AutoRule] skip unsupported action.type=%s rule=%s\n", type.c_str(),
                      rule.name.c_str());
      continue;
    }
    const int32_t scene = Decimal(StrMember(e, "scene_id", "0"));
    if (scene <= 0) {
      xmbs::TraceLine(host.log, 1, "[AutoRule] skip invalid scene_id rule=%s\n", rule.name.c_str());
      continue;
    }
    devices::AutomationAction action;
    action.type = "scene";
    action.scene_id = scene;
    rule.actions.push_back(std::move(action));
  }
  // A non-empty array may still have yielded nothing usable, and such a rule would match events
  // without doing anything, so it is dropped.
  if (rule.actions.empty()) {
    xmbs::TraceLine(host.log, 1, "[AutoRule] skip no supported actions rule=%s\n", rule.name.c_str());
    return;
  }
  xmbs::TraceLine(host.log, 4, "[AutoRule] loaded dev=%d se=%s event=%s scene_actions=%d\n",
                  static_cast<int>(dev_id), se.c_str(), event.c_str(), static_cast<int>(rule.actions.size()));
  // Rules of one device keep their file order, which is also the order in which EngineDispatch
  // runs them. The rule is moved from here, so the log line above has to come first.
  staged[static_cast<uint32_t>(dev_id)].push_back(std::move(rule));
}

// The index key of a state entry: "k12" and "12" give 12.
bool SeIndex(const std::string& se, uint32_t* index) {
  int n = 0;
  // The "k" form is tried first, then the bare number. Text after the digits is ignored, so "k12x"
  // also gives 12; a name such as "power" gives false and leaves *index untouched.
  if (std::sscanf(se.c_str(), "k%d", &n) == 1 || std::sscanf(se.c_str(), "%d", &n) == 1) {
    *index = static_cast<uint32_t>(n);
    return true;
  }
  return false;
}

// Builds the message for both widget hits and ingress mappings. A null event leaves the event name
// out altogether, while an empty one is sent as an empty string. The index is added only if
// SeIndex finds a number in se.
xmbs::XMBS_CTpdu WidgetTrigger(int32_t dev_id, const std::string& type, const std::string& se,
                               const std::string* event, const std::string& value) {
  xmbs::XMBS_CTpdu m;
  m.msgId = kMsgWidgetTrigger;
  m.sender = 0;
  m.receiver = kManagerStation;
  m.SetUInt(kKeyDev, static_cast<uint32_t>(dev_id));
  m.SetString(kKeyWidgetType, type.c_str());
  m.SetString(kKeySe, se.c_str());
  if (event != nullptr) m.SetString(kKeyEventName, event->c_str());
  if (uint32_t index = 0; SeIndex(se, &index)) m.SetUInt(kKeyIndexNo, index);
  m.SetString(kKeyValueText, value.c_str());
  return m;
}

// An operator outside these six makes the comparison false, so a misspelt one such as "=" keeps
// its condition from being met.
bool Compare(const std::string& op, long left, long right) {
  if (op == "==") return left == right;
  if (op == "!=") return left != right;
  if (op == ">") return left > right;
  if (op == "<") return left < right;
  if (op == ">=") return left >= right;
  if (op == "<=") return left <= right;
  return false;
}

// Null means the key is absent, which differs from a pointer to an empty value. The pointer refers
// into the map, so it must not outlive the entry.
const std::string* Field(const FieldMap& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}
}  // namespace

void SetEngineManager(ManagerClient* manager) { g_engine_manager.store(manager); }

// Clears the slot only if it still holds this manager. If A was set and then replaced by B, a late
// clear for A leaves B in place. The copy is needed because a failed exchange writes the current
// pointer into its first argument.
void ClearEngineManager(ManagerClient* manager) {
  ManagerClient* expected = manager;
  (void)g_engine_manager.compare_exchange_strong(expected, nullptr);
}

// Returns 0 on success, -1 if the file can't be read and 99 if its JSON is unusable or a list
// entry is not an object. Rules skipped by StageRule are only logged and do not change the result.
int32_t LoadLocalData_AutomationRuleInfo(SmartHostData& host) {
  xmbs::TraceLine(host.log, 4, "LoadLocalData_AutomationRuleInfo Begin!\n");
  // Every device ends with the lists this load staged: a failing load leaves the rules
  // read before its failure, a missing file none.
  std::unordered_map<uint32_t, RuleList> staged;
  std::string text;
  if (const int32_t read = devices::ReadDataFile(kAutomationRulesPath, &text); read != 0) {
    if (read == 1) {
      xmbs::TraceLine(host.log, 1, "LoadLocalData_AutomationRuleInfo stat failed file=%s\n",
                      kAutomationRulesPath);
    } else {
      xmbs::TraceLine(host.log, 1, "LoadLocalData_AutomationRuleInfo fopen failed\n");
    }
    // Nothing is staged yet, so this empties the rules of every device. A failed read thus
    // switches automation rules off rather than keeping the previous set.
    Publish(host, staged);
    return -1;
  }
  rapidjson::Document doc;
  // The iterative flag makes RapidJSON keep its parse state on the heap instead of recursing, so
  // deeply nested input does not use up the call stack.
  const bool parsed =
      !devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, text.c_str(), text.size()).IsError();
  // Points into doc, so doc has to live until the loop below is done. It stays null for a parse
  // error, a root that is not an object, and a "data" member that is absent or not an array; all
  // of these end the same way.
  const rapidjson::Value* data = nullptr;
  if (parsed && doc.IsObject())
    if (auto m = doc.FindMember("data"); m != doc.MemberEnd() && m->value.IsArray()) data = &m->value;
  if (data == nullptr) {
    xmbs::TraceLine(host.log, 1, "LoadLocalData_AutomationRuleInfo JSON Parse Error\n");
    Publish(host, staged);
    return 99;
  }
  bool aborted = text.size() < 4;
  if (!aborted) {
    for (const auto& r : data->GetArray()) {
      // An entry that is not an object ends the load, unlike a faulty rule object, which is merely
      // skipped. For rule A, the number 7 and rule B, A is published, B is not read and the result
      // is 99.
      if (!r.IsObject()) {
        aborted = true;
        break;
      }
      StageRule(host, r, staged);
    }
  }
  Publish(host, staged);
  if (aborted) {
    xmbs::TraceLine(host.log, 1, "LoadLocalData_AutomationRuleInfo exception\n");
    return 99;
  }
  xmbs::TraceLine(host.log, 4, "LoadLocalData_AutomationRuleInfo OK\n");
  return 0;
}

// Runs the matching automation rules first, then, if widgets is true, posts a trigger for each
// matching panel widget. The value plays no part in rule matching; it serves the widgets' ignore
// test and their messages.
void EngineDispatch(SmartHostData& host, ManagerClient* manager, int32_t dev_id, const char* se_text,
                    const char* event_text, const std::string& value, bool widgets) {
  // This has to precede the string below, which can't be built from a null pointer. A null event
  // is accepted and treated as empty for the rules, but stays distinct for the widget message.
  if (se_text == nullptr) return;
  const std::string se = se_text, event = event_text != nullptr ? event_text : "";
  QMD17InfoNode* dev = host.FindDevice(static_cast<uint32_t>(dev_id));
  if (dev == nullptr) {
    xmbs::TraceLine(host.log, 0, "[Engine] Dispatch Error: Device[%d] not found.\n",
                    static_cast<int>(dev_id));
    return;
  }
  // Without an event no rule is consulted, and dispatch goes straight to the widgets.
  if (!event.empty()) {
    std::shared_ptr<const RuleList> rules;
    {
      // The lock covers just the copy of the shared pointer. That copy keeps the list alive
      // through the loop, so a reload can swap in a new one meanwhile and scenes are posted
      // without holding the lock.
      std::lock_guard lock(dev->config_lock);
      rules = dev->automation_rules;
    }
    // Stands in when the device's rule pointer is null. It is static so that the reference taken
    // below stays valid.
    static const RuleList kNone;
    const RuleList& list = rules != nullptr ? *rules : kNone;  // a reference: no copy of the list
    for (const AutomationRule& rule : list) {
      if (!rule.enabled) continue;
      // One trigger is enough, and device, state and event must all match exactly, including
      // letter case. Since any_of stops at the first match, a rule runs once per dispatch even if
      // several of its triggers fit.
      const bool hit = std::any_of(rule.triggers.begin(), rule.triggers.end(), [&](const auto& t) {
        return t.dev_id == dev_id && t.se == se && t.event == event;
      });
      if (!hit) continue;
      xmbs::TraceLine(host.log, 4, "[AutoRule] matched dev=%d se=%s event=%s rule=%s\n",
                      static_cast<int>(dev_id), se.c_str(), event.c_str(), rule.name.c_str());
      // Type, scene number and manager are tested for each action separately, so one that can't
      // run does not stop those after it.
      for (const devices::AutomationAction& a : rule.actions) {
        if (a.type != "scene") {
          xmbs::TraceLine(host.log, 1, "[AutoRule] unsupported action.type=%s rule=%s\n", a.type.c_str(),
                          rule.name.c_str());
        } else if (a.scene_id <= 0) {
          xmbs::TraceLine(host.log, 1, "[AutoRule] invalid scene_id rule=%s\n", rule.name.c_str());
        } else if (manager == nullptr) {
          xmbs::TraceLine(host.log, 1, "[AutoRule] manager_transmit null rule=%s\n", rule.name.c_str());
        } else {
          xmbs::XMBS_CTpdu run;
          run.msgId = kMsgGotoScene;
          run.sender = 0;
          run.receiver = kManagerStation;
          run.SetUInt(kKeyScene, static_cast<uint32_t>(a.scene_id));
          run.SetUInt(kKeyReverse, 9);
          (void)manager->PostMessage(run);
          xmbs::TraceLine(host.log, 4, "[AutoRule] execute scene=%d rule=%s\n", static_cast<int>(a.scene_id),
                          rule.name.c_str());
        }
      }
    }
  }
  if (!widgets) return;
  bool hit = false;
  std::lock_guard lock(dev->config_lock);  // the widget and capability lists are replaced under it
  for (const devices::PanelActionEvent& w : dev->panel_action_events) {
    // A widget is hit through its own se or through any name in its ae list. The loop does not
    // stop at the first hit, so several widgets sharing a state each get their own message.
    const bool match = w.se == se || std::find(w.ae.begin(), w.ae.end(), se) != w.ae.end();
    if (!match) continue;
    if (!w.ae.empty()) {
      // Only the first ae name is used to find the capability, even when the match came from a
      // later one. Ignoring is an exact text comparison: with ignore "0" the value "0" is dropped
      // but "00" is posted. An empty ignore suppresses nothing.
      auto g = dev->capability_index.find(w.ae.front());
      if (g != dev->capability_index.end() && g->second != nullptr && !g->second->ignore.empty() &&
          g->second->ignore == value) {
        xmbs::TraceLine(host.log, 0, "[Engine] Ignored: Widget=[%s] Val=[%s] matches Ignore=[%s]\n",
                        w.name.c_str(), value.c_str(), g->second->ignore.c_str());
        continue;
      }
    }
    xmbs::TraceLine(host.log, 0, "[Engine] HIT Widget: Type=[%s], Name=[%s], SE=[%s] -> Post\n",
                    w.type.c_str(), w.name.c_str(), se.c_str());
    // The remaining widgets are still visited for their log lines, but hit is set only after a
    // post.
    if (manager == nullptr) continue;
    (void)manager->PostMessage(
        WidgetTrigger(dev_id, w.type, se, event_text != nullptr ? &event : nullptr, value));
    hit = true;
  }
  if (!hit)
    xmbs::TraceLine(host.log, 0, "[Engine] Warning: SE=[%s] received but no widget matched for Dev[%d].\n",
                    se.c_str(), static_cast<int>(dev_id));
}

// Evaluates the items mapped to one kind of incoming packet and posts a trigger for each whose
// condition holds. The result tells whether a condition held, not whether a message went out: it
// is true even when manager is null.
bool IngressMap(SmartHostData& host, ManagerClient* manager, const QMD17InfoNode* device,
                const std::string& ingress, const FieldMap& fields) {
  if (device == nullptr || ingress.empty()) return false;
  // The items are copied under the lock so that Eval and the posts below run without it. Several
  // mappings may share a packet id; their items are joined in list order.
  std::vector<devices::EventMapItem> items;
  {
    // The const is cast away to take the lock; the mappings themselves are only read.
    auto* dev = const_cast<QMD17InfoNode*>(device);
    std::lock_guard lock(dev->config_lock);
    for (const devices::EventMapping& m : device->event_mappings)
      if (m.packet_id == ingress) items.insert(items.end(), m.items.begin(), m.items.end());
  }
  bool fired = false;
  const auto dev_id = static_cast<int32_t>(device->dev_id);
  for (const devices::EventMapItem& item : items) {
    // A failed condition skips just this item, so one packet can fire none, one or several.
    if (!Eval(host, item.condition, fields)) continue;
    std::string value = item.val;
    // A value starting with '$' names a field: with temp = "21", "$temp" becomes "21". If there is
    // no such field the text is sent as it stands, "$temp".
    if (!value.empty() && value[0] == '$')
      if (const std::string* f = Field(fields, value.substr(1))) value = *f;
    if (manager != nullptr) {
      (void)manager->PostMessage(WidgetTrigger(dev_id, "mapping", item.se, &item.event, value));
    } else {
      xmbs::TraceLine(host.log, 1, "[IngressMap] manager_transmit null dev=%d se=%s event=%s\n",
                      static_cast<int>(dev_id), item.se.c_str(), item.event.c_str());
    }
    xmbs::TraceLine(host.log, 4, "[IngressMap] dev=%d packet=%s se=%s event=%s val=%s\n",
                    static_cast<int>(dev_id), ingress.c_str(), item.se.c_str(), item.event.c_str(),
                    value.c_str());
    fired = true;
  }
  return fired;
}

namespace {

// One comparison of a condition (no "&&" in it).
bool EvalOneComparison(SmartHostData& host, const std::string& condition, const FieldMap& fields) {
  // An empty part counts as met, so an item without a condition fires for every packet of its
  // kind, and a trailing "&&" adds no demand.
  if (condition.empty() || condition == "true") return true;
  char key[128] = {}, op[16] = {}, rhs[128] = {};
  long mask = 0;
  // The masked form is tried first, for example "( $st & 4 ) == 4": a field st of "6" gives 6 & 4
  // = 4, which is true. The mask is read as decimal only. The widths 127 and 15 leave room for the
  // terminating zero in each buffer.
  bool masked = std::sscanf(condition.c_str(), " ( %127s & %ld ) %15s %127s ", key, &mask, op, rhs) == 4;
  // The tokens are split at white space, so "a == 1" parses but "a==1" is a single token and gives
  // false.
  if (!masked && std::sscanf(condition.c_str(), " %127s %15s %127s ", key, op, rhs) != 3) {
    xmbs::TraceLine(host.log, 0, "[Eval-Error] Parse failed: [%s]\n", condition.c_str());
    return false;
  }
  const std::string k = key;
  // The key is looked up as written and then without its '$', so fields may be stored under either
  // spelling.
  const std::string* lhs = Field(fields, k);
  if (lhs == nullptr && !k.empty() && k[0] == '$') lhs = Field(fields, k.substr(1));
  // A missing field makes any comparison false, "!=" included.
  if (lhs == nullptr) {
    xmbs::TraceLine(host.log, 0, "[Eval-Debug] LHS Key [%s] not found.\n", key);
    return false;
  }
  // Both sides are compared as numbers, so "0x10" equals "16", and text that does not begin with a
  // number counts as 0. The mask applies to the left side only.
  long left = AutoBase(*lhs);
  if (masked) left &= mask;
  const std::string operand = rhs;
  std::string right_text = operand;
  // An operand such as "$max" is replaced by that field's value, with the same two spellings as on
  // the left. A lone "$" is not a reference and is taken literally.
  if (operand.size() > 1 && operand[0] == '$') {
    const std::string* f = Field(fields, operand);
    if (f == nullptr) f = Field(fields, operand.substr(1));
    if (f == nullptr) return false;
    right_text = *f;
  }
  const long right = AutoBase(right_text);
  const bool result = Compare(op, left, right);
  xmbs::TraceLine(host.log, 0, "[Eval] '%s' (Val:%ld) %s '%s' (Val:%ld) => %s\n", key, left, op, rhs, right,
                  result ? "TRUE" : "FALSE");
  return result;
}

}  // namespace

bool Eval(SmartHostData& host, const std::string& condition, const FieldMap& fields) {
  // Comparisons joined by "&&" are taken from the left, in a loop over the text: a chain
  // as long as a cloud file holds needs neither stack nor a copy of its rest per step.
  size_t from = 0;
  // For "a == 1 && b == 2" the first "&&" is at 7, so "a == 1" is tested and from moves to 9. The
  // rest, "b == 2", is left for the final return. The first false part ends the evaluation, and
  // later parts are not looked at.
  for (size_t at = condition.find("&&"); at != std::string::npos; at = condition.find("&&", from)) {
    if (!EvalOneComparison(host, xmbs::TrimWhitespace(condition.substr(from, at - from)), fields))
      return false;
    from = at + 2;
  }
  return EvalOneComparison(host, from == 0 ? condition : xmbs::TrimWhitespace(condition.substr(from)),
                           fields);
}

// The first parameter of that name wins. A null array or a count of zero or less gives null, just
// like a name that isn't there.
const char* FindActionParam(const devices::DecodedField* params, int32_t count, const char* name) {
  if (params == nullptr || name == nullptr) return nullptr;
  for (int32_t i = 0; i < count; ++i)
    if (std::strcmp(params[i].name, name) == 0) return params[i].value;
  return nullptr;
}

// Returns -1 for a null host or a missing or empty "se". A 0 means the event was handed to
// EngineDispatch, not that a device, rule or widget was found for it.
int32_t ActionPublishEvent(SmartHostData* host, ManagerClient* manager, const devices::DecodedField* params,
                           int32_t count, int32_t dev_id, xmbs::XMBS_TraceLog* log) {
  if (host == nullptr) return -1;
  const char* se = FindActionParam(params, count, "se");
  if (se == nullptr || se[0] == '\0') {
    if (log != nullptr)
      log->Print(0, "[Action] Error: publish_event missing 'se' param (DevID=%d)\n", dev_id);
    return -1;
  }
  const char* val = FindActionParam(params, count, "val");
  // "state" is consulted only when there is no "val"; an empty "val" is kept and sent as an empty
  // value.
  if (val == nullptr) val = FindActionParam(params, count, "state");
  const char* event = FindActionParam(params, count, "event");
  // The default also replaces an empty event, so rules are consulted on this path, which an empty
  // event would prevent in EngineDispatch.
  if (event == nullptr || event[0] == '\0') event = "_click";
  const std::string value = val != nullptr ? val : "";
  if (log != nullptr)
    log->Print(0,
               "[Action] publish_event Triggered:\n    DeviceID : %d\n    SE       : %s\n    Event    : %s\n"
               "    Value    : %s\n",
               dev_id, se, event, value.c_str());
  EngineDispatch(*host, manager, dev_id, se, event, value);
  return 0;
}

// The pointer can be null, and it may be replaced right after the load, so callers fetch it anew
// for each use instead of keeping it.
ManagerClient* EngineManager() { return g_engine_manager.load(); }

void RegisterPublishEvent(SmartHostData& host) {
  static std::once_flag once;
  // The flag is shared by the whole process, so the handler goes into the first host passed in,
  // and later calls change nothing.
  std::call_once(once, [&host] {
    host.receive_action_handlers["publish_event"] =
        [](SmartHostData& h, const std::string&, const devices::DecodedField* params, int32_t count,
           const devices::PacketDef*, const devices::DecodedField*, int32_t, int32_t pid, const uint8_t*,
           int32_t, xmbs::XMBS_TraceLog* log) {
          // The manager is looked up when the action runs, not at registration, so registering may
          // come before SetEngineManager. The handler's pid argument is used as the device id.
          return ActionPublishEvent(&h, EngineManager(), params, count, pid, log);
        };
  });
}

}  // namespace legacy::manager
