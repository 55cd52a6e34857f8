/*
 * Turns a robot definition's metadata, id and transitions into a capability contract and answers
 * lookups on the result. Extraction decodes the configured contract and falls back to a skeleton
 * of kind candidate when that contract is absent, undecodable or has no kind. A second step
 * completes the contract: it settles the kind first, because the fields synthesised from the
 * transitions' parameter references depend on it. Both steps work on values of their own and keep
 * no state between calls. The lookup methods at the end share the contract's key columns and
 * fields, and their answers follow the stored order of those lists.
 */
#include "apps/marrowfin/domain/localcapability/contract.h"

#include <unicode/unistr.h>

#include <array>
#include <set>

#include "base/text.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

using software_robot::Definition;

// A metadata value counts only when it is text; anything else reads as empty.
std::string MetaText(const Definition& def, std::string_view key) {
  const std::string* s = def.metadata.FindString(key);
  return s ? *s : std::string();
}

// The length check comes first because substr throws when its start lies past the end, and the
// subtraction would wrap for a shorter string. A string equal to the suffix counts as a match.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

struct KindRule {
  std::string_view kind;
  std::vector<std::string_view> suffixes, words;
};

// Tries the rules in table order, and for each rule the id suffixes before the name words, so an
// earlier rule's word beats a later rule's suffix. Id "a_update" with name "新增客户" gives create:
// the create word matches before the update suffixes are reached. Reordering the table changes
// results.
std::string InferKind(const Definition& def) {
  static const std::array<KindRule, 3> kRules = {{
      {kKindQuery, {"_query", "_list", "_view"}, {"查询", "查看"}},
      {kKindCreate, {"_create", "_import"}, {"新建", "新增", "录入", "导入"}},
      {kKindUpdate,
       {"_update", "_delete", "_disable", "_initialize", "_sync", "_publish"},
       {"编辑", "修改", "绑定", "停用", "删除", "保存", "发布"}},
  }};
  // Only the id is lowercased, which is why the suffixes in the table are written in lower case;
  // the name is merely trimmed.
  const std::string id = ToLowerUnicode(base::TrimSpace(def.robot_id));
  const std::string name = base::TrimSpace(MetaText(def, "name"));
  for (const KindRule& rule : kRules) {
    for (std::string_view suffix : rule.suffixes) {
      if (EndsWith(id, suffix)) return std::string(rule.kind);
    }
    for (std::string_view word : rule.words) {
      if (Contains(name, word)) return std::string(rule.kind);
    }
  }
  // With no suffix or word matching, the kind is query; id "orders" without a name ends here.
  return std::string(kKindQuery);
}

// Parameter names referenced by the transitions, first occurrence only, login values never.
std::vector<std::string> ParameterRefs(const Definition& def) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : software_robot::ItemsOf(def.transitions)) {
    const std::string* ref = t.action.arguments.FindString("parameter_ref");
    if (!ref) continue;
    std::string name = base::TrimSpace(*ref);
    if (name.empty() || name == "login_account" || name == "login_password") continue;
    // insert copies the name into the set, so the string can still be moved into the result
    // afterwards. Names are compared after trimming and with case, so "customer" and " customer "
    // are one entry while "Customer" would be another.
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

ContractFieldSpec TextField(std::string name, std::string label, std::string_view role) {
  ContractFieldSpec f;
  f.name = std::move(name);
  f.label = std::move(label);
  f.role = std::string(role);
  f.control_type = std::string(kControlText);
  return f;
}

// Builds fields in the order of params and supplies a stand-by field when there are none. A kind
// other than query, create or update yields an empty list.
std::vector<ContractFieldSpec> SynthesiseFields(std::string_view kind,
                                                const std::vector<std::string>& params) {
  std::vector<ContractFieldSpec> fields;
  if (kind == kKindQuery) {
    if (params.empty()) {
      fields.push_back(TextField("keyword", "关键词", kRoleFilter));
      fields.back().compare_rule = std::string(kCompareContains);
    }
    for (const std::string& p : params) {
      fields.push_back(TextField(p, p, kRoleFilter));
      fields.back().compare_rule = std::string(kCompareContains);
    }
  } else if (kind == kKindCreate) {
    if (params.empty()) {
      fields.push_back(TextField("name", "名称", kRoleMutation));
      fields.back().readback_column = "名称";
      fields.back().required = true;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      ContractFieldSpec f = TextField(params[i], params[i], kRoleMutation);
      f.readback_column = params[i];
      // The first parameter acts as the record's key: for customer, phone the field customer is
      // required, unique and may not be empty, while phone is optional and may be empty. The order
      // of the transitions therefore decides the key.
      f.required = i == 0;
      f.is_unique_key = i == 0;
      f.allow_empty = i != 0;
      fields.push_back(std::move(f));
    }
  } else if (kind == kKindUpdate) {
    fields.push_back(TextField("target", "目标记录标识", kRoleTargetKey));
    fields.back().required = true;
    // The test looks at the unfiltered list. A sole parameter "TARGET" is skipped below as a
    // repeat of the target field, and no "value" field is added either, which leaves one field.
    if (params.empty()) {
      fields.push_back(TextField("value", "修改内容", kRoleMutation));
      fields.back().allow_empty = true;
    }
    for (const std::string& p : params) {
      if (base::EqualFold(p, "target")) continue;
      ContractFieldSpec f = TextField(p, p, kRoleMutation);
      f.readback_column = p;
      f.allow_empty = true;
      fields.push_back(std::move(f));
    }
  }
  return fields;
}

}  // namespace

