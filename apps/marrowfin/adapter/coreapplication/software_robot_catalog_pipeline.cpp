// Step pipelines back into definitions: the rebuild of an edited pipeline as one chain
// of states, the save of an installed definition, the compilation of capability
// contracts into fixed-shape pipelines, the canonical seal and the menu-walk collapse.
#include <cstdio>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog_internal.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/text.h"
#include "software_robot/compiler.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace lc = apps::marrowfin::domain::localcapability;
using namespace catalog_internal;
using software_robot::Definition;

namespace {

std::string numbered(const char* format, size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned long>(n));
  return buf;
}

std::string orDefault(std::string_view value, std::string_view fallback) {
  std::string t = base::TrimSpace(value);
  return t.empty() ? std::string(fallback) : t;
}

software_robot::Recognition anchoredOn(const std::string& element_id) {
  software_robot::Recognition r;
  r.required_anchors = std::vector<software_robot::WeightedAnchor>{{element_id, 1.0}};
  r.minimum_score = 0.85;
  return r;
}

software_robot::Locator cssLocator(const std::string& element_id, json::Object properties) {
  return {.locator_id = element_id + ".css",
          .type = "css",
          .priority = 100,
          .confidence = 0.95,
          .properties = std::move(properties)};
}

// Flags of a step view by key, in the order the rebuild writes them.
std::vector<std::pair<std::string_view, bool>> stepFlags(const softwareRobotStepView& s,
                                                         bool with_side_effect) {
  std::vector<std::pair<std::string_view, bool>> flags;
  flags.reserve(7);
  flags.emplace_back("optional", s.Optional);
  flags.emplace_back("skip_if_authenticated", s.SkipIfAuthenticated);
  if (with_side_effect) flags.emplace_back("side_effect", s.SideEffect);
  flags.emplace_back("verify_no_error", s.VerifyNoError);
  flags.emplace_back("expect_dialog_close", s.ExpectDialogClose);
  flags.emplace_back("extract_table", s.ExtractTable);
  flags.emplace_back("auto_paginate", s.AutoPaginate);
  return flags;
}

base::Result<Definition> sealProposal(Definition def,
                                      std::vector<software_robot::InferenceDecision> inferences) {
  def.content_hash.clear();
  software_robot::CompilerProposal proposal;
  proposal.schema = std::string(software_robot::kCompilerProposalSchema);
  proposal.definition = std::move(def);
  proposal.inferences = std::move(inferences);
  return software_robot::FinalizeCompilerProposal(proposal);
}

}  // namespace

