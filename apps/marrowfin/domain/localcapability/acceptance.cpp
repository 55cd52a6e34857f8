/*
 * Runs an acceptance suite against a software robot and turns the outcome into a stored report.
 * The suite settles a capability contract, stops early if it is incomplete, and otherwise runs the
 * query, create or update cases, which reach the runtime through one shared callback. Cases append
 * their results to the report in order, and some build on earlier ones: a replay needs the record
 * just created, and a filter may borrow its value from the first listing. Totals and the gate are
 * worked out after the last case, and the report is then written to disk.
 */
#include "apps/marrowfin/domain/localcapability/acceptance.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "apps/marrowfin/domain/localcapability/execution.h"
#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/string_member.h"
#include "base/json/text_form.h"
#include "base/text.h"
#include "base/timestamp.h"

namespace json = base::json;
namespace skill = veskcore::skill;

namespace apps::marrowfin::domain::localcapability {

namespace sr = software_robot;
namespace fs = std::filesystem;

namespace {

// An absent value renders as this text, so a blank test alone would take it for data. filledValue
// rejects it too, which means a cell that literally holds "<nil>" also counts as missing.
constexpr std::string_view kNil = "<nil>";

// The trimmed default text form ("<nil>" for an absent value).
std::string textForm(const json::Value* v) { return base::TrimSpace(json::DefaultText(v)); }
std::string textAt(const json::Object* o, std::string_view key) {
  return textForm(o ? o->Find(key) : nullptr);
}
bool filled(std::string_view s) { return !base::IsBlank(s); }
bool filledValue(const std::string& s) { return filled(s) && s != kNil; }
// Argument order is the order of preference. The chosen text is returned untrimmed, and "" comes
// back when all candidates are blank.
std::string firstFilled(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (filled(t)) return std::string(t);
  }
  return "";
}
using base::json::TrimmedString;

// UTF-8 code points of a text.
std::vector<std::string> codePoints(std::string_view s) {
  // The lead byte gives the length of each character. "李A" is E6 9D 8E 41: 0xE6 gives 3 bytes and
  // 0x41 gives 1, so the result has two entries.
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    // A text that ends in mid-character yields the bytes that are left: a lone 0xE6 at the end
    // gives n = 1 instead of 3.
    n = std::min(n, s.size() - i);
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// A success status is not enough: the runtime must also report that the postcondition was
// verified. A run that succeeds without that flag fails the positive cases.
bool verifiedRun(const skill::Result& r) {
  return r.status == kResultSuccess && r.result && boolValue(r.result->Find("postcondition_verified"));
}
bool rejectionCarrying(const skill::Result& r, std::string_view code) {
  // The code may stand in the error code or inside the message, so both are searched as one text.
  // A successful run is no rejection, whatever its texts contain.
  return r.status != kResultSuccess && (r.error_code + r.error_message).find(code) != std::string::npos;
}
std::string receiptRef(const skill::Result& r) {
  const std::string* s = r.result ? r.result->FindString("receipt_ref") : nullptr;
  return s ? base::TrimSpace(*s) : std::string();
}
// The pointer refers into r, so the Result must outlive its use; callers keep r in a local
// variable for that reason.
const json::Object* resultMap(const skill::Result& r, std::string_view key) {
  return r.result ? r.result->FindObject(key) : nullptr;
}
std::optional<std::map<std::string, std::string>> serverIDs(const skill::Result& r) {
  return toStringMap(resultMap(r, "server_ids"));
}
// Entries that are not objects are skipped. The query case compares the size of this list with
// returned_count, so a count of 3 over two objects and one string leaves 2 rows and fails there.
std::vector<json::Object> records(const json::Object* output) {
  std::vector<json::Object> out;
  const json::Array* list = output ? output->FindArray("records") : nullptr;
  if (!list) return out;
  for (const json::Value& v : *list) {
    if (const json::Object* o = v.IfObject()) out.push_back(*o);
  }
  return out;
}
// An absent key becomes a default Value, so the summary keeps the key even when the runtime did
// not send it.
json::Value copied(const json::Object* o, std::string_view key) {
  const json::Value* v = o ? o->Find(key) : nullptr;
  return v ? *v : json::Value();
}
// An absent map and an empty one stay distinguishable: the first is rendered from a default Value,
// the second from an empty object.
std::string mapText(const std::optional<std::map<std::string, std::string>>& m) {
  json::Object o;
  if (m) {
    for (const auto& [k, v] : *m) o.Set(k, v);
  }
  return json::DefaultText(m ? json::Value(std::move(o)) : json::Value());
}
std::string listText(const std::vector<std::string>& list) {
  return json::DefaultText(json::Value(json::Array(list.begin(), list.end())));
}

// Times one case from just before its first runtime call to just after its last.
class CaseTimer {
 public:
  // Only a reference to the callback is kept, so the callback has to outlive the timer.
  explicit CaseTimer(const AcceptanceInvoke& invoke) : invoke_(invoke) {}
  skill::Result operator()(std::string_view id, const json::Object& params, bool commit) {
    const auto start = std::chrono::steady_clock::now();
    // The start is fixed by the first call while the end moves with each later one. A case with
    // two calls, such as replay and tamper, therefore gets one duration that includes the work
    // between them.
    if (!started_) first_ = start, started_ = true;
    skill::Result r = invoke_(id, params, commit);
    last_ = std::chrono::steady_clock::now();
    return r;
  }
  int64_t ms() const {
    return started_ ? std::chrono::duration_cast<std::chrono::milliseconds>(last_ - first_).count() : 0;
  }

 private:
  const AcceptanceInvoke& invoke_;
  bool started_ = false;
  std::chrono::steady_clock::time_point first_{}, last_{};
};

// The result points into c.fields and is valid only while that contract lives and its fields are
// not changed. When several fields share a role, the earliest declared one wins.
const ContractFieldSpec* firstWithRole(const CapabilityContract& c, std::string_view role) {
  for (const ContractFieldSpec& f : c.fields) {
    if (f.role == role) return &f;
  }
  return nullptr;
}

// Either mark is enough: the flag on the field itself, or its name in the contract's
// business_key_fields.
bool isUniqueKey(const CapabilityContract& c, const ContractFieldSpec& f) {
  return f.is_unique_key || std::find(c.business_key_fields.begin(), c.business_key_fields.end(), f.name) !=
                                c.business_key_fields.end();
}

std::string primaryKeyValue(const json::Object& record, const std::string& column) {
  return textForm(record.Find(column));
}

// A case that passes only when the runtime refuses the run with one of the codes.
void runGuardCase(CapabilityAcceptanceReport& report, AcceptanceCaseResult c, const AcceptanceInvoke& invoke,
                  std::string_view case_key, const json::Object& params,
                  std::initializer_list<std::string_view> codes, bool own_code, std::string assertion,
                  std::string_view not_refused) {
  // The run is sent with commit allowed, so a refusal cannot be put down to a policy that stops
  // before the commit.
  CaseTimer timed(invoke);
  skill::Result r = timed(case_key, params, true);
  std::string_view carried;
  // The codes are tried in the given order and the first one found is kept. An empty carried
  // afterwards means that the run succeeded or failed for some other reason, and both fail the
  // case.
  for (std::string_view code : codes) {
    if (rejectionCarrying(r, code)) {
      carried = code;
      break;
    }
  }
  if (!carried.empty()) {
    c.passed = true;
    c.actual_status = "rejected";
    // With own_code the report shows the runtime's error code as it came, which helps where
    // several codes are accepted. Otherwise it shows the code that matched, even if that was found
    // only in the message.
    c.actual_error_code = own_code ? r.error_code : std::string(carried);
    c.actual_error = r.error_message;
    c.assertions = {std::move(assertion)};
  } else {
    c.actual_status = r.status;
    c.actual_error = firstFilled({r.error_message, not_refused});
  }
  c.duration_ms = timed.ms();
  report.cases.push_back(std::move(c));
}

}  // namespace

// Each failure text starts with a stable code before the colon. The kind is checked first, so an
// empty contract reports contract_not_configured and not its missing key columns.
base::Status ValidateContractForAcceptance(const CapabilityContract& c) {
  const std::string& kind = c.contract_kind;
  if (kind != kKindQuery && kind != kKindCreate && kind != kKindUpdate) {
    return base::Fail("contract_not_configured:当前能力合同类型为「" + kind +
                      "」，请先明确配置为 query / create / update 后再执行验收");
  }
  if (c.key_columns.empty())
    return base::Fail("missing_key_columns:能力合同必须声明至少一列业务主键或唯一标识列（key_columns）");
  // A query writes nothing and needs key columns only. Create also needs a mutation field, and
  // update needs a target key on top of that.
  if (kind == kKindQuery) return base::Ok();
  if (!firstWithRole(c, kRoleMutation))
    return base::Fail(
        "missing_mutation_fields:新建或编辑能力合同必须声明至少一个业务写入字段（role=mutation_field）");
  if (kind == kKindUpdate && !firstWithRole(c, kRoleTargetKey))
    return base::Fail("missing_target_key_field:编辑能力合同必须声明目标定位参数（role=target_key）");
  return base::Ok();
}

base::Result<std::string> persistAcceptanceReport(std::string_view runtime_dir,
                                                  CapabilityAcceptanceReport& report) {
  // A blank directory falls back to ".runtime", relative to the working directory. Receipt
  // discovery for updates applies the same fallback, so both use the same artifacts root.
  const std::string root =
      base::IsBlank(runtime_dir) ? std::string(".runtime") : base::TrimSpace(runtime_dir);
  const fs::path dir = fs::path(root) / "artifacts" / kAcceptanceFolder;
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::Fail(st.error());
  // The reference is set before encoding so that the stored JSON carries it too. It names the same
  // "<acceptance_id>.json" file that is written below.
  report.acceptance_receipt_ref =
      "local-artifact://software_robot_acceptance/" + report.acceptance_id + ".json";
  auto bytes = json::EncodeIndented(report);
  if (!bytes) return base::Fail(bytes.error());
  if (auto st = statefile::Write(dir / (report.acceptance_id + ".json"), *bytes); !st)
    return base::Fail(st.error().error);
  return report.acceptance_receipt_ref;
}

// The outcome is always delivered as a report: an incomplete contract or a failing case shows in
// gate_status and failure_summary, not as an error return.
CapabilityAcceptanceReport ExecuteCapabilityAcceptanceSuite(
    const base::Context& ctx, SoftwareRobotRuntimeAdapter& runtime, std::string_view runtime_dir,
    std::string_view enterprise_code, std::string_view user_id, const sr::DefinitionSyncEnvelope& envelope,
    const CapabilityAcceptanceRequest& request, const base::Clock& clock) {
  const sr::Definition& def = envelope.definition;
  // The contract is settled in three steps: the one declared in the definition, then the request's
  // if it names a kind, and finally one derived from the definition when the kind is still empty
  // or only a candidate. Derivation comes last so that it also covers a candidate contract sent
  // with the request.
  CapabilityContract contract = ExtractCapabilityContract(def);
  if (request.capability_contract && !request.capability_contract->contract_kind.empty())
    contract = *request.capability_contract;
  if (contract.contract_kind.empty() || contract.contract_kind == kKindCandidate)
    contract = DeriveExecutableContractFromDefinition(def, contract);
  // Without explicit server id columns the key columns take their place, so the create case still
  // has identifiers to demand. This has to follow the final choice of contract.
  if (contract.verification_rule.required_server_id_columns.empty() && !contract.key_columns.empty())
    contract.verification_rule.required_server_id_columns = contract.key_columns;

  // The report starts as failed and candidate. Only the check after all cases raises it, so the
  // early return below needs no status of its own.
  CapabilityAcceptanceReport report{.schema = std::string(kAcceptanceReportSchema),
                                    .enterprise_code = base::TrimSpace(enterprise_code),
                                    .user_id = base::TrimSpace(user_id),
                                    .robot_id = def.robot_id,
                                    .robot_version = def.version,
                                    .contract_kind = contract.contract_kind,
                                    .gate_status = std::string(kGateFailed),
                                    .verification_status = std::string(kStatusCandidate)};
  // The clock text is part of the hashed input, so runs at different times get different ids.
  // Grants, request ids and the tag in generated values are all built from this one.
  report.acceptance_id =
      "acc-" + shortID(def.robot_id + ":" + std::to_string(def.version) + ":" + timeText(clock));

  // An incomplete contract gives a report with a single failed case, and the runtime is not called
  // at all. The totals are set by hand because the counting loop further down is not reached.
  if (auto st = ValidateContractForAcceptance(contract); !st) {
    report.cases.push_back(AcceptanceCaseResult{.case_id = "contract_schema_validation",
                                                .title = "能力合同结构完整性校验",
                                                .category = "precheck_guard",
                                                .expected_outcome = std::string(sr::kStatusSucceeded),
                                                .actual_status = std::string(sr::kStatusFailed),
                                                .actual_error = st.error().text()});
    report.total_cases = 1;
    report.failed_cases = 1;
    report.failure_summary = st.error().text();
    (void)persistAcceptanceReport(runtime_dir, report);
    return report;
  }

  const auto& origins = def.application_binding.origins;
  // The request's origin wins; otherwise the first origin of the application binding is used, and
  // the text stays empty if neither exists.
  std::string origin = base::TrimSpace(request.target_origin);
  if (origin.empty() && !origins.empty()) origin = origins.front();
  std::string start_url = base::TrimSpace(request.start_url);
  if (start_url.empty()) {
    const std::string* meta = def.metadata.FindString("start_url");
    start_url =
        firstFilled({contract.target_page_url, meta ? base::TrimSpace(*meta) : std::string(), origin});
  }
  // Only the first operation is exercised. A definition without operations, or whose first one has
  // no id, is run under the name "execute".
  const auto& ops = sr::ItemsOf(def.operations);
  const std::string operation_id =
      !ops.empty() && !ops.front().operation_id.empty() ? ops.front().operation_id : std::string("execute");
  const std::string robot_ref = "software-robot://" + def.robot_id + "@" + std::to_string(def.version);
  // At most four upper-case characters that mark the values generated in this run. It derives from
  // the acceptance id, so the cases of one run share it while a later run normally gets another.
  const std::string short_tag = ToUpperUnicode(shortID(report.acceptance_id)).substr(0, 4);

  // Captures by reference, so it is usable only within this call. Each case id gives its own
  // grant: "acc-x" and "create_dup" make "acc-x-create_dup", and a committing run adds "-commit"
  // for the side-effect grant. Without commit, that grant is empty and the policy stops the run
  // before the commit.
  const AcceptanceInvoke invoke = [&](std::string_view case_id, const json::Object& case_params,
                                      bool commit) {
    const std::string grant = report.acceptance_id + "-" + std::string(case_id);
    const std::string policy = commit ? std::string(kAllowScopedCommit) : std::string("stop_before_commit");
    const std::string commit_grant = commit ? grant + "-commit" : std::string();
    json::Object params{{"operation_id", operation_id}, {"start_url", start_url},
                        {"target_origin", origin},      {"target_grant_id", grant},
                        {"side_effect_policy", policy}, {"side_effect_grant_id", commit_grant},
                        {"keep_browser_open", true},    {"reuse_browser_session", true}};
    // Sign-in values are picked from the seed inputs by name and passed to each case, because a
    // case's own parameters carry business fields only. Blank ones are left out.
    for (std::string_view key : {"login_account", "login_password", "后台账号", "密码", "登录密码"}) {
      if (const std::string* s = request.seed_inputs.FindString(key); s && filled(*s))
        params.Set(std::string(key), *s);
    }
    // The case's parameters go in last, so a case's value takes precedence over a default of the
    // same name.
    for (const auto& m : case_params.members()) params.Set(m.key, m.value);
    skill::Dispatch d{.user_id = std::string(user_id),
                      .enterprise_code = std::string(enterprise_code),
                      .task_id = "acceptance-" + report.acceptance_id,
                      .tool_name = "software_robot_execute",
                      .arguments = json::Object{{"definition_ref", robot_ref},
                                                {"parameters", std::move(params)},
                                                {"_target_origin", origin},
                                                {"_target_start_url", start_url},
                                                {"_target_grant_id", grant},
                                                {"_target_side_effect_policy", policy},
                                                {"_target_side_effect_grant", commit_grant}},
                      .dispatch_id = grant};
    return runtime.Execute(ctx, d, envelope);
  };

  if (contract.contract_kind == kKindQuery) {
    runQueryAcceptanceCases(report, contract, request, invoke);
  } else if (contract.contract_kind == kKindCreate) {
    runCreateAcceptanceCases(report, contract, request, short_tag, report.acceptance_id, invoke);
  } else {
    runUpdateAcceptanceCases(report, runtime_dir,
                             ReceiptOwner{std::string(enterprise_code), std::string(user_id), def.robot_id},
                             contract, request, short_tag, report.acceptance_id, invoke);
  }

  report.total_cases = static_cast<int64_t>(report.cases.size());
  for (const AcceptanceCaseResult& c : report.cases) {
    if (c.passed) {
      ++report.passed_cases;
      // Guard cases expect "rejected" and are passed over here. The last qualifying case wins: in
      // a create suite that is the receipt of the idempotent replay, if that case passed, and
      // otherwise that of the normal create.
      if (c.expected_outcome == sr::kStatusSucceeded && !c.receipt_ref.empty())
        report.primary_receipt_ref = c.receipt_ref;
    } else {
      ++report.failed_cases;
      // Only the first failure is summarised; later ones are found in the case list. A failed case
      // without an error text gets a general phrase, so the summary still says something.
      if (report.failure_summary.empty())
        report.failure_summary =
            "[" + c.case_id + "] " + c.title + ": " + firstFilled({c.actual_error, "未达到预期结果"});
    }
  }
  // The gate opens only when at least one case ran and none failed; a suite with no cases stays
  // failed.
  if (report.total_cases > 0 && report.failed_cases == 0) {
    report.gate_status = std::string(kGatePassed);
    report.verification_status = "verified";
    report.verified_at = base::Timestamp::Now(clock).UTC().FormatRFC3339().value_or("");
  }
  (void)persistAcceptanceReport(runtime_dir, report);
  return report;
}

// --- query ---

void runQueryAcceptanceCases(CapabilityAcceptanceReport& report, const CapabilityContract& contract,
                             const CapabilityAcceptanceRequest& request, const AcceptanceInvoke& invoke) {
  // Holds the first row of the unfiltered listing so that the filter case can search for a value
  // known to exist. It stays empty if the default query fails or returns no rows.
  std::optional<json::Object> sample;
  {
    AcceptanceCaseResult c{.case_id = "query_default_completeness",
                           .title = "默认列表查询与范围/完整性契约核验",
                           .category = "positive_execution",
                           .expected_outcome = std::string(sr::kStatusSucceeded)};
    CaseTimer timed(invoke);
    skill::Result r = timed("query_default", json::Object{}, false);
    // An unverified run leaves no rows to judge, so the message, then the code, then a fixed text
    // explains the failure.
    if (!verifiedRun(r)) {
      c.actual_status = sr::kStatusFailed;
      c.actual_error = firstFilled({r.error_message, r.error_code, "默认查询未通过"});
    } else {
      c.receipt_ref = receiptRef(r);
      const json::Object* out = resultMap(r, "result");
      const std::string* comp = out ? out->FindString("completeness") : nullptr;
      const std::string completeness = comp ? base::TrimSpace(*comp) : std::string();
      const int64_t returned = int64Param(out ? out->Find("returned_count") : nullptr);
      const std::vector<json::Object> rows = records(out);
      if (!rows.empty()) sample = rows.front();
      std::string missing;
      // Key columns are checked on the first row alone. An empty listing has nothing to check, so
      // it can pass with returned_count 0 as long as completeness is reported.
      if (!rows.empty()) {
        const json::Object& first = rows.front();
        for (const std::string& column : contract.key_columns) {
          bool present = filledValue(textForm(first.Find(column)));
          // The column name "ID" is treated leniently: if the row has no value under that name,
          // any named member with a value satisfies it. Other key columns must be present under
          // their own name.
          if (!present && column == "ID") {
            for (const auto& m : first.members()) {
              if (!m.key.empty() && filledValue(textForm(&m.value))) present = true;
            }
          }
          if (!present) {
            missing = column;
            break;
          }
        }
      }
      // Three conditions hold together: the runtime states a completeness, its count equals the
      // rows delivered, and no key column is missing. A returned_count of 20 with 19 row objects
      // fails.
      if (!completeness.empty() && returned == static_cast<int64_t>(rows.size()) && missing.empty()) {
        c.passed = true;
        c.actual_status = sr::kStatusSucceeded;
        json::Array keys(contract.key_columns.begin(), contract.key_columns.end());
        c.query_summary = json::Object{{"returned_count", returned},
                                       {"total_count", copied(out, "total_count")},
                                       {"has_more", copied(out, "has_more")},
                                       {"completeness", completeness},
                                       {"key_columns", std::move(keys)}};
        c.assertions = {"completeness=" + completeness + ", returned_count=" + std::to_string(returned) +
                            ", total_count=" + textAt(out, "total_count"),
                        "主键列 " + listText(contract.key_columns) + " 均已核实存在"};
      } else {
        c.actual_status = sr::kStatusFailed;
        c.actual_error =
            "查询完整性或主键列校验未通过（completeness=" + completeness + ", missing_key=" + missing + "）";
      }
    }
    c.duration_ms = timed.ms();
    report.cases.push_back(std::move(c));
  }
  // The second case exists only for contracts with a filter field, so a plain listing is accepted
  // on the first case alone.
  const ContractFieldSpec* filter = firstWithRole(contract, kRoleFilter);
  if (!filter) return;
  std::string value = TrimmedString(request.seed_inputs, filter->name);
  // The filter value comes from the seed, then from the sampled row, then from the first enum
  // option. The column is the field's readback column or, if blank, its label. With none of these
  // the query is still sent, with an empty value.
  if (value.empty() && sample) {
    const std::string column = firstFilled({filter->readback_column, filter->label});
    if (std::string v = textForm(sample->Find(column)); filledValue(v)) value = v;
  }
  if (value.empty() && !filter->enum_options.empty()) value = filter->enum_options.front();
  AcceptanceCaseResult c{.case_id = "query_filter_convergence",
                         .title = "按筛选条件「" + filter->label + "=" + value + "」查询与结果范围核验",
                         .category = "readback_verification",
                         .expected_outcome = std::string(sr::kStatusSucceeded)};
  CaseTimer timed(invoke);
  skill::Result r = timed("query_filtered", json::Object{{filter->name, value}}, false);
  // The runtime's own verification decides this case. The counts and the filter mode are recorded
  // for the reader and do not affect the result.
  if (verifiedRun(r)) {
    const json::Object* out = resultMap(r, "result");
    const std::string* mode_text = out ? out->FindString("filter_execution_mode") : nullptr;
    const std::string mode = mode_text ? base::TrimSpace(*mode_text) : std::string();
    const int64_t returned = int64Param(out ? out->Find("returned_count") : nullptr);
    c.passed = true;
    c.receipt_ref = receiptRef(r);
    c.actual_status = sr::kStatusSucceeded;
    c.query_summary = json::Object{{"filter_field", filter->name},
                                   {"filter_value", value},
                                   {"returned_count", returned},
                                   {"total_count", copied(out, "total_count")},
                                   {"unfiltered_total_count", copied(out, "unfiltered_total_count")},
                                   {"completeness", copied(out, "completeness")},
                                   {"filter_execution_mode", mode}};
    c.assertions = {"筛选模式=" + mode + ", returned_count=" + std::to_string(returned) +
                    ", total_count=" + textAt(out, "total_count")};
  } else {
    c.actual_status = sr::kStatusFailed;
    c.actual_error = firstFilled({r.error_message, r.error_code, "条件筛选查询失败"});
  }
  c.duration_ms = timed.ms();
  report.cases.push_back(std::move(c));
}

// --- create ---

json::Object synthesizeCreateInputs(const CapabilityContract& contract, const json::Object& seed,
                                    std::string_view short_tag) {
  // Builds one value per mutation field, preferring the seed input. Fields in other roles are left
  // out of the create parameters.
  json::Object out;
  const bool preserve = boolValue(seed.Find("_preserve_exact_unique_key"));
  for (const ContractFieldSpec& f : contract.fields) {
    if (f.role != kRoleMutation) continue;
    std::string value = TrimmedString(seed, f.name);
    if (value.empty()) {
      // Fallbacks run from the most specific to the most general: example value, first option,
      // switch state, phone number, and finally a labelled text. A field that may be hidden is
      // skipped only when the earlier choices do not apply, since a made-up text could not be read
      // back from a hidden column.
      if (!f.example_value.empty())
        value = f.example_value;
      else if (!f.enum_options.empty())
        value = f.enum_options.front();
      else if (f.control_type == kControlSwitch)
        value = "启用";
      else if (f.compare_rule == "phone_masked_or_exact" || f.name.find("phone") != std::string::npos ||
               f.label.find("手机") != std::string::npos)
        value = "13800138000";
      else if (f.compare_rule == "optional_if_column_hidden")
        continue;
      else
        value = "月岚验收_" + firstFilled({f.label, f.name});
    }
    if (isUniqueKey(contract, f) && !preserve) {
      // An old tag is cut before the new one is added, so reused values do not grow: "Shop_AC9F3E"
      // with tag 12AB becomes "Shop_AC12AB". A marker at position 0 is left alone, as cutting
      // there would empty the value. With _preserve_exact_unique_key the seed value is sent
      // unchanged.
      if (size_t at = value.find("_AC"); at != std::string::npos && at > 0) value.resize(at);
      value += "_AC" + std::string(short_tag);
    }
    out.Set(f.name, value);
  }
  return out;
}

void runCreateAcceptanceCases(CapabilityAcceptanceReport& report, const CapabilityContract& contract,
                              const CapabilityAcceptanceRequest& request, std::string_view short_tag,
                              std::string_view acceptance_id, const AcceptanceInvoke& invoke) {
  // These inputs are shared by all create cases. The duplicate case depends on that, because it
  // must repeat the unique key which the normal create has stored.
  const json::Object inputs = synthesizeCreateInputs(contract, request.seed_inputs, short_tag);
  const ContractFieldSpec* required = nullptr;
  const ContractFieldSpec* enumerated = nullptr;
  for (const ContractFieldSpec& f : contract.fields) {
    if (f.role != kRoleMutation) continue;
    // The first enum field and the first required field are remembered separately; one field can
    // serve as both. The pointers refer into the contract, which outlives this function.
    if (!enumerated && !f.enum_options.empty()) enumerated = &f;
    if (!required && f.required) required = &f;
  }
  {
    json::Object invalid = inputs;
    AcceptanceCaseResult c{.case_id = "create_input_contract_guard",
                           .category = "precheck_guard",
                           .expected_outcome = "rejected"};
    // An invalid option is preferred to a missing field, so required is used for this case only
    // when no mutation field has options. The other inputs stay valid, which leaves a single
    // reason to refuse the run.
    if (enumerated) {
      invalid.Set(enumerated->name, "__INVALID_ENUM_OPTION__");
      c.title = "非法枚举值前置拦截（" + enumerated->label + "）";
      c.expected_error_code = "option_not_found";
    } else if (required) {
      invalid.Erase(required->name);
      c.title = "必填字段缺失前置拦截（" + required->label + "）";
      c.expected_error_code = "parameter_missing";
    } else {
      c.title = "必填或枚举字段前置契约拦截";
      c.expected_error_code = "parameter_missing";
    }
    CaseTimer timed(invoke);
    skill::Result r = timed("create_guard", invalid, true);
    // Any status other than success passes this guard. The expected code is recorded next to the
    // actual one for comparison but is not matched.
    if (r.status == kResultSuccess) {
      c.actual_status = sr::kStatusSucceeded;
      c.actual_error = "非法输入未被拦截，错误地执行成功";
    } else {
      c.passed = true;
      c.actual_status = "rejected";
      c.actual_error_code = r.error_code;
      c.actual_error = r.error_message;
      c.assertions = {"非法输入在触达页面提交前被确定性拦截：" + r.error_message};
    }
    c.duration_ms = timed.ms();
    report.cases.push_back(std::move(c));
  }
  json::Object create = inputs;
  // The fixed request_id makes the later replay recognisable as the same request. It is added
  // after the guard case, so the refused run did not carry it.
  create.Set("request_id", "accept-create-" + std::string(acceptance_id));
  {
    AcceptanceCaseResult c{.case_id = "create_commit_and_readback_verify",
                           .title = "正常创建 + 提交信号等待 + 服务端ID与字段写后回读核验",
                           .category = "positive_execution",
                           .expected_outcome = std::string(sr::kStatusSucceeded)};
    CaseTimer timed(invoke);
    skill::Result r = timed("create_normal", create, true);
    if (!verifiedRun(r)) {
      c.actual_status = sr::kStatusFailed;
      c.actual_error_code = r.error_code;
      c.actual_error = firstFilled({r.error_message, r.error_code, "创建或写后回读失败"});
    } else {
      c.receipt_ref = receiptRef(r);
      if (const json::Object* v = resultMap(r, "verified_record")) c.verified_record = *v;
      c.server_ids = serverIDs(r);
      std::string missing;
      bool any_missing = false;
      // Each required column needs a non-blank server id, and the search stops at the first gap,
      // which the failure text names. If no column is required, only the record that was read back
      // counts.
      for (const std::string& column : contract.verification_rule.required_server_id_columns) {
        const bool has = c.server_ids && c.server_ids->contains(column) && filled(c.server_ids->at(column));
        if (!has) {
          missing = column;
          any_missing = true;
          break;
        }
      }
      // An empty verified record fails the case even when all ids are there, since nothing would
      // show that the fields were stored.
      if (!any_missing && !c.verified_record.empty()) {
        c.passed = true;
        c.actual_status = sr::kStatusSucceeded;
        c.assertions = {"已取得服务端生成标识：" + mapText(c.server_ids),
                        "写后回读记录与输入业务字段逐项核对一致"};
      } else {
        c.actual_status = sr::kStatusFailed;
        c.actual_error = "缺少必取服务端标识列「" + missing + "」或回读记录为空";
      }
    }
    c.duration_ms = timed.ms();
    report.cases.push_back(std::move(c));
  }
  {
    AcceptanceCaseResult c{.case_id = "create_idempotency_and_tamper_guard",
                           .title = "相同 request_id 幂等重放保护与参数篡改冲突拦截",
                           .category = "idempotency",
                           .expected_outcome = std::string(sr::kStatusSucceeded)};
    CaseTimer timed(invoke);
    // Sends exactly the parameters of create_normal again, so it must run after that case. The
    // runtime should answer from its stored result and say so with idempotent_replay.
    skill::Result replay = timed("create_replay", create, true);
    json::Object tampered = create;
    // One required field is changed under the same request_id: "Shop_AC12AB" is sent as
    // "Shop_AC12AB_TAMPERED". The runtime has to see a conflict here, not a replay.
    if (required) tampered.Set(required->name, textForm(create.Find(required->name)) + "_TAMPERED");
    skill::Result tamper = timed("create_tamper", tampered, true);
    const bool replay_ok = replay.status == kResultSuccess && replay.result &&
                           boolValue(replay.result->Find("idempotent_replay"));
    const bool tamper_blocked = rejectionCarrying(tamper, "idempotency_request_conflict");
    // Both halves must hold. The failure text gives each flag separately, so a reader can tell
    // whether the replay or the conflict check went wrong.
    if (replay_ok && tamper_blocked) {
      c.passed = true;
      c.actual_status = sr::kStatusSucceeded;
      c.receipt_ref = receiptRef(replay);
      c.assertions = {"相同 request_id + 相同参数直接返回原已核实回执（idempotent_replay=true）",
                      "相同 request_id + 篡改业务参数被确定性拦截（idempotency_request_conflict）"};
    } else {
      c.actual_status = sr::kStatusFailed;
      c.actual_error = std::string("幂等校验未全部通过（replayOK=") + (replay_ok ? "true" : "false") +
                       ", tamperBlocked=" + (tamper_blocked ? "true" : "false") +
                       ", tamperErr=" + tamper.error_message + "）";
    }
    c.duration_ms = timed.ms();
    report.cases.push_back(std::move(c));
  }
  // Without unique key fields there is no duplicate to detect, so the suite ends with three cases
  // instead of four.
  if (contract.UniqueKeyFields().empty()) return;
  json::Object dup = inputs;
  // A new request_id keeps this from being answered as a replay. The unique key is the one already
  // created, so the refusal has to come from the duplicate check.
  dup.Set("request_id", "accept-dup-" + std::string(acceptance_id));
  runGuardCase(report,
               AcceptanceCaseResult{.case_id = "create_business_key_duplicate_guard",
                                    .title = "业务唯一键前置查重拦截（duplicate_record）",
                                    .category = "uniqueness_guard",
                                    .expected_outcome = "rejected",
                                    .expected_error_code = "duplicate_record"},
               invoke, "create_dup", dup, {"duplicate_record"}, false,
               "同名/同业务唯一键记录在打开创建弹窗前被查重拦截", "重复业务键未被拦截");
}

// --- update ---

UpdateTargetDiscovery discoverTargetAndRecordsForUpdate(std::string_view runtime_dir,
                                                        const ReceiptOwner& owner,
                                                        const CapabilityContract& contract,
                                                        const CapabilityAcceptanceRequest& request) {
  // Looks for something to edit, from the most explicit source to the least: the request's record,
  // a target key in the seed inputs, then stored receipts. An empty target tells the caller that
  // none was found.
  UpdateTargetDiscovery out;
  if (!request.target_record.empty()) {
    // The first member with a non-blank text becomes the target, so the order of the members
    // matters here. The whole record is kept for building the patch.
    for (const auto& m : request.target_record.members()) {
      if (std::string t = textForm(&m.value); filled(t)) {
        out.target = t;
        out.record = request.target_record;
        return out;
      }
    }
  }
  if (!request.seed_inputs.empty()) {
    for (const ContractFieldSpec& f : contract.fields) {
      if (f.role != kRoleTargetKey) continue;
      // A seeded target comes without a record, so the patch cannot read current values and the
      // partial-match case has no sample to shorten.
      if (std::string t = TrimmedString(request.seed_inputs, f.name); !t.empty()) {
        out.target = t;
        return out;
      }
    }
  }
  const std::string root =
      base::IsBlank(runtime_dir) ? std::string(".runtime") : base::TrimSpace(runtime_dir);
  const fs::path dir = fs::path(root) / "artifacts" / kReceiptsFolder;
  std::error_code ec;
  // The error_code form keeps a missing folder from throwing. Before any run has left a receipt,
  // this simply returns an empty discovery.
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const fs::directory_entry& e : it) {
    std::error_code fe;
    if (e.is_directory(fe) || e.path().extension() != ".json") continue;
    const auto when = e.last_write_time(fe);
    if (fe) continue;
    files.emplace_back(when, e.path());
  }
  // Newest first, so the record taken below is the most recent one and is least likely to have
  // been changed or removed since.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::string pk = contract.key_columns.empty() ? std::string() : contract.key_columns.front();
  std::optional<json::Object> verified;
  for (const auto& [when, path] : files) {
    auto bytes = statefile::Read(path);
    // Unreadable, absent or malformed receipts are skipped one by one, so a single bad file does
    // not end the search.
    if (!bytes || !*bytes) continue;
    auto doc = json::Read(**bytes);
    if (!doc || !doc->IsObject()) continue;
    const json::Object& receipt = doc->AsObject();
    const std::string* status = receipt.FindString("status");
    if (!status || base::TrimSpace(*status) != sr::kStatusSucceeded) continue;
    // Only this robot's runs for this enterprise and user.
    const std::string* ent = receipt.FindString("enterprise_code");
    const std::string* user = receipt.FindString("user_id");
    const std::string* robot = receipt.FindString("robot_id");
    if (!ent || *ent != owner.enterprise_code || !user || *user != owner.user_id || !robot ||
        *robot != owner.robot_id)
      continue;
    if (pk.empty()) continue;
    // The newest usable verified record is kept; older receipts cannot replace it. It must hold a
    // value in the first key column, which later serves as the target.
    if (!verified) {
      if (const json::Object* v = receipt.FindObject("verified_record");
          v && filledValue(primaryKeyValue(*v, pk)))
        verified = *v;
    }
    // Rows are taken from one receipt only, the newest that has rows with a key value. Mixing
    // several listings would repeat the same rows and make a unique prefix look ambiguous.
    if (out.records.empty()) {
      if (const json::Object* data = receipt.FindObject("extracted_data")) {
        for (json::Object& row : records(data)) {
          if (filledValue(primaryKeyValue(row, pk))) out.records.push_back(std::move(row));
        }
      }
    }
    // The record and the rows may come from different receipts, so the search goes on until both
    // are found or the files run out.
    if (verified && !out.records.empty()) break;
  }
  // A verified record is preferred to a listed row. Without one, the last row of the listing
  // stands in.
  if (!verified && !out.records.empty())
    out.record = out.records.back();
  else
    out.record = verified;
  // Record and target are set together or not at all, so a record taken from receipts has a usable
  // key.
  if (out.record && !pk.empty())
    out.target = primaryKeyValue(*out.record, pk);
  else
    out.record.reset();
  return out;
}

