#include "apps/marrowfin/domain/softwarerobotstore/store.h"

#include <algorithm>
#include <mutex>

#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/clock.h"
#include "base/text.h"
#include "software_robot/compiler.h"

namespace json = base::json;

namespace apps::marrowfin::domain::softwarerobotstore {
namespace {

using software_robot::Definition;

struct StoreContent {
  std::string schema{};
  std::optional<std::map<std::string, DefinitionSyncEnvelope>> definitions{};
  static constexpr auto JsonFields() {
    using R = StoreContent;
    return json::Fields(json::Field("schema", &R::schema), json::Field("definitions", &R::definitions));
  }
};

// Reseals an entry whose definition no longer matches its content hash.
base::Result<DefinitionSyncEnvelope> Repair(const DefinitionSyncEnvelope& envelope) {
  software_robot::CompilerProposal proposal;
  proposal.schema = std::string(software_robot::kCompilerProposalSchema);
  proposal.definition = envelope.definition;
  proposal.inferences = std::vector<software_robot::InferenceDecision>{{
      .field_path = "transitions[0]",
      .evidence_refs = std::vector<std::string>{"store:canonical-metadata"},
      .confidence = 0.99,
  }};
  auto sealed = software_robot::FinalizeCompilerProposal(proposal);
  if (!sealed) return base::Fail(sealed.error());
  const std::string old_hash = envelope.definition.content_hash;
  DefinitionSyncEnvelope repaired = envelope;
  repaired.definition = std::move(*sealed);
  const std::string& fresh = repaired.definition.content_hash;
  if (repaired.workflow_content_hash.empty() || repaired.workflow_content_hash == old_hash)
    repaired.workflow_content_hash = fresh;
  if (repaired.provider_policy_hash.empty() || repaired.provider_policy_hash == old_hash)
    repaired.provider_policy_hash = fresh;
  if (auto st = software_robot::ValidateDefinitionSyncEnvelope(repaired); !st) return base::Fail(st.error());
  return repaired;
}

// Generations are drawn from one counter, so a store made where another was freed never
// repeats its values.
uint64_t NextGeneration() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool MayReplace(const DefinitionSyncEnvelope& envelope) {
  if (envelope.application_version == "local") return true;
  std::optional<bool> customized = envelope.definition.metadata.FindBool("user_customized");
  return customized.value_or(false);
}

}  // namespace

std::string DefinitionKey(std::string_view robot_id, int64_t version) {
  return base::TrimSpace(robot_id) + "@" + std::to_string(version);
}

base::Result<std::filesystem::path> DefinitionStorePath(const std::filesystem::path& runtime_dir,
                                                        std::string_view enterprise_code,
                                                        std::string_view user_id) {
  std::string ent = base::TrimSpace(enterprise_code), user = base::TrimSpace(user_id);
  if (ent.empty()) ent = "unbound";
  if (user.empty()) user = "unbound";
  if (auto st = statefile::CheckPathSegment(ent); !st) return base::Fail(st.error());
  if (auto st = statefile::CheckPathSegment(user); !st) return base::Fail(st.error());
  return runtime_dir / "data" / "software_robot_definitions" / ent / (user + ".json");
}

base::Result<std::unique_ptr<Store>> Store::New(std::string path) {
  if (base::IsBlank(path)) return base::Fail(kStorePathRequired);
  std::unique_ptr<Store> store(new Store(std::move(path)));
  store->changedLocked();
  store->schema_ = std::string(software_robot::kStoreSchema);
  auto bytes = statefile::Read(store->path_);
  if (!bytes) return base::Fail(bytes.error());
  if (!*bytes) return store;

  // Each envelope sits two levels down (the file object, "definitions"), so the file may
  // nest two levels deeper than the envelopes an install accepted.
  json::DecodeOptions options;
  options.members = json::Members::kLenient;
  options.read.max_depth = software_robot::kMaxJsonDepth + 2;
  auto content = json::Decode<StoreContent>(**bytes, options);
  if (!content || content->schema != software_robot::kStoreSchema || !content->definitions) {
    return base::Fail(kStoreInvalid);
  }
  bool repaired = false;
  for (auto& [key, envelope] : *content->definitions) {
    if (key != DefinitionKey(envelope.definition.robot_id, envelope.definition.version)) {
      return base::Fail(kStoreEntryInvalid, base::Error(key));
    }
    if (software_robot::ValidateDefinitionSyncEnvelope(envelope)) continue;
    auto fixed = Repair(envelope);
    if (!fixed) return base::Fail(kStoreEntryInvalid, base::Error(key));
    envelope = std::move(*fixed);
    repaired = true;
  }
  store->schema_ = std::move(content->schema);
  store->definitions_ = std::move(*content->definitions);
  store->changedLocked();
  // A failed write is retried by the next change, which writes the repaired content too.
  if (repaired) (void)store->writeLocked();
  return store;
}

void Store::changedLocked() { generation_.store(NextGeneration(), std::memory_order_release); }

base::Status Store::writeLocked() const {
  StoreContent content{schema_, definitions_};
  auto bytes = json::Encode(content);
  if (!bytes) return base::Fail(bytes.error());
  auto written = statefile::Write(path_, *bytes);
  if (!written) return base::Fail(written.error().error);
  return base::Ok();
}

base::Result<InstallReceipt> Store::Install(const DefinitionSyncEnvelope& envelope, base::Timestamp now) {
  if (auto st = software_robot::ValidateDefinitionSyncEnvelope(envelope); !st) return base::Fail(st.error());
  if (now.IsZero()) now = base::RealClock().Now();
  InstallReceipt receipt{.schema = std::string(kReceiptSchema),
                         .robot_id = envelope.definition.robot_id,
                         .version = envelope.definition.version,
                         .content_hash = envelope.definition.content_hash,
                         .status = std::string(kInstalled),
                         .installed_at = now.UTC()};
  const std::string key = DefinitionKey(envelope.definition.robot_id, envelope.definition.version);

  std::unique_lock lock(mu_);
  std::optional<DefinitionSyncEnvelope> previous;
  if (auto it = definitions_.find(key); it != definitions_.end()) {
    if (it->second.definition.content_hash == envelope.definition.content_hash) {
      receipt.status = std::string(kAlreadyInstalled);
      return receipt;
    }
    if (!MayReplace(envelope)) return base::Fail(kVersionHashConflict);
    previous = it->second;
  }
  definitions_[key] = envelope;
  if (auto st = writeLocked(); !st) {
    if (previous) {
      definitions_[key] = std::move(*previous);
    } else {
      definitions_.erase(key);
    }
    return base::Fail(st.error());
  }
  changedLocked();
  return receipt;
}

base::Result<const DefinitionSyncEnvelope*> Store::ownedLocked(std::string_view enterprise_code,
                                                               std::string_view owner_user_id,
                                                               const std::string& key) const {
  auto it = definitions_.find(key);
  if (it == definitions_.end()) return base::Fail(kNotInstalled);
  if (it->second.enterprise_code != enterprise_code || it->second.owner_user_id != owner_user_id) {
    return base::Fail(kIdentityMismatch);
  }
  return &it->second;
}

base::Result<DefinitionSyncEnvelope> Store::Require(std::string_view enterprise_code,
                                                    std::string_view owner_user_id, std::string_view robot_id,
                                                    int64_t version, std::string_view content_hash,
                                                    std::string_view workflow_content_hash,
                                                    std::string_view provider_policy_hash) const {
  std::shared_lock lock(mu_);
  auto found = ownedLocked(enterprise_code, owner_user_id, DefinitionKey(robot_id, version));
  if (!found) return base::Fail(found.error());
  const DefinitionSyncEnvelope& e = **found;
  if (e.definition.content_hash != content_hash) return base::Fail(kContentHashMismatch);
  if (e.workflow_content_hash != workflow_content_hash) return base::Fail(kWorkflowHashMismatch);
  if (e.provider_policy_hash != provider_policy_hash) return base::Fail(kProviderPolicyHashMismatch);
  return e;
}

base::Result<DefinitionSyncEnvelope> Store::Get(std::string_view enterprise_code,
                                                std::string_view owner_user_id, std::string_view robot_id,
                                                int64_t version) const {
  std::shared_lock lock(mu_);
  auto found = ownedLocked(enterprise_code, owner_user_id, DefinitionKey(robot_id, version));
  if (!found) return base::Fail(found.error());
  if (!software_robot::ValidateDefinitionSyncEnvelope(**found)) return base::Fail(kStoreCorrupt);
  return **found;
}

base::Status Store::Delete(std::string_view enterprise_code, std::string_view owner_user_id,
                           std::string_view robot_id, int64_t version) {
  if (version <= 0) version = 1;
  const std::string key = DefinitionKey(robot_id, version);
  std::unique_lock lock(mu_);
  auto found = ownedLocked(enterprise_code, owner_user_id, key);
  if (!found) return base::Fail(found.error());
  DefinitionSyncEnvelope removed = std::move(definitions_.at(key));
  definitions_.erase(key);
  if (auto st = writeLocked(); !st) {
    definitions_.emplace(key, std::move(removed));
    return st;
  }
  changedLocked();
  return base::Ok();
}

base::Result<std::vector<DefinitionSyncEnvelope>> Store::List(std::string_view enterprise_code,
                                                              std::string_view owner_user_id) const {
  std::vector<DefinitionSyncEnvelope> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, e] : definitions_) {
      if (e.enterprise_code != enterprise_code || e.owner_user_id != owner_user_id) continue;
      if (!software_robot::ValidateDefinitionSyncEnvelope(e)) return base::Fail(kStoreCorrupt);
      out.push_back(e);
    }
  }
  std::sort(out.begin(), out.end(), [](const DefinitionSyncEnvelope& a, const DefinitionSyncEnvelope& b) {
    if (a.definition.robot_id != b.definition.robot_id) return a.definition.robot_id < b.definition.robot_id;
    return a.definition.version > b.definition.version;
  });
  return out;
}

}  // namespace apps::marrowfin::domain::softwarerobotstore