// fromUTF8 replaces malformed bytes with U+FFFD rather than failing. Without an argument toLower
// follows ICU's default locale, and the result may differ from the input in byte length.
std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

std::string ToUpperUnicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toUpper()
      .toUTF8String(out);
  return out;
}

CapabilityContract DeriveCandidateContractSkeleton(const Definition& def) {
  CapabilityContract c;
  c.schema = std::string(kContractSchema);
  c.contract_kind = std::string(kKindCandidate);
  c.verification_status = std::string(kStatusCandidate);
  if (def.metadata.empty()) return c;
  // An empty text must not wipe the candidate status set above.
  if (std::string s = MetaText(def, "verification_status"); !s.empty()) c.verification_status = s;
  c.last_verified_receipt_ref = MetaText(def, "last_verified_receipt_ref");
  c.last_verified_at = MetaText(def, "last_verified_at");
  c.target_page_url = base::TrimSpace(MetaText(def, "target_page_url"));
  if (c.target_page_url.empty()) c.target_page_url = base::TrimSpace(MetaText(def, "start_url"));
  c.navigation_menu_text = base::TrimSpace(MetaText(def, "module_name"));
  return c;
}

CapabilityContract ExtractCapabilityContract(const Definition& def) {
  const json::Value* raw = def.metadata.Find("capability_contract");
  if (!raw || raw->IsNull()) return DeriveCandidateContractSkeleton(def);
  CapabilityContract c;
  // The decoded value is dropped altogether on failure or an empty kind; the skeleton starts from
  // a fresh contract, so nothing configured leaks into it.
  if (!json::FromValue(*raw, c) || c.contract_kind.empty()) return DeriveCandidateContractSkeleton(def);
  if (c.schema.empty()) c.schema = std::string(kContractSchema);
  if (std::string s = MetaText(def, "verification_status"); !s.empty()) c.verification_status = s;
  if (c.verification_status.empty()) c.verification_status = std::string(kStatusCandidate);
  // Pairs each metadata key with the member it overrides. An empty or non-text value leaves the
  // contract's own value in place.
  for (auto [key, member] :
       {std::pair{"last_verified_receipt_ref", &CapabilityContract::last_verified_receipt_ref},
        std::pair{"last_verified_at", &CapabilityContract::last_verified_at},
        std::pair{"last_acceptance_report_ref", &CapabilityContract::last_acceptance_report_ref}}) {
    if (std::string s = MetaText(def, key); !s.empty()) c.*member = s;
  }
  return c;
}

// Takes the contract by value, so the caller's copy stays unchanged. Values already present win
// over the definition, except that a candidate kind is replaced like an empty one.
CapabilityContract DeriveExecutableContractFromDefinition(const Definition& def, CapabilityContract c) {
  if (c.schema.empty()) c.schema = std::string(kContractSchema);
  if (c.verification_status.empty()) c.verification_status = std::string(kStatusCandidate);
  if (!def.metadata.empty()) {
    if (c.target_page_url.empty()) {
      c.target_page_url = base::FirstNonBlank(base::TrimSpace(MetaText(def, "target_page_url")),
                                              base::TrimSpace(MetaText(def, "start_url")));
    }
    if (c.navigation_menu_text.empty())
      c.navigation_menu_text = base::TrimSpace(MetaText(def, "module_name"));
  }
  if (c.contract_kind.empty() || c.contract_kind == kKindCandidate) c.contract_kind = InferKind(def);
  if (c.key_columns.empty()) c.key_columns = {"ID"};
  // Must follow the kind inference, since the synthesised roles depend on the final kind.
  if (c.fields.empty()) c.fields = SynthesiseFields(c.contract_kind, ParameterRefs(def));
  return c;
}