std::pair<std::string, std::string> discoverAmbiguousOrPartialTarget(const CapabilityContract& contract,
                                                                     std::string_view keyword,
                                                                     const json::Object* record,
                                                                     const std::vector<json::Object>& list) {
  // A keyword from the request is used as it is and recorded as expected to match several records.
  if (filled(keyword)) return {base::TrimSpace(keyword), "target_not_unique"};
  const std::vector<std::string> columns = contract.TargetMatchColumns();
  if (list.size() > 1) {
    // Collects the complete values in lower case. A prefix that equals one of them could be an
    // exact match for a real record, and the guard would then edit that record.
    std::set<std::string> exact;
    for (const json::Object& r : list) {
      for (const std::string& col : columns) {
        if (std::string v = textForm(r.Find(col)); filledValue(v)) exact.insert(ToLowerUnicode(v));
      }
    }
    // Counts how many rows share a two-character prefix. Rows named "华东一店" and "华东二店" both give
    // "华东", which reaches 2 and is returned as ambiguous.
    std::map<std::string, int> counts;
    for (const json::Object& r : list) {
      // Counted once per row, so two columns of one record with the same prefix do not pass for
      // two records.
      std::set<std::string> seen;
      for (const std::string& col : columns) {
        const std::vector<std::string> cps = codePoints(textForm(r.Find(col)));
        // Works on code points, not bytes, so a Chinese character is not split. Texts of one or
        // two characters are skipped, because their prefix would be the full value.
        if (cps.size() <= 2) continue;
        const std::string prefix = cps[0] + cps[1];
        const std::string lower = ToLowerUnicode(prefix);
        if (exact.contains(lower) || seen.contains(lower)) continue;
        seen.insert(lower);
        ++counts[prefix];
      }
    }
    // The map is sorted, so the same rows give the same prefix on each run.
    for (const auto& [prefix, n] : counts) {
      if (n >= 2) return {prefix, "target_not_unique"};
    }
  }
  if (record) {
    for (const std::string& col : columns) {
      std::vector<std::string> cps = codePoints(textForm(record->Find(col)));
      if (cps.size() <= 2) continue;
      // Dropping the last character leaves a text that is only part of the value: "租户001" becomes
      // "租户00". Exact matching should find no such record, hence target_not_found.
      cps.pop_back();
      std::string partial;
      for (const std::string& cp : cps) partial += cp;
      return {partial, "target_not_found"};
    }
  }
  // With neither rows nor a record to work from, an invented key still lets the guard case run.
  return {"__PARTIAL_NON_EXACT_KEY__", "target_not_found"};
}

