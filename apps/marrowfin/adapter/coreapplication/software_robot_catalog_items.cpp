// Catalogue items and what they are made of: the display texts and parameters of a
// definition, its step pipeline view, and the application robot, module and capability
// type it is classified under. Pure functions of one definition or envelope.
#include <algorithm>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog_internal.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace lc = apps::marrowfin::domain::localcapability;
using software_robot::Definition;

namespace catalog_internal {

std::string trimmedFirst(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    std::string t = base::TrimSpace(c);
    if (!t.empty()) return t;
  }
  return {};
}

const std::string* metaString(const Definition& def, std::string_view key) {
  return def.metadata.FindString(key);
}

std::string metaTrimmed(const Definition& def, std::string_view key) {
  const std::string* s = def.metadata.FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

std::string objString(const json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s ? *s : std::string();
}

bool objFlag(const json::Object& o, std::string_view key) {
  return o.FindBool(key) == std::optional<bool>(true);
}

}  // namespace catalog_internal

using namespace catalog_internal;

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

const json::Object& emptyObject() {
  static const json::Object kEmpty;
  return kEmpty;
}

}  // namespace

// --- texts and parameters ---

std::string definitionDisplayName(const Definition& def) {
  for (std::string_view key : {"name", "display_name", "title"}) {
    if (std::string t = metaTrimmed(def, key); !t.empty()) return t;
  }
  const auto& ops = software_robot::ItemsOf(def.operations);
  if (!ops.empty()) {
    if (std::string t = base::TrimSpace(ops.front().name); !t.empty()) return t;
  }
  return def.robot_id;
}

std::string definitionDescription(const Definition& def) {
  for (std::string_view key : {"description", "business_purpose"}) {
    if (const std::string* s = metaString(def, key)) return base::TrimSpace(*s);
  }
  return {};
}

std::vector<json::Object> metadataParameterList(const Definition& def) {
  std::vector<json::Object> out;
  const json::Array* list = def.metadata.FindArray("parameter_definitions");
  if (!list) return out;
  for (const auto& v : *list) {
    if (v.IsObject()) out.push_back(v.AsObject());
  }
  return out;
}

