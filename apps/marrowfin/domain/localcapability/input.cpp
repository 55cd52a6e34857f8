#include "apps/marrowfin/domain/localcapability/input.h"

#include <algorithm>

#include "base/json/string_member.h"
#include "base/json/text_form.h"
#include "base/text.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

constexpr std::string_view kOn = "启用";
constexpr std::string_view kOff = "停用";
constexpr std::string_view kClearWords[] = {"__CLEAR__", "（清空）"};

using base::json::TrimmedString;

std::string OptionsText(const std::vector<std::string>& options) {
  json::Array a(options.begin(), options.end());
  return json::DefaultText(json::Value(std::move(a)));
}

bool IsOption(const ContractFieldSpec& f, const std::string& value) {
  return f.enum_options.empty() ||
         std::find(f.enum_options.begin(), f.enum_options.end(), value) != f.enum_options.end();
}

std::string FieldRef(const ContractFieldSpec& f) { return "「" + f.label + "(" + f.name + ")"; }

CapabilityInputCheck Fail(CapabilityInputCheck& out, std::string_view code, std::string message) {
  out.error_code = std::string(code);
  out.error = base::Error(std::move(message));
  return std::move(out);
}

std::vector<std::string> Candidates(const ContractFieldSpec& f) {
  std::vector<std::string> keys{f.name, f.label};
  keys.insert(keys.end(), f.aliases.begin(), f.aliases.end());
  return keys;
}

// The explicit provided list, when the caller sent one (any non-null "provided_fields").
std::optional<std::vector<std::string>> ProvidedList(const json::Object& raw) {
  const json::Value* v = raw.Find("provided_fields");
  if (!v || v->IsNull()) return std::nullopt;
  std::vector<std::string> names;
  if (const json::Array* a = v->IfArray()) {
    for (const json::Value& e : *a)
      names.push_back(e.IsString() ? base::TrimSpace(e.AsString()) : std::string());
  } else if (const std::string* s = v->IfString()) {
    size_t start = 0;
    while (start <= s->size()) {
      size_t comma = s->find(',', start);
      if (comma == std::string::npos) comma = s->size();
      std::string part = base::TrimSpace(std::string_view(*s).substr(start, comma - start));
      if (!part.empty()) names.push_back(std::move(part));
      start = comma + 1;
    }
  }
  return names;
}

bool Holds(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The value of a create's field from a top-level key: text trimmed, anything else empty.
std::optional<std::string> CreateRawValue(const json::Object& raw, const std::string& key) {
  const json::Value* v = raw.Find(key);
  if (!v || v->IsNull()) return std::nullopt;
  return v->IsString() ? base::TrimSpace(v->AsString()) : std::string();
}

}  // namespace

std::string normalizePatchScalarValue(const json::Value* value) {
  if (!value || value->IsNull()) return {};
  if (value->IsBool()) return std::string(value->AsBool() ? kOn : kOff);
  if (const std::string* s = value->IfString()) {
    std::string t = base::TrimSpace(*s);
    if (base::EqualFold(t, "true")) return std::string(kOn);
    if (base::EqualFold(t, "false")) return std::string(kOff);
    return t;
  }
  return base::TrimSpace(json::DefaultText(*value));
}