base::Result<Definition> applyEditedStepPipeline(const std::vector<softwareRobotStepView>& steps,
                                                 Definition def) {
  if (steps.empty()) return base::Fail(kErrDefinitionStepsEmpty);
  std::vector<software_robot::State> states;
  std::vector<software_robot::Element> elements;
  std::vector<software_robot::Transition> transitions;
  std::vector<software_robot::Step> op_steps;
  std::vector<software_robot::InferenceDecision> inferences;
  for (size_t i = 0; i < steps.size(); ++i) {
    const softwareRobotStepView& s = steps[i];
    const size_t n = i + 1;
    const std::string state_id = numbered("state_%02lu", n);
    const std::string element_id = numbered("el_%02lu", n);
    const std::string transition_id = numbered("step_%02lu", n);
    const std::string next_state = n == steps.size() ? "state_done" : numbered("state_%02lu", n + 1);
    const std::string title = orDefault(s.StepTitle, numbered("步骤 %lu", n));
    const std::string action = orDefault(s.ActionType, "click");
    const std::string selector = orDefault(s.Selector, "body");
    const std::string kind = orDefault(s.StepKind, "click");

    states.push_back({.state_id = state_id, .name = title, .recognition = anchoredOn(element_id)});

    json::Object props{{"selector", selector}, {"step_kind", kind}, {"step_title", title}};
    const std::pair<std::string_view, const std::string*> copied[] = {
        {"target_page_url", &s.TargetPageURL},
        {"field_label", &s.FieldLabel},
        {"placeholder", &s.Placeholder},
        {"button_text", &s.ButtonText},
        {"row_key_parameter", &s.RowKeyParameter}};
    for (auto [key, value] : copied) {
      if (!value->empty()) props.Set(std::string(key), *value);
    }
    for (auto [key, set] : stepFlags(s, false)) {
      if (set) props.Set(std::string(key), true);
    }
    elements.push_back(
        {.element_id = element_id,
         .name = title,
         .semantic_role = action,
         .state_refs = std::vector<std::string>{state_id},
         .locators = std::vector<software_robot::Locator>{cssLocator(element_id, std::move(props))}});

    json::Object args{{"step_title", title}, {"step_kind", kind}};
    if (!s.TargetPageURL.empty()) args.Set("target_page_url", s.TargetPageURL);
    if (!s.ParameterRef.empty()) {
      args.Set("parameter_ref", s.ParameterRef);
    } else if (!s.RowKeyParameter.empty()) {
      args.Set("parameter_ref", s.RowKeyParameter);
    }
    if (!s.ButtonText.empty()) args.Set("action_text", s.ButtonText);
    for (auto [key, set] : stepFlags(s, true)) {
      if (set) args.Set(std::string(key), true);
    }
    software_robot::Transition t;
    t.transition_id = transition_id;
    t.from_state = state_id;
    t.to_state = next_state;
    t.action = {.type = action, .target_element_ref = element_id, .arguments = std::move(args)};
    t.postconditions =
        std::vector<software_robot::ValidationRule>{{.type = "state", .state_ref = next_state}};
    t.risk = s.SideEffect ? software_robot::Risk{"high", "commit_step"} : software_robot::Risk{"low", ""};
    transitions.push_back(std::move(t));
    op_steps.push_back({transition_id});
    inferences.push_back({.field_path = numbered("transitions[%lu]", i),
                          .evidence_refs = std::vector<std::string>{"user:whitebox-editor"},
                          .confidence = 0.98});
  }
  states.push_back({.state_id = "state_done", .name = "操作完成", .recognition = anchoredOn("page_body")});
  elements.push_back({.element_id = "page_body",
                      .name = "页面主体",
                      .semantic_role = "region",
                      .state_refs = std::vector<std::string>{"state_done"},
                      .locators = std::vector<software_robot::Locator>{
                          cssLocator("page_body", json::Object{{"selector", "body"}})}});
  def.states = std::move(states);
  def.elements = std::move(elements);
  def.transitions = std::move(transitions);

  if (def.operations && !def.operations->empty()) {
    auto& first = def.operations->front();
    first.entry_states = std::vector<std::string>{"state_01"};
    first.steps = op_steps;
  } else {
    software_robot::Operation op;
    op.operation_id = "execute";
    op.name = definitionDisplayName(def);
    op.entry_states = std::vector<std::string>{"state_01"};
    op.steps = op_steps;
    def.operations = std::vector<software_robot::Operation>{std::move(op)};
  }
  def.metadata.Set("compiler_schema_version", "whitebox.v2");
  def.metadata.Set("user_customized", true);

  const std::string display = definitionDisplayName(def);
  json::Array params;
  std::set<std::string> collected;
  for (auto& entry : metadataParameterList(def)) {
    if (std::string name = base::TrimSpace(objString(entry, "name")); !name.empty()) collected.insert(name);
    params.push_back(std::move(entry));
  }
  for (const auto& t : *def.transitions) {
    std::string ref = base::TrimSpace(objString(t.action.arguments, "parameter_ref"));
    if (ref.empty() || !collected.insert(ref).second) continue;
    params.push_back(
        json::Object{{"name", ref}, {"description", "「" + display + "」中的业务参数「" + ref + "」"}});
  }
  def.metadata.Set("parameter_definitions", std::move(params));
  return sealProposal(std::move(def), std::move(inferences));
}

base::Result<softwareRobotShellCatalogItem> saveSoftwareRobotDefinitionSteps(
    Service& svc, std::string_view robot_id, int64_t version,
    const std::vector<softwareRobotStepView>& steps) {
  auto* store = svc.definitions();
  if (!store) return base::Fail(kErrStoreUnavailable);
  const std::string id = base::TrimSpace(robot_id);
  if (id.empty() || version < 1 || steps.empty()) return base::Fail(kErrDefinitionStepsRequired);
  const Config current = svc.currentConfig();
  auto envelope =
      store->Get(base::TrimSpace(current.EnterpriseCode), base::TrimSpace(current.UserID), id, version);
  if (!envelope) return base::Fail(kErrDefinitionNotFound);
  auto rebuilt = applyEditedStepPipeline(steps, envelope->definition);
  if (!rebuilt) return base::Fail(rebuilt.error());
  envelope->definition = std::move(*rebuilt);
  const base::Timestamp now = svc.now().UTC();
  envelope->published_at = now;
  if (auto receipt = store->Install(*envelope, now); !receipt) return base::Fail(receipt.error());
  return catalogItemFromEnvelope(*envelope);
}

// --- contracts ---