std::vector<std::string> definitionParameterNames(const Definition& def) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  const auto take = [&](std::string name) {
    if (name.empty() || !taken.insert(name).second) return;
    out.push_back(std::move(name));
  };
  for (const auto& entry : metadataParameterList(def)) take(base::TrimSpace(objString(entry, "name")));
  for (const auto& field : lc::ExtractCapabilityContract(def).fields) take(base::TrimSpace(field.name));
  std::vector<std::string> tail;
  for (const auto& t : software_robot::ItemsOf(def.transitions)) {
    const std::string* ref = t.action.arguments.FindString("parameter_ref");
    if (!ref) continue;
    std::string name = base::TrimSpace(*ref);
    if (name.empty() || !taken.insert(name).second) continue;
    tail.push_back(std::move(name));
  }
  std::sort(tail.begin(), tail.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

namespace {

softwareRobotParameterDefinition fromField(const lc::ContractFieldSpec& f) {
  softwareRobotParameterDefinition p;
  p.Label = f.label;
  p.Role = f.role;
  p.ControlType = f.control_type;
  p.Required = f.required;
  p.AllowEmpty = f.allow_empty;
  p.EnumOptions = f.enum_options;
  return p;
}

}  // namespace

std::vector<softwareRobotParameterDefinition> definitionParameterDefinitions(const Definition& def) {
  const lc::CapabilityContract contract = lc::ExtractCapabilityContract(def);
  std::vector<softwareRobotParameterDefinition> out;
  std::set<std::string> emitted;
  for (const auto& entry : metadataParameterList(def)) {
    const std::string name = base::TrimSpace(objString(entry, "name"));
    const std::string description = base::TrimSpace(objString(entry, "description"));
    if (name.empty() || description.empty() || emitted.contains(name)) continue;
    softwareRobotParameterDefinition p;
    if (auto field = contract.ContractFieldByName(name)) p = fromField(*field);
    p.Name = name;
    p.Description = description;
    out.push_back(std::move(p));
    emitted.insert(name);
  }
  for (const auto& field : contract.fields) {
    const std::string name = base::TrimSpace(field.name);
    if (name.empty() || emitted.contains(name)) continue;
    softwareRobotParameterDefinition p = fromField(field);
    p.Name = name;
    p.Description = trimmedFirst({field.description, field.label});
    out.push_back(std::move(p));
    emitted.insert(name);
  }
  return out;
}

// --- step pipeline view ---

std::string inferStepKind(std::string_view action_type, const json::Object& args, const json::Object& props) {
  const std::string ref = base::TrimSpace(objString(args, "parameter_ref"));
  if (ref == "login_account" || ref == "login_password") return "auth_fill";
  if (objFlag(args, "side_effect")) return "modal_commit";
  if (!base::TrimSpace(objString(props, "row_key_parameter")).empty()) return "row_action";
  if (action_type == "set_value" || action_type == "fill" || action_type == "select") return "form_field";
  return "click";
}

std::vector<softwareRobotStepView> buildStepPipelineFromDefinition(const Definition& def) {
  std::map<std::string, const software_robot::Element*> elements;
  for (const auto& e : software_robot::ItemsOf(def.elements)) elements[e.element_id] = &e;
  std::map<std::string, const software_robot::Transition*> transitions;
  for (const auto& t : software_robot::ItemsOf(def.transitions)) transitions[t.transition_id] = &t;

  std::vector<const software_robot::Transition*> order;
  const auto& ops = software_robot::ItemsOf(def.operations);
  if (!ops.empty()) {
    for (const auto& step : software_robot::ItemsOf(ops.front().steps)) {
      if (auto it = transitions.find(step.transition_ref); it != transitions.end())
        order.push_back(it->second);
    }
  }
  if (order.empty()) {
    for (const auto& t : software_robot::ItemsOf(def.transitions)) order.push_back(&t);
  }

  std::vector<softwareRobotStepView> out;
  out.reserve(order.size());
  for (const auto* t : order) {
    const json::Object& args = t->action.arguments;
    const software_robot::Element* element = nullptr;
    if (auto it = elements.find(t->action.target_element_ref); it != elements.end()) element = it->second;
    const json::Object* props = &emptyObject();
    if (element) {
      const auto& locators = software_robot::ItemsOf(element->locators);
      if (!locators.empty()) props = &locators.front().properties;
    }
    const auto text = [](const json::Object& o, std::string_view key) { return objString(o, key); };
    softwareRobotStepView v;
    v.StepNumber = static_cast<int64_t>(out.size() + 1);
    v.TransitionID = t->transition_id;
    v.ElementID = t->action.target_element_ref;
    v.StepTitle =
        trimmedFirst({text(args, "step_title"), text(*props, "step_title"),
                      element ? std::string_view(element->name) : std::string_view(), t->transition_id});
    v.StepKind = trimmedFirst({text(args, "step_kind"), text(*props, "step_kind")});
    if (v.StepKind.empty()) v.StepKind = inferStepKind(t->action.type, args, *props);
    v.ActionType = t->action.type;
    v.Selector = base::TrimSpace(text(*props, "selector"));
    v.TargetPageURL = trimmedFirst({text(*props, "target_page_url"), text(args, "target_page_url")});
    v.FieldLabel = trimmedFirst({text(*props, "field_label"), text(args, "field_label")});
    v.Placeholder = trimmedFirst({text(*props, "placeholder"), text(args, "placeholder")});
    v.ButtonText =
        trimmedFirst({text(*props, "button_text"), text(args, "button_text"), text(args, "action_text")});
    v.RowKeyParameter = trimmedFirst({text(*props, "row_key_parameter"), text(args, "row_key_parameter")});
    v.ParameterRef = base::TrimSpace(text(args, "parameter_ref"));
    v.SideEffect = objFlag(args, "side_effect") || t->risk.level == "high" || t->risk.level == "critical";
    v.ExtractTable = objFlag(args, "extract_table") || objFlag(*props, "extract_table") ||
                     t->action.type == "extract_table";
    const auto either = [&](std::string_view key) { return objFlag(args, key) || objFlag(*props, key); };
    v.Optional = either("optional");
    v.SkipIfAuthenticated = either("skip_if_authenticated");
    v.VerifyNoError = either("verify_no_error");
    v.ExpectDialogClose = either("expect_dialog_close");
    v.AutoPaginate = either("auto_paginate");
    out.push_back(std::move(v));
  }
  return out;
}

// --- classification ---

std::span<const SiteDisplayNameRow> siteDisplayNameTable() { return {}; }

bool isGenericPageTitle(std::string_view title) {
  static const std::set<std::string, std::less<>> kGeneric = {"home",     "index",    "login",     "欢迎",
                                                              "登录",     "首页",     "工作台",    "个人中心",
                                                              "用户登录", "网站地图", "管理员登录"};
  const std::string t = lc::ToLowerUnicode(base::TrimSpace(title));
  return t.empty() || kGeneric.contains(t) || t.starts_with("http://") || t.starts_with("https://");
}

std::string normalizeSiteDisplayName(std::string_view raw_title, std::string_view host) {
  return normalizeSiteDisplayName(raw_title, host, siteDisplayNameTable());
}

std::string normalizeSiteDisplayName(std::string_view raw_title, std::string_view host,
                                     std::span<const SiteDisplayNameRow> table) {
  const std::string title = base::TrimSpace(raw_title);
  const std::string lower_host = lc::ToLowerUnicode(host);
  for (const auto& row : table) {
    if (base::EqualFold(title, row.page_title) && contains(lower_host, row.host_fragment))
      return row.display_name;
  }
  const auto secondPart = [&](std::string_view sep) -> std::optional<std::string> {
    const size_t at = title.find(sep);
    if (at == std::string::npos) return std::nullopt;
    std::string second = base::TrimSpace(std::string_view(title).substr(at + sep.size()));
    if (isGenericPageTitle(second)) return std::nullopt;
    return second;
  };
  std::string candidate = secondPart(" - ").or_else([&] { return secondPart("_"); }).value_or(title);
  if (!isGenericPageTitle(candidate)) return candidate;
  for (const auto& row : table) {
    if (contains(lower_host, row.host_fragment)) return row.display_name;
  }
  return {};
}

std::pair<std::string, std::string> classifyApplicationRobot(const Definition& def) {
  const auto& binding = def.application_binding;
  if (binding.platform != "web") return {"app.windows.desktop", "Windows 桌面应用机器人"};
  if (binding.origins.empty()) return {"app.default", "通用软件机器人"};
  std::string_view key_view;
  std::string trimmed = base::TrimSpace(binding.origins.front());
  key_view = trimmed;
  if (key_view.starts_with("https://")) key_view.remove_prefix(8);
  if (key_view.starts_with("http://")) key_view.remove_prefix(7);
  while (key_view.ends_with('/')) key_view.remove_suffix(1);
  const std::string key(key_view);
  std::string name;
  if (std::string site = metaTrimmed(def, "site_name"); !site.empty()) {
    if (std::string display = normalizeSiteDisplayName(site, key); !display.empty()) {
      name = contains(display, key) ? display : display + " (" + key + ")";
    }
  }
  if (name.empty()) name = key + " 网页应用机器人";
  return {"app.web." + key, name};
}

std::pair<std::string, std::string> classifyCapabilityModuleForDefinition(std::string_view,
                                                                          const Definition& def) {
  if (std::string module = metaTrimmed(def, "module_name"); !module.empty()) return {"mod_" + module, module};
  return {"mod_general", "通用业务模块"};
}

std::string classifyCapabilityType(std::string_view robot_id, std::string_view display_name) {
  struct Row {
    std::string_view type;
    std::vector<std::string_view> suffixes, words;
  };
  static const std::vector<Row> kRows = {
      {"query", {"_query", "_list", "_view"}, {"查询", "查看"}},
      {"create", {"_create", "_import"}, {"新建", "新增", "录入", "导入"}},
      {"delete", {"_delete"}, {"删除"}},
      {"update",
       {"_update", "_disable", "_initialize", "_sync", "_publish"},
       {"编辑", "修改", "停用", "保存", "发布"}},
  };
  const std::string id = lc::ToLowerUnicode(base::TrimSpace(robot_id));
  for (const auto& row : kRows) {
    for (auto s : row.suffixes) {
      if (endsWith(id, s)) return std::string(row.type);
    }
    for (auto w : row.words) {
      if (contains(display_name, w)) return std::string(row.type);
    }
  }
  return "workflow";
}

softwareRobotShellCatalogItem catalogItemFromEnvelope(
    const software_robot::DefinitionSyncEnvelope& envelope) {
  const Definition& def = envelope.definition;
  softwareRobotShellCatalogItem item;
  item.Name = definitionDisplayName(def);
  std::tie(item.AppRobotID, item.AppRobotName) = classifyApplicationRobot(def);
  std::tie(item.ModuleCode, item.ModuleName) = classifyCapabilityModuleForDefinition(item.Name, def);
  item.CapabilityType = classifyCapabilityType(def.robot_id, item.Name);
  item.Contract = lc::ExtractCapabilityContract(def);
  if (const json::Value* report = def.metadata.Find("last_acceptance_report")) {
    if (auto bytes = json::Write(*report)) {
      if (auto decoded = json::Decode<lc::CapabilityAcceptanceReport>(*bytes);
          decoded && !decoded->acceptance_id.empty()) {
        item.LastAcceptanceReport = std::move(*decoded);
      }
    }
  }
  item.Description = definitionDescription(def);
  item.RobotID = def.robot_id;
  item.Version = def.version;
  item.Platform = def.application_binding.platform;
  item.Origins = def.application_binding.origins;
  item.StartURL = metaTrimmed(def, "start_url");
  item.Operations = software_robot::ItemsOf(def.operations);
  item.ParameterNames = definitionParameterNames(def);
  item.ParameterDefinitions = definitionParameterDefinitions(def);
  item.StepPipeline = buildStepPipelineFromDefinition(def);
  item.ContractKind = item.Contract.contract_kind;
  item.VerificationStatus = item.Contract.verification_status;
  item.LastVerifiedReceiptRef = item.Contract.last_verified_receipt_ref;
  item.LastVerifiedAt = item.Contract.last_verified_at;
  item.LastAcceptanceReportRef = item.Contract.last_acceptance_report_ref;
  item.UserCustomized = def.metadata.FindBool("user_customized") == std::optional<bool>(true);
  item.ContentHash = def.content_hash;
  item.ApplicationVersion = envelope.application_version;
  item.WorkflowID = envelope.workflow_id;
  item.WorkflowVersion = envelope.workflow_version;
  item.WorkflowContentHash = envelope.workflow_content_hash;
  item.ProviderPolicyHash = envelope.provider_policy_hash;
  item.PublishedAt = envelope.published_at.UTC().FormatRFC3339Nano().value_or("");
  return item;
}

}  // namespace apps::marrowfin::adapter::coreapplication