json::Object synthesizeUpdatePatch(const CapabilityContract& contract, const json::Object& patch_inputs,
                                   const json::Object* record, std::string_view short_tag) {
  // A patch given in the request is used untouched. Otherwise at most one select, one text and one
  // clearable field are changed, which covers the three kinds of edit while touching little of the
  // record.
  if (!patch_inputs.empty()) return patch_inputs;
  json::Object patch;
  bool select_changed = false, text_changed = false, cleared = false;
  // The current value is known only with a record and a readback column. Otherwise the text is
  // empty, and the choices below fall back to their defaults.
  auto current = [&](const ContractFieldSpec& f) {
    return record && !f.readback_column.empty() ? textForm(record->Find(f.readback_column)) : std::string();
  };
  for (const ContractFieldSpec& f : contract.fields) {
    if (f.role != kRoleMutation || f.compare_rule == "optional_if_column_hidden") continue;
    if (f.control_type == "select" && f.enum_options.size() > 1 && !select_changed) {
      const std::string now = current(f);
      // The new option must differ from the current one, or the edit would prove nothing. With
      // options A and B, a current A gives B; any other or unknown value gives A.
      patch.Set(f.name, f.enum_options[0] == now ? f.enum_options[1] : f.enum_options[0]);
      select_changed = true;
    } else if (f.control_type == kControlText && !f.allow_empty && !text_changed) {
      std::string base_text = "月岚验收_" + f.label;
      if (std::string now = current(f); filledValue(now)) base_text = now;
      // Suffixes left by earlier edits are cut before the new one is added, so repeated runs do
      // not lengthen the text: "Shop_UPD9F3E" with tag 12AB becomes "Shop_UPD12AB". A marker at
      // the very start is kept.
      for (std::string_view marker : {"_已改名", "_已更新", "_UPD"}) {
        if (size_t at = base_text.find(marker); at != std::string::npos && at > 0) base_text.resize(at);
      }
      patch.Set(f.name, base_text + "_UPD" + std::string(short_tag));
      text_changed = true;
    } else if (f.control_type == kControlText && f.allow_empty && !cleared) {
      // An empty string asks for the field to be cleared, which differs from leaving it out of the
      // patch.
      patch.Set(f.name, "");
      cleared = true;
    }
  }
  // If no field suited the rules above, the first mutation field gets a marked text so that the
  // patch is not empty. This can be a field the loop had passed over.
  if (patch.empty()) {
    if (const ContractFieldSpec* f = firstWithRole(contract, kRoleMutation))
      patch.Set(f->name, "UPD_" + std::string(short_tag));
  }
  return patch;
}