std::vector<softwareRobotStepView> compileStepsFromCapabilityContract(const Definition& def,
                                                                      const lc::CapabilityContract& c) {
  const bool query = c.contract_kind == "query", create = c.contract_kind == "create",
             update = c.contract_kind == "update";
  if (!query && !create && !update) return {};
  const std::string target_url = trimmedFirst({c.target_page_url, metaTrimmed(def, "start_url")});
  const std::string menu_text = trimmedFirst({c.navigation_menu_text, metaTrimmed(def, "module_name")});
  const std::string nav_selector = trimmedFirst({c.navigation_selector, ".el-menu-item, a"});
  const std::string open_text = trimmedFirst({c.open_modal_button_text, "新建"});
  const std::string open_selector = trimmedFirst(
      {c.open_modal_selector, ".page-header button.el-button--primary, button.el-button--primary"});
  const std::string row_text = trimmedFirst({c.row_action_button_text, "编辑"});
  const std::string commit_text = trimmedFirst({c.commit_button_text, create ? "创建" : "保存"});
  const std::string commit_selector = trimmedFirst(
      {c.commit_button_selector,
       ".el-dialog__footer button.el-button--primary, .el-drawer__footer button.el-button--primary"});
  const auto fieldSelector = [](const lc::ContractFieldSpec& f) {
    return trimmedFirst({f.selector, ".el-dialog .el-form-item, .el-drawer .el-form-item"});
  };
  const auto fieldLabel = [](const lc::ContractFieldSpec& f) { return trimmedFirst({f.label, f.name}); };
  std::string target_param = "target";
  for (const auto& f : c.fields) {
    if (f.role == "target_key" && !base::TrimSpace(f.name).empty()) {
      target_param = base::TrimSpace(f.name);
      break;
    }
  }

  const auto step = [](std::string title, std::string kind, std::string action, std::string selector) {
    softwareRobotStepView v;
    v.StepTitle = std::move(title);
    v.StepKind = std::move(kind);
    v.ActionType = std::move(action);
    v.Selector = std::move(selector);
    return v;
  };
  std::vector<softwareRobotStepView> out;
  auto& c1 = out.emplace_back(step("填写登录账号", "auth_fill", "set_value",
                                   "input[type=text], input[name*=user], input[name*=account]"));
  c1.ParameterRef = "login_account";
  auto& c2 = out.emplace_back(step("填写登录密码", "auth_fill", "set_value", "input[type=password]"));
  c2.ParameterRef = "login_password";
  out.push_back(
      step("提交系统登录", "auth_submit", "click", "button[type=submit], button.el-button--primary"));
  for (auto& login : out) login.Optional = login.SkipIfAuthenticated = true;
  auto& nav = out.emplace_back(step("进入目标业务页面", "navigation", "click", nav_selector));
  nav.TargetPageURL = target_url;
  nav.ButtonText = menu_text;

  std::vector<const lc::ContractFieldSpec*> mutation;
  for (const auto& f : c.fields) {
    if (f.role == "mutation_field" && f.compare_rule != "optional_if_column_hidden") mutation.push_back(&f);
  }
  const auto fieldStep = [&](const lc::ContractFieldSpec& f, std::string title, std::string kind) {
    softwareRobotStepView v = step(std::move(title), std::move(kind),
                                   f.control_type == "select" ? "select" : "set_value", fieldSelector(f));
    v.FieldLabel = fieldLabel(f);
    v.Placeholder = f.placeholder;
    v.ParameterRef = f.name;
    return v;
  };
  const auto commitStep = [&] {
    softwareRobotStepView v =
        step("提交「" + commit_text + "」并等待结果信号", "modal_commit", "click", commit_selector);
    v.ButtonText = commit_text;
    v.SideEffect = v.VerifyNoError = v.ExpectDialogClose = true;
    return v;
  };
  const auto readBack = [&](std::string title) {
    softwareRobotStepView v = step(std::move(title), "verify_record", "invoke", ".el-table, table");
    v.VerifyNoError = v.ExtractTable = true;
    return v;
  };

  if (query) {
    auto& q = out.emplace_back(step("绑定查询条件并提取目标业务表格（核验列结构与分页完整性）",
                                    "table_extract", "extract_table", ".el-table, table"));
    q.VerifyNoError = q.ExtractTable = true;
  } else if (create) {
    const std::set<std::string> business_keys(c.business_key_fields.begin(), c.business_key_fields.end());
    for (const auto& f : c.fields) {
      if (!f.is_unique_key && !business_keys.contains(f.name)) continue;
      const std::string column = trimmedFirst({f.readback_column, f.label, f.name});
      auto& k = out.emplace_back(step("创建前按唯一业务键全表查重（" + column + "）", "precheck_duplicate",
                                      "invoke", ".el-table, table"));
      k.FieldLabel = column;
      k.ParameterRef = f.name;
    }
    auto& open =
        out.emplace_back(step("打开「" + open_text + "」表单弹窗", "open_modal", "click", open_selector));
    open.ButtonText = open_text;
    for (const auto* f : mutation) {
      auto& k3 = out.emplace_back(fieldStep(*f, "填写字段「" + fieldLabel(*f) + "」", "form_field"));
      k3.Optional = !f->required;
    }
    out.push_back(commitStep());
    out.push_back(readBack("写后回读核验新记录与服务端主键"));
  } else {
    auto& row =
        out.emplace_back(step("精确唯一定位目标记录并点击「" + row_text + "」（锁定修改前快照与稳定身份）",
                              "locate_unique_row", "click", ".el-table, table"));
    row.RowKeyParameter = row.ParameterRef = target_param;
    row.ButtonText = row_text;
    for (const auto* f : mutation) {
      auto& u2 = out.emplace_back(
          fieldStep(*f, "按补丁更新字段「" + fieldLabel(*f) + "」（未传保持原值）", "form_patch"));
      u2.Optional = true;
    }
    out.push_back(commitStep());
    out.push_back(readBack("按锁定稳定身份写后回读核验业务字段"));
  }
  return out;
}