CapabilityInputCheck ParseAndValidateCapabilityInput(const CapabilityContract& contract,
                                                     const json::Object* raw_in) {
  static const json::Object kEmpty;
  const json::Object& raw = raw_in ? *raw_in : kEmpty;
  CapabilityInputCheck out;
  NormalizedCapabilityInput& in = out.input;

  in.request_id = TrimmedString(raw, "request_id");
  const std::optional<std::vector<std::string>> provided = ProvidedList(raw);

  if (const json::Object* target = raw.FindObject("target")) {
    // Object keys have no defined order; the first valued key in sorted order locates the row.
    std::vector<std::pair<std::string, std::string>> valued;
    for (const json::Member& m : *target) {
      if (!m.value.IsString()) continue;
      std::string v = base::TrimSpace(m.value.AsString());
      if (!v.empty()) valued.emplace_back(m.key, std::move(v));
    }
    std::sort(valued.begin(), valued.end());
    for (const auto& [k, v] : valued) in.target_key[k] = v;
    if (!valued.empty()) {
      in.target_key_value = valued.front().second;
      in.target_column = contract.ResolveTargetColumnForKey(valued.front().first);
    }
  } else if (std::string t = TrimmedString(raw, "target"); !t.empty()) {
    in.target_key["target"] = t;
    in.target_key_value = t;
  }

  const json::Object* patch = raw.FindObject("patch");
  if (patch) {
    for (const json::Member& m : *patch) {
      std::string key = base::TrimSpace(m.key);
      if (key.empty()) continue;
      in.provided_patch_fields[key] = true;
      in.patch_values[key] = normalizePatchScalarValue(&m.value);
    }
  }

  const bool is_create = contract.contract_kind == kKindCreate;
  const bool is_update = contract.contract_kind == kKindUpdate;
  for (const ContractFieldSpec& f : contract.fields) {
    if (f.role == kRoleFilter) {
      for (const std::string& key : Candidates(f)) {
        std::string v = TrimmedString(raw, key);
        if (v.empty()) continue;
        if (!IsOption(f, v)) {
          return Fail(out, kOptionNotFound,
                      "筛选参数" + FieldRef(f) + "」值「" + v + "」不在可选范围 " +
                          OptionsText(f.enum_options) + " 内");
        }
        in.filter_values[f.name] = v;
        break;
      }
    } else if (f.role == kRoleTargetKey) {
      if (in.target_key_value.empty()) {
        for (const std::string& key : Candidates(f)) {
          std::string v = TrimmedString(raw, key);
          if (v.empty()) continue;
          in.target_key[f.name] = v;
          in.target_key_value = v;
          if (key != f.name && key != f.label) {
            in.target_column = contract.ResolveTargetColumnForKey(key);
          } else if (contract.key_columns.empty() && !f.readback_column.empty()) {
            in.target_column = f.readback_column;
          }
          break;
        }
      }
      if (f.required && in.target_key_value.empty()) {
        return Fail(out, kTargetKeyRequired,
                    "缺少必填的目标定位标识" + FieldRef(f) + "」，拒绝盲目操作列表第一行");
      }
    } else if (f.role == kRoleMutation && is_create) {
      std::string value;
      if (patch && in.provided_patch_fields.contains(f.name)) {
        value = in.patch_values[f.name];
      } else if (auto v = CreateRawValue(raw, f.name)) {
        value = *v;
      } else if (auto l = CreateRawValue(raw, f.label)) {
        value = *l;
      }
      if (value.empty()) {
        if (f.required) return Fail(out, kParameterMissing, "新建能力缺少必填业务参数" + FieldRef(f) + "」");
        continue;
      }
      if (!IsOption(f, value)) {
        return Fail(out, kOptionNotFound,
                    "字段" + FieldRef(f) + "」值「" + value + "」不在允许的枚举范围 " +
                        OptionsText(f.enum_options) + " 内");
      }
      in.provided_patch_fields[f.name] = true;
      in.patch_values[f.name] = value;
      if (f.is_unique_key || Holds(contract.business_key_fields, f.name)) in.business_key[f.name] = value;
    } else if (f.role == kRoleMutation && is_update) {
      std::optional<std::string> value;
      if (patch) {
        if (in.provided_patch_fields.contains(f.name)) {
          value = in.patch_values[f.name];
        } else if (in.provided_patch_fields.contains(f.label)) {
          value = in.patch_values[f.label];
          in.patch_values.erase(f.label);
          in.provided_patch_fields.erase(f.label);
        }
      } else if (provided) {
        if (Holds(*provided, f.name) || Holds(*provided, f.label))
          value = normalizePatchScalarValue(raw.Find(f.name));
      } else if (const json::Value* v = raw.Find(f.name); v && !v->IsNull()) {
        std::string s = normalizePatchScalarValue(v);
        if (s == kClearWords[0] || s == kClearWords[1]) {
          value = std::string();
        } else if (!s.empty()) {
          value = std::move(s);
        }
      }
      if (!value) continue;
      if (value->empty()) {
        if (!f.allow_empty) return Fail(out, kFieldCannotBeEmpty, "字段" + FieldRef(f) + "」不允许被清空");
      } else if (!IsOption(f, *value)) {
        return Fail(out, kOptionNotFound,
                    "字段" + FieldRef(f) + "」值「" + *value + "」不在允许的枚举范围 " +
                        OptionsText(f.enum_options) + " 内");
      }
      in.provided_patch_fields[f.name] = true;
      in.patch_values[f.name] = *value;
    }
  }

  if (is_update && in.provided_patch_fields.empty()) {
    return Fail(out, kPatchFieldsRequired, "编辑能力至少需要提供一项要修改的字段（patch）");
  }
  return out;
}

std::vector<StringMap> BuildExpectedFieldsForVerification(const CapabilityContract& contract,
                                                          const NormalizedCapabilityInput& input,
                                                          const json::Object* before) {
  std::vector<StringMap> out;
  for (const ContractFieldSpec& f : contract.fields) {
    if (f.role != kRoleMutation || base::IsBlank(f.readback_column)) continue;
    std::string rule = f.compare_rule.empty() ? std::string(kCompareExact) : f.compare_rule;
    if (f.control_type == kControlSwitch) rule = std::string(kCompareSwitch);
    auto entry = [&](std::string expected) {
      out.push_back({{"input_field", f.name},
                     {"readback_column", f.readback_column},
                     {"expected_value", std::move(expected)},
                     {"compare_rule", rule}});
    };
    if (input.provided_patch_fields.contains(f.name)) {
      auto it = input.patch_values.find(f.name);
      entry(it == input.patch_values.end() ? std::string() : it->second);
    } else if (contract.contract_kind == kKindUpdate && before && !before->empty()) {
      if (const json::Value* v = before->Find(f.readback_column); v && !v->IsNull()) {
        entry(base::TrimSpace(json::DefaultText(*v)));
      }
    }
  }
  return out;
}

}  // namespace apps::marrowfin::domain::localcapability
