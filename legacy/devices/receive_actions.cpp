#include "legacy/devices/receive_actions.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "legacy/devices/host_data.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::devices {
namespace {

using rapidjson::Value;
using xmbs::TrimCopy;

std::string Str(const Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString()) : std::string();
}

void MapOf(const Value& obj, std::map<std::string, std::string>* out) {
  for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m)
    (*out)[m->name.GetString()] = JsonValueToText(m->value);
}

// Replaces every occurrence of pattern, scanning on after each inserted text.
void ReplaceAll(std::string& s, const std::string& pattern, const std::string& with) {
  if (pattern.empty()) return;
  for (size_t pos = s.find(pattern); pos != std::string::npos; pos = s.find(pattern, pos + with.size()))
    s.replace(pos, pattern.size(), with);
}

// Quotes and white space dropped, an optional 0x, then hex digits only.
bool ReadNumber(const std::string& text, uint64_t* out) {
  std::string t;
  for (char c : text)
    if (c != '"' && c != '\'' && std::isspace(static_cast<unsigned char>(c)) == 0) t.push_back(c);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.erase(0, 2);
  if (t.empty()) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    v = v * 16 + static_cast<uint64_t>(
                     std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  *out = v;
  return true;
}

struct Operand {
  std::string text;
  bool numeric = false;
  uint64_t number = 0;
};

bool Resolve(const ActionContext& ctx, const std::string& token, Operand* o) {
  return ResolveOperand(ctx, token, &o->text, &o->numeric, &o->number);
}

bool Equal(const Operand& a, const Operand& b) {
  return a.numeric && b.numeric ? a.number == b.number : a.text == b.text;
}

}  // namespace

std::string BytesToHex(const uint8_t* bytes, int32_t count) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int32_t i = 0; bytes != nullptr && i < count; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

std::string JsonValueToText(const Value& v) {
  if (v.IsString()) return v.GetString();
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  char buf[64];
  if (v.IsInt64()) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.GetInt64()));
    return buf;
  }
  if (v.IsUint64()) {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.GetUint64()));
    return buf;
  }
  if (v.IsNumber()) {
    std::snprintf(buf, sizeof buf, "%.15g", v.GetDouble());
    return buf;
  }
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return sb.GetString();
}

bool ParseOnReceiveActions(PacketDef* def, const Value* list, char* err, uint32_t err_size) {
  auto fail = [&](const char* message) {
    if (err != nullptr && err_size > 0) std::snprintf(err, err_size, "%s", message);
    return false;
  };
  if (def == nullptr || list == nullptr) return fail("invalid args");
  if (!list->IsArray()) return fail("on_receive not array");
  std::vector<ReceiveAction> actions;
  for (const Value& e : list->GetArray()) {
    if (!e.IsObject()) continue;
    const std::string what = Str(e, "do");
    ReceiveAction a;
    a.when = Str(e, "when");
    auto member = [&](const char* key) -> const Value* {
      auto it = e.FindMember(key);
      return it != e.MemberEnd() ? &it->value : nullptr;
    };
    if (what == "set_state") {
      a.kind = kActSetState;
      a.key = Str(e, "key");
      if (const Value* v = member("value")) a.value = JsonValueToText(*v);
    } else if (what == "publish_mqtt") {
      a.kind = kActPublishMqtt;
      a.topic = Str(e, "topic");
      if (const Value* v = member("payload")) a.payload = JsonValueToText(*v);
      if (const Value* v = member("retain"); v != nullptr && v->IsBool()) a.retain = v->GetBool();
      if (const Value* v = member("qos"); v != nullptr && v->IsInt()) a.qos = v->GetInt();
    } else if (what == "respond_down") {
      a.kind = kActRespondDown;
      if (const Value* c = member("choose"); c != nullptr && c->IsObject()) {
        a.by_id = Str(*c, "by_id");
        a.by_action = Str(*c, "by_action");
      }
      if (const Value* kv = member("kv"); kv != nullptr && kv->IsObject()) MapOf(*kv, &a.kv);
      if (const Value* p = member("prefer_pid")) {
        if (p->IsString())
          a.prefer_pid = p->GetString();
        else if (p->IsInt64())
          a.prefer_pid = std::to_string(p->GetInt64());
      }
      if (const Value* v = member("mute_feedback"); v != nullptr && v->IsBool())
        a.mute_feedback = v->GetBool();
    } else if (what == "log") {
      a.kind = kActLog;
      a.level = Str(e, "level");
      a.message = Str(e, "message");
    } else if (what == "call") {
      a.kind = kActCall;
      a.name = Str(e, "fn");
      if (const Value* p = member("params"); p != nullptr && p->IsObject()) MapOf(*p, &a.params);
    } else if (what == "publish_event") {
      a.kind = kActCall;
      a.name = "publish_event";
      const Value* p = member("args");
      if (p == nullptr) p = member("params");
      if (p != nullptr && p->IsObject()) MapOf(*p, &a.params);
    } else {
      continue;
    }
    actions.push_back(std::move(a));
  }
  def->on_receive = std::move(actions);
  return true;
}

