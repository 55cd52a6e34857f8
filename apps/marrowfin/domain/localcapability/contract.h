// Capability contracts: what business operation one robot definition performs on a list
// page (query, create or update), which fields it takes in which role and how a result is
// verified. A contract lives in the definition's metadata under "capability_contract";
// when none is configured a candidate is derived. Every function is pure and never fails.
//   auto contract = localcapability::ExtractCapabilityContract(def);
//   if (contract.contract_kind == localcapability::kKindCandidate)
//     contract = localcapability::DeriveExecutableContractFromDefinition(def, contract);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "software_robot/model.h"

namespace apps::marrowfin::domain::localcapability {

inline constexpr std::string_view kContractSchema = "lunari.capability_contract.v1";
inline constexpr std::string_view kKindQuery = "query";
inline constexpr std::string_view kKindCreate = "create";
inline constexpr std::string_view kKindUpdate = "update";
inline constexpr std::string_view kKindCandidate = "candidate_action";
inline constexpr std::string_view kStatusCandidate = "candidate";

inline constexpr std::string_view kRoleTargetKey = "target_key";
inline constexpr std::string_view kRoleMutation = "mutation_field";
inline constexpr std::string_view kRoleFilter = "filter";

inline constexpr std::string_view kFilterModePageStrict = "page_controls_strict";
inline constexpr std::string_view kCompareContains = "contains";
inline constexpr std::string_view kCompareExact = "exact";
inline constexpr std::string_view kCompareSwitch = "switch_status";
inline constexpr std::string_view kControlSwitch = "switch";
inline constexpr std::string_view kControlText = "text";

struct ContractFieldSpec {
  std::string name{}, label{};
  std::vector<std::string> aliases{};
  std::string description{}, placeholder{}, selector{}, role{}, control_type{}, form_scope{};
  bool required = false, allow_empty = false, is_unique_key = false;
  std::vector<std::string> enum_options{};
  std::string example_value{}, readback_column{}, compare_rule{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ContractFieldSpec;
    return json::Fields(json::Field("name", &R::name), json::Field("label", &R::label),
                        json::Field("aliases", &R::aliases, json::kOmitEmpty),
                        json::Field("description", &R::description, json::kOmitEmpty),
                        json::Field("placeholder", &R::placeholder, json::kOmitEmpty),
                        json::Field("selector", &R::selector, json::kOmitEmpty),
                        json::Field("role", &R::role), json::Field("control_type", &R::control_type),
                        json::Field("form_scope", &R::form_scope, json::kOmitEmpty),
                        json::Field("required", &R::required), json::Field("allow_empty", &R::allow_empty),
                        json::Field("is_unique_key", &R::is_unique_key, json::kOmitEmpty),
                        json::Field("enum_options", &R::enum_options, json::kOmitEmpty),
                        json::Field("example_value", &R::example_value, json::kOmitEmpty),
                        json::Field("readback_column", &R::readback_column, json::kOmitEmpty),
                        json::Field("compare_rule", &R::compare_rule, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ContractFieldSpec);

struct ContractVerificationSpec {
  std::string method{};
  std::vector<std::string> required_server_id_columns{}, expected_table_columns{};
  int64_t wait_timeout_ms = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ContractVerificationSpec;
    return json::Fields(
        json::Field("method", &R::method),
        json::Field("required_server_id_columns", &R::required_server_id_columns, json::kOmitEmpty),
        json::Field("expected_table_columns", &R::expected_table_columns, json::kOmitEmpty),
        json::Field("wait_timeout_ms", &R::wait_timeout_ms, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ContractVerificationSpec);

struct CapabilityContract {
  std::string schema{}, contract_kind{}, verification_status{}, last_verified_receipt_ref{},
      last_verified_at{}, last_acceptance_report_ref{}, target_page_url{}, navigation_menu_text{},
      navigation_selector{}, open_modal_button_text{}, open_modal_selector{}, row_action_button_text{},
      commit_button_text{}, commit_button_selector{}, query_filter_mode{};
  std::vector<std::string> key_columns{}, business_key_fields{};
  std::string on_existing_policy{};
  std::vector<ContractFieldSpec> fields{};
  ContractVerificationSpec verification_rule{};

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityContract;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("schema", &R::schema), json::Field("contract_kind", &R::contract_kind),
                        json::Field("verification_status", &R::verification_status),
                        json::Field("last_verified_receipt_ref", &R::last_verified_receipt_ref, o),
                        json::Field("last_verified_at", &R::last_verified_at, o),
                        json::Field("last_acceptance_report_ref", &R::last_acceptance_report_ref, o),
                        json::Field("target_page_url", &R::target_page_url, o),
                        json::Field("navigation_menu_text", &R::navigation_menu_text, o),
                        json::Field("navigation_selector", &R::navigation_selector, o),
                        json::Field("open_modal_button_text", &R::open_modal_button_text, o),
                        json::Field("open_modal_selector", &R::open_modal_selector, o),
                        json::Field("row_action_button_text", &R::row_action_button_text, o),
                        json::Field("commit_button_text", &R::commit_button_text, o),
                        json::Field("commit_button_selector", &R::commit_button_selector, o),
                        json::Field("query_filter_mode", &R::query_filter_mode, o),
                        json::Field("key_columns", &R::key_columns, o),
                        json::Field("business_key_fields", &R::business_key_fields, o),
                        json::Field("on_existing_policy", &R::on_existing_policy, o),
                        json::Field("fields", &R::fields, o),
                        json::Field("verification_rule", &R::verification_rule));
  }

  // The first field whose name, label or alias equals the trimmed argument without
  // regard to case; none for a blank argument.
  std::optional<ContractFieldSpec> ContractFieldByName(std::string_view name_or_label) const;
  // Fields marked unique or named in business_key_fields, in order.
  std::vector<ContractFieldSpec> UniqueKeyFields() const;
  // Field name and label → the column the field is read back from.
  std::map<std::string, std::string> BusinessKeyColumnMap() const;
  // Columns in which a target record is looked for, without repeats.
  std::vector<std::string> TargetMatchColumns() const;
  // The table column holding the value passed under an input key; empty when none fits.
  std::string ResolveTargetColumnForKey(std::string_view key) const;
};
BASE_JSON_RECORD_CODEC(CapabilityContract);

// The contract of a definition: the configured one with the metadata's verification
// state laid over it, else the candidate skeleton.
CapabilityContract ExtractCapabilityContract(const software_robot::Definition& definition);
CapabilityContract DeriveCandidateContractSkeleton(const software_robot::Definition& definition);
// base completed from the definition so that it can run: kind inferred for a candidate,
// page, key columns and fields filled where base leaves them empty.
CapabilityContract DeriveExecutableContractFromDefinition(const software_robot::Definition& definition,
                                                          CapabilityContract base);

// Unicode case mappings (full ICU lower/upper), used by the column rules.
std::string ToLowerUnicode(std::string_view s);
std::string ToUpperUnicode(std::string_view s);

}  // namespace apps::marrowfin::domain::localcapability