// Returns a copy, so changing it does not touch the contract. Fields are tried in order, each with
// its name, label and aliases, so an alias on an earlier field beats the name of a later one.
std::optional<ContractFieldSpec> CapabilityContract::ContractFieldByName(
    std::string_view name_or_label) const {
  const std::string key = base::TrimSpace(name_or_label);
  if (key.empty()) return std::nullopt;
  for (const ContractFieldSpec& f : fields) {
    if (base::EqualFold(f.name, key) || base::EqualFold(f.label, key)) return f;
    for (const std::string& alias : f.aliases) {
      if (base::EqualFold(alias, key)) return f;
    }
  }
  return std::nullopt;
}

std::vector<ContractFieldSpec> CapabilityContract::UniqueKeyFields() const {
  std::vector<ContractFieldSpec> out;
  for (const ContractFieldSpec& f : fields) {
    bool named = false;
    // This comparison is exact, with no trimming or case folding, unlike ContractFieldByName.
    for (const std::string& k : business_key_fields) named = named || k == f.name;
    if (f.is_unique_key || named) out.push_back(f);
  }
  return out;
}

std::map<std::string, std::string> CapabilityContract::BusinessKeyColumnMap() const {
  std::map<std::string, std::string> out;
  for (const ContractFieldSpec& f : fields) {
    // The column is the first non-blank of readback column, label and name. A field with label
    // "手机号" and no readback column maps both its name and label to "手机号". When two fields share a
    // key, the later one overwrites the earlier.
    const std::string column = base::FirstNonBlank(base::TrimSpace(f.readback_column),
                                                   base::TrimSpace(f.label), base::TrimSpace(f.name));
    if (column.empty()) continue;
    if (!f.name.empty()) out[f.name] = column;
    if (!f.label.empty()) out[f.label] = column;
  }
  return out;
}

std::vector<std::string> CapabilityContract::TargetMatchColumns() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Trims before the duplicate test, so " ID " and "ID" give one column; blanks are dropped. Case
  // still matters.
  auto take = [&](std::string_view column) {
    std::string c = base::TrimSpace(column);
    if (!c.empty() && seen.insert(c).second) out.push_back(std::move(c));
  };
  for (const std::string& k : key_columns) take(k);
  for (const ContractFieldSpec& f : fields) {
    // Fields listed only in business_key_fields add no column here, in contrast to
    // UniqueKeyFields.
    if (f.role == kRoleTargetKey || f.is_unique_key) take(f.readback_column);
  }
  return out;
}

// Goes from the most specific match to the loosest: a key column of the same name, then a
// configured field, then naming patterns for ids and codes. The first hit wins and is returned in
// its stored spelling.
std::string CapabilityContract::ResolveTargetColumnForKey(std::string_view raw_key) const {
  const std::string key = base::TrimSpace(raw_key);
  if (key.empty()) return {};
  for (const std::string& c : key_columns) {
    if (base::EqualFold(c, key)) return c;
  }
  // A field found without a readback column does not end the search; the patterns below still get
  // their turn.
  if (auto f = ContractFieldByName(key); f && !f->readback_column.empty()) return f->readback_column;
  const std::string k = ToLowerUnicode(key);
  // For key "customer_id" and columns "客户名称", "客户ID", the first holds no "ID" and is passed over,
  // so "客户ID" is returned.
  if (k == "id" || EndsWith(k, "_id")) {
    for (const std::string& c : key_columns) {
      if (base::EqualFold(c, "id") || Contains(ToUpperUnicode(c), "ID")) return c;
    }
  }
  // Keys and columns may mix languages: key "产品编号" finds "Order Code" because the lowercased
  // column contains "code".
  if (k == "code" || EndsWith(k, "_code") || Contains(k, "编码") || Contains(k, "编号")) {
    for (const std::string& c : key_columns) {
      if (Contains(c, "编码") || Contains(c, "代码") || Contains(c, "编号") ||
          Contains(ToLowerUnicode(c), "code"))
        return c;
    }
  }
  return {};
}

}  // namespace apps::marrowfin::domain::localcapability