std::string ExpandTemplate(const std::string& tmpl, const ActionContext& ctx) {
  std::string s = tmpl;
  for (int32_t i = 0; ctx.fields != nullptr && i < ctx.count; ++i) {
    const std::string name = ctx.fields[i].name;
    const std::string value = ctx.fields[i].value;
    if (name.empty()) continue;
    ReplaceAll(s, "${" + name + "}", value);
    ReplaceAll(s, "$" + name, value);
  }
  const std::string pid = std::to_string(ctx.pid);
  ReplaceAll(s, "${pid}", pid);
  ReplaceAll(s, "$pid", pid);
  if (s.find("$raw_hex") != std::string::npos || s.find("${raw_hex}") != std::string::npos) {
    const std::string hex = BytesToHex(ctx.frame, ctx.len);
    ReplaceAll(s, "${raw_hex}", hex);
    ReplaceAll(s, "$raw_hex", hex);
  }
  return s;
}

bool ResolveOperand(const ActionContext& ctx, const std::string& token_in, std::string* text, bool* is_number,
                    uint64_t* number) {
  const std::string token = TrimCopy(token_in);
  *is_number = false;
  *number = 0;
  if (!token.empty() && token[0] == '$') {
    std::string rest = token.substr(1), lower = rest;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "pid") {
      *text = std::to_string(ctx.pid);
    } else if (lower == "len") {
      *text = std::to_string(ctx.len);
    } else if (lower == "raw_hex") {
      *text = BytesToHex(ctx.frame, ctx.len);
      return true;
    } else {
      const DecodedField* found = nullptr;
      for (int32_t i = 0; ctx.fields != nullptr && i < ctx.count && found == nullptr; ++i)
        if (rest == ctx.fields[i].name) found = &ctx.fields[i];
      if (found == nullptr) return false;
      *text = found->value;
    }
    *is_number = ReadNumber(*text, number);
    return true;
  }
  if (ReadNumber(token, number)) {
    *is_number = true;
    *text = token;
  } else if (token.size() > 1 && (token[0] == '"' || token[0] == '\'') && token.back() == token[0]) {
    *text = token.substr(1, token.size() - 2);
  } else {
    *text = token;
  }
  return true;
}

bool EvalComparison(const ActionContext& ctx, const std::string& condition, const char* op) {
  const size_t pos = condition.find(op);
  if (pos == std::string::npos) return false;
  Operand a, b;
  if (!Resolve(ctx, condition.substr(0, pos), &a) ||
      !Resolve(ctx, condition.substr(pos + std::strlen(op)), &b))
    return false;
  const std::string o = op;
  if (o == "==") return Equal(a, b);
  if (o == "!=") return a.numeric && b.numeric ? a.number != b.number : a.text != b.text;
  if (!a.numeric || !b.numeric) return false;
  if (o == ">=") return a.number >= b.number;
  if (o == "<=") return a.number <= b.number;
  if (o == ">") return a.number > b.number;
  if (o == "<") return a.number < b.number;
  return false;
}