std::vector<json::Object> buildParamMapsFromContract(const lc::CapabilityContract& contract) {
  std::vector<json::Object> out;
  out.push_back(
      json::Object{{"name", "login_account"}, {"description", "目标系统登录账号（已登录会话自动跳过）"}});
  out.push_back(
      json::Object{{"name", "login_password"}, {"description", "目标系统登录密码（已登录会话自动跳过）"}});
  for (const auto& f : contract.fields) {
    json::Value options;  // null when the field has none
    if (!f.enum_options.empty()) {
      json::Array list;
      for (const auto& o : f.enum_options) list.push_back(o);
      options = std::move(list);
    }
    out.push_back(json::Object{{"name", f.name},
                               {"label", f.label},
                               {"description", trimmedFirst({f.description, f.label})},
                               {"role", f.role},
                               {"control_type", f.control_type},
                               {"required", f.required},
                               {"allow_empty", f.allow_empty},
                               {"enum_options", std::move(options)}});
  }
  return out;
}

base::Result<Definition> finalizeCanonicalDefinition(Definition def) {
  def.content_hash.clear();
  // Through the JSON form and back, so every metadata value is plain JSON.
  auto value = json::ToValue(def);
  if (!value) return base::Fail(value.error());
  Definition plain;
  if (auto st = json::FromValue(*value, plain); !st) return base::Fail(st.error());
  return sealProposal(std::move(plain), {{.field_path = "transitions[0]",
                                          .evidence_refs = std::vector<std::string>{"contract:configured-v2"},
                                          .confidence = 0.99}});
}

std::string normalizeStepSelectorKey(std::string_view selector) {
  std::string t = base::TrimSpace(selector);
  std::string_view v = t;
  if (v.starts_with("body>div:nth-of-type(1)>"))
    v.remove_prefix(std::string_view("body>div:nth-of-type(1)>").size());
  if (v.starts_with("body>div>")) v.remove_prefix(std::string_view("body>div>").size());
  return base::TrimSpace(v);
}

std::pair<std::vector<softwareRobotStepView>, bool> collapseSequentialMenuWalkSteps(
    const std::vector<softwareRobotStepView>& steps, std::string_view module_name,
    std::string_view target_page_url) {
  const auto isMenuWalk = [](const softwareRobotStepView& s) {
    return s.StepTitle.starts_with(kMenuWalkTitlePrefix);
  };
  size_t walks = 0;
  bool navigation_with_url = false;
  for (const auto& s : steps) {
    if (isMenuWalk(s)) ++walks;
    if (s.StepKind == "navigation" && !base::TrimSpace(s.TargetPageURL).empty()) navigation_with_url = true;
  }
  bool changed = false;
  std::vector<softwareRobotStepView> list;
  if (walks > 0 && !(walks == 1 && navigation_with_url)) {
    bool replaced = false;
    for (const auto& s : steps) {
      if (!isMenuWalk(s)) {
        list.push_back(s);
        continue;
      }
      if (replaced) continue;
      replaced = true;
      softwareRobotStepView nav;
      nav.StepTitle = "进入目标业务页面";
      nav.StepKind = "navigation";
      nav.ActionType = "click";
      nav.Selector = ".el-menu-item, a";
      nav.ButtonText = std::string(module_name);
      nav.TargetPageURL = std::string(target_page_url);
      list.push_back(std::move(nav));
    }
    changed = true;
  } else {
    list = steps;
  }
  std::vector<softwareRobotStepView> result;
  for (auto& s : list) {
    if (!result.empty()) {
      auto& kept = result.back();
      const std::string key = normalizeStepSelectorKey(s.Selector);
      if (kept.ActionType == "click" && s.ActionType == "click" && !key.empty() &&
          key == normalizeStepSelectorKey(kept.Selector) && kept.StepKind != "navigation" &&
          s.StepKind != "navigation") {
        if (kept.StepKind == "click" && s.StepKind == "modal_commit") kept = std::move(s);
        changed = true;
        continue;
      }
    }
    result.push_back(std::move(s));
  }
  return {std::move(result), changed};
}

}  // namespace apps::marrowfin::adapter::coreapplication