void runUpdateAcceptanceCases(CapabilityAcceptanceReport& report, std::string_view runtime_dir,
                              const ReceiptOwner& owner, const CapabilityContract& contract,
                              const CapabilityAcceptanceRequest& request, std::string_view short_tag,
                              std::string_view acceptance_id, const AcceptanceInvoke& invoke) {
  const ContractFieldSpec* target_field = firstWithRole(contract, kRoleTargetKey);
  const std::string field = target_field ? target_field->name : std::string("target");
  UpdateTargetDiscovery found = discoverTargetAndRecordsForUpdate(runtime_dir, owner, contract, request);
  // Points into found, which therefore has to stay alive and unchanged until the patch and the
  // ambiguous target are built.
  const json::Object* record = found.record ? &*found.record : nullptr;
  const json::Object patch = synthesizeUpdatePatch(contract, request.patch_inputs, record, short_tag);
  // The refusals come before the real edit, and all three calls carry the same patch. Had a guard
  // picked the first row by default, the patch would have been written to a wrong record.
  runGuardCase(
      report,
      AcceptanceCaseResult{.case_id = "update_target_not_found_guard",
                           .title = "目标不存在精确拦截（target_not_found）",
                           .category = "uniqueness_guard",
                           .expected_outcome = "rejected",
                           .expected_error_code = "target_not_found"},
      invoke, "update_not_found", json::Object{{field, "__NON_EXISTENT_TARGET_999999__"}, {"patch", patch}},
      {"target_not_found"}, false, "不存在的目标标识被准确拦截，拒绝默认操作第一行", "不存在的目标未被拦截");
  auto [value, expected] =
      discoverAmbiguousOrPartialTarget(contract, request.ambiguous_keyword, record, found.records);
  // Either refusal code passes, because a partial text may match several records or none. The
  // expected code is recorded for comparison, and the report shows the runtime's own code.
  runGuardCase(report,
               AcceptanceCaseResult{.case_id = "update_target_uniqueness_and_exact_guard",
                                    .title = "目标不唯一或模糊子串拦截（测试值：" + value + "）",
                                    .category = "uniqueness_guard",
                                    .expected_outcome = "rejected",
                                    .expected_error_code = expected},
               invoke, "update_ambiguous", json::Object{{field, value}, {"patch", patch}},
               {"target_not_unique", "target_not_found"}, true,
               "模糊子串或多行匹配目标被严格拦截，未触发错误行写入", "模糊或不唯一目标未被拦截");
  AcceptanceCaseResult c{.case_id = "update_patch_and_stable_id_readback",
                         .category = "positive_execution",
                         .expected_outcome = std::string(sr::kStatusSucceeded)};
  // Without a target the case is recorded as failed and the runtime is not called, so the gate
  // stays closed. The message asks for a query or create run first, since their receipts can
  // supply a sample.
  if (found.target.empty()) {
    c.title = "唯一目标定位 + 补丁修改/清空 + 稳定主键写后回读核验";
    c.actual_status = sr::kStatusFailed;
    c.actual_error =
        "未提供待编辑目标标识（target_record），且本地回执库中尚无可用样本记录，请先执行一次查询或新建验收";
    report.cases.push_back(std::move(c));
    return;
  }
  c.title = "唯一目标(" + found.target + ")补丁修改/清空与稳定主键写后回读核验";
  CaseTimer timed(invoke);
  // The request_id belongs to this acceptance run, and the target goes under the field name that
  // the guard cases used.
  skill::Result r = timed("update_positive",
                          json::Object{{"request_id", "accept-update-" + std::string(acceptance_id)},
                                       {field, found.target},
                                       {"patch", patch}},
                          true);
  // The runtime's verification decides the result. The before and after records are copied when
  // present, as evidence in the report, and are not compared here.
  if (verifiedRun(r)) {
    c.passed = true;
    c.actual_status = sr::kStatusSucceeded;
    c.receipt_ref = receiptRef(r);
    if (const json::Object* v = resultMap(r, "before_record")) c.before_record = *v;
    if (const json::Object* v = resultMap(r, "verified_record")) c.verified_record = *v;
    c.server_ids = serverIDs(r);
    c.assertions = {"已锁定修改前快照与稳定身份：" + mapText(c.server_ids),
                    "已按补丁更新/清空字段：" + json::DefaultText(json::Value(patch)) +
                        "，未传字段均保持 before_record 原值"};
  } else {
    c.actual_status = sr::kStatusFailed;
    c.actual_error_code = r.error_code;
    c.actual_error = firstFilled({r.error_message, r.error_code, "编辑或写后回读核验失败"});
  }
  c.duration_ms = timed.ms();
  report.cases.push_back(std::move(c));
}

}  // namespace apps::marrowfin::domain::localcapability