bool EvalCondition(const std::string& condition_in, const ActionContext& ctx) {
  const std::string c = TrimCopy(condition_in);
  const size_t in = c.find(" in ");
  if (c.size() >= 4 && in != std::string::npos) {
    const std::string list = TrimCopy(c.substr(in + 4));
    if (list.size() < 2 || list.front() != '[' || list.back() != ']') return false;
    Operand lhs;
    if (!Resolve(ctx, c.substr(0, in), &lhs)) return false;
    const std::string inner = list.substr(1, list.size() - 2);
    size_t start = 0;
    while (true) {
      const size_t comma = inner.find(',', start);
      Operand e;
      if (Resolve(ctx, inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                  &e) &&
          Equal(lhs, e))
        return true;
      if (comma == std::string::npos) return false;
      start = comma + 1;
    }
  }
  for (const char* op : {">=", "<=", "==", "!=", ">", "<"})
    if (EvalComparison(ctx, c, op)) return true;
  return false;
}

void BuildActionFields(const std::map<std::string, std::string>& map, const ActionContext& ctx,
                       std::vector<DecodedField>* out, std::vector<std::string>* names) {
  out->clear();
  if (names != nullptr) names->clear();
  for (const auto& [name, tmpl] : map) {
    DecodedField f;
    std::snprintf(f.name, sizeof f.name, "%s", name.c_str());
    f.tag = TagIdOfName(name.c_str());
    std::snprintf(f.value, sizeof f.value, "%s", ExpandTemplate(tmpl, ctx).c_str());
    f.value_kind = 0;
    out->push_back(f);
    if (names != nullptr) names->push_back(name);
  }
}

void CollectSelfRefs(const std::string& text, std::vector<std::string>* out) {
  if (out == nullptr) return;
  static constexpr char kSelf[] = "$self_";
  for (size_t pos = text.find(kSelf); pos != std::string::npos; pos = text.find(kSelf, pos + 1)) {
    size_t e = pos + sizeof kSelf - 1;
    while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) != 0 || text[e] == '_')) ++e;
    const std::string name = text.substr(pos + sizeof kSelf - 1, e - (pos + sizeof kSelf - 1));
    if (!name.empty()) out->push_back(name);
  }
}

void SmartHostData::RunOnReceiveActions(const PacketDef* def, const DecodedField* fields, int32_t count,
                                        int32_t pid, const uint8_t* frame, int32_t len,
                                        xmbs::XMBS_TraceLog* trace) {
  if (def == nullptr || def->on_receive.empty()) return;
  const ActionContext ctx{fields, count, pid, frame, len, def};
  for (const ReceiveAction& a : def->on_receive) {
    if (!a.when.empty() && !EvalCondition(a.when, ctx)) continue;
    switch (a.kind) {
      case kActSetState:
        if (set_state_hook) set_state_hook(ExpandTemplate(a.key, ctx), ExpandTemplate(a.value, ctx), trace);
        break;
      case kActPublishMqtt:
        if (publish_mqtt_hook)
          publish_mqtt_hook(ExpandTemplate(a.topic, ctx), ExpandTemplate(a.payload, ctx), a.retain, a.qos,
                            trace);
        break;
      case kActRespondDown: {
        if (!respond_down_hook) break;
        std::string packet_id = a.by_id;
        if (packet_id.empty()) {
          if (a.by_action.empty() || !resolve_down_action_hook ||
              resolve_down_action_hook(a.by_action, def, pid, &packet_id, trace) != 0 || packet_id.empty())
            break;
        }
        std::vector<DecodedField> out;
        BuildActionFields(a.kv, ctx, &out, nullptr);
        int32_t channel = 0;
        if (a.prefer_pid == "ingress")
          channel = -2;
        else if (a.prefer_pid == "bound")
          channel = -1;
        else if (!a.prefer_pid.empty())
          channel = std::atoi(a.prefer_pid.c_str());
        respond_down_hook(packet_id, out.data(), static_cast<int32_t>(out.size()), channel, pid,
                          a.mute_feedback, trace);
        break;
      }
      case kActCall: {
        const std::string name = ExpandTemplate(a.name, ctx);
        auto it = receive_action_handlers.find(name);
        if (it == receive_action_handlers.end()) break;
        std::vector<DecodedField> out;
        BuildActionFields(a.params, ctx, &out, nullptr);
        (void)it->second(*this, name, out.data(), static_cast<int32_t>(out.size()), def, fields, count, pid,
                         frame, len, trace);
        break;
      }
      default:
        break;  // log: nothing to run
    }
  }
}

}  // namespace legacy::devices
