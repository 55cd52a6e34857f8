// The definition store: per identity and workflow id one draft with a revision counter
// and the versions published from it, kept in the service's definition and version maps.
#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "workflow/definition.h"
#include "workflow/runtimev1/service.h"
#include "workflow/validate.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using base::Fail;

constexpr std::string_view kDraft = "draft";
constexpr std::string_view kPublished = "published";
constexpr std::string_view kPersonalScope = "personal";

// The definition must encode; its digest is returned.
base::Result<std::string> EncodeDefinitionDigest(const Definition& def) {
  // The bytes are dropped; encoding here only brings up its error before the digest is asked for.
  if (auto bytes = json::Encode(def); !bytes) return Fail(bytes.error());
  return Digest(def);
}

}  // namespace

// Saves against the revision the caller last saw. An expected revision of 0 creates the draft as
// revision 1, the next save passes 1 and makes it 2, and a second writer still passing 1 gets a
// conflict instead of overwriting that change.
base::Result<DefinitionRecord> Service::SaveDraft(SaveDraftRequest request) {
  // Refers into request, of which only the definition is moved out, so the identity stays usable
  // to the end.
  const Identity& id = request.identity;
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  Definition def = std::move(request.definition);
  if (auto st = GovernanceBindingError(def, definition_video_); !st) return Fail(st.error());
  // The caller's schema and status are overwritten and an empty scope is filled in before
  // validation, so the check sees the normalised definition.
  def.schema = kDefinitionSchema;
  def.status = kDraft;
  if (def.scope.empty()) def.scope = kPersonalScope;
  if (!ValidateDraft(def).valid) return Fail(kValidationErrorText);

  const std::string key = DefinitionKey(id.enterprise_code, id.user_id, def.workflow_id);
  // Held from the lookup to the store, so no other save can come between comparing the revision
  // and writing the new one. The checks above need only the request and run without it.
  std::unique_lock lock(mu_);
  auto it = definitions_.find(key);
  const int64_t stored_revision = it == definitions_.end() ? 0 : it->second.revision;
  if (request.expected_revision != stored_revision) return Fail(kErrRevisionConflict);
  def.revision = stored_revision + 1;
  auto rebound = RebindGovernanceBinding(std::move(def), definition_video_);
  if (!rebound) return Fail(rebound.error());
  // Taken after the revision is set and the binding renewed, so the digest covers the definition
  // as it is stored.
  auto digest = EncodeDefinitionDigest(*rebound);
  if (!digest) return Fail(digest.error());

  const base::Timestamp now = Now();
  DefinitionRecord record;
  // An existing draft keeps its record id, creation time and latest version; losing the latest
  // version here would restart the numbering at the next publication.
  if (it != definitions_.end()) {
    record.id = it->second.id;
    record.latest_version = it->second.latest_version;
    record.created_at = it->second.created_at;
  } else {
    // Reached only after every check has passed, so a refused save uses up no id.
    record.id = ++last_definition_record_id_;
    record.created_at = now;
  }
  record.enterprise_code = id.enterprise_code;
  record.owner_user_id = id.user_id;
  record.workflow_id = rebound->workflow_id;
  record.name = rebound->name;
  record.description = rebound->description;
  record.scope = rebound->scope;
  record.revision = rebound->revision;
  record.status = kDraft;
  record.definition_digest = std::move(*digest);
  record.updated_at = now;
  record.definition = std::move(*rebound);
  definitions_[key] = record;
  return record;
}

base::Result<DefinitionRecord> Service::Get(const Identity& id, std::string_view workflow_id) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  std::shared_lock lock(mu_);
  auto it = definitions_.find(DefinitionKey(id.enterprise_code, id.user_id, workflow_id));
  if (it == definitions_.end()) return Fail(kErrNotFound);
  return it->second;
}

base::Status Service::Delete(const Identity& id, std::string_view workflow_id) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return st;
  if (base::IsBlank(workflow_id)) return Fail(kWorkflowIDRequired);
  std::unique_lock lock(mu_);
  // Only the draft is removed; versions already published stay in their own map.
  if (definitions_.erase(DefinitionKey(id.enterprise_code, id.user_id, workflow_id)) == 0) {
    return Fail(kErrNotFound);
  }
  return {};
}

base::Result<std::vector<DefinitionRecord>> Service::List(const Identity& id, int limit) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  // A limit out of range is not clamped but replaced by the default, so 0 and kMaxInstanceLimit +
  // 1 give the same list.
  if (limit < 1 || limit > kMaxInstanceLimit) limit = kDefaultInstanceLimit;
  // The key with an empty workflow id serves as the prefix of all keys of this identity. The map
  // is ordered, so the walk starts at the first of them and ends at the first key without the
  // prefix.
  const std::string prefix = DefinitionKey(id.enterprise_code, id.user_id, "");
  std::vector<DefinitionRecord> out;
  {
    // The lock covers only the copying; sorting and cutting work on the copies.
    std::shared_lock lock(mu_);
    for (auto it = definitions_.lower_bound(prefix);
         it != definitions_.end() && it->first.starts_with(prefix); ++it) {
      out.push_back(it->second);
    }
  }
  // Newest first, with equal times left in key order. The cut to the limit has to follow the sort,
  // or it would keep the first keys instead of the newest drafts.
  std::ranges::stable_sort(out, [](const DefinitionRecord& a, const DefinitionRecord& b) {
    return a.updated_at.After(b.updated_at);
  });
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

base::Result<VersionRecord> Service::Publish(const Identity& id, std::string_view workflow_id,
                                             int64_t expected_revision) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  const std::string key = DefinitionKey(id.enterprise_code, id.user_id, workflow_id);
  std::unique_lock lock(mu_);
  auto it = definitions_.find(key);
  if (it == definitions_.end()) return Fail(kErrNotFound);
  // A reference into the map, valid only while the lock is held. The draft is changed only after
  // all checks, so a failed publication leaves it as it was.
  DefinitionRecord& draft = it->second;
  if (draft.revision != expected_revision) return Fail(kErrRevisionConflict);
  if (auto st = GovernanceBindingError(draft.definition, definition_video_); !st) return Fail(st.error());
  if (!Validate(draft.definition).valid) return Fail(kValidationErrorText);
  Definition published = draft.definition;
  published.status = kPublished;
  // A draft whose latest version is 2 is published as version 3.
  published.version = draft.latest_version + 1;
  auto rebound = RebindGovernanceBinding(std::move(published), definition_video_);
  if (!rebound) return Fail(rebound.error());
  auto digest = EncodeDefinitionDigest(*rebound);
  if (!digest) return Fail(digest.error());

  const base::Timestamp now = Now();
  auto& list = versions_[key];
  // The id counts within this workflow's list, unlike a draft's id, which comes from a counter
  // shared by all drafts.
  VersionRecord version{.id = static_cast<int64_t>(list.size()) + 1,
                        .enterprise_code = id.enterprise_code,
                        .owner_user_id = id.user_id,
                        .workflow_id = std::string(workflow_id),
                        .version = rebound->version,
                        .source_revision = draft.revision,
                        .name = draft.name,
                        .scope = draft.scope,
                        .definition_digest = std::move(*digest),
                        .published_by = id.user_id,
                        .published_at = now,
                        .definition = std::move(*rebound)};
  list.push_back(version);
  draft.latest_version = version.version;
  // Only the record is marked as published; its definition and revision stay, so the next save
  // expects the same revision and sets the status back to draft.
  draft.status = kPublished;
  draft.updated_at = now;
  return version;
}

base::Result<VersionRecord> Service::GetVersion(const Identity& id, std::string_view workflow_id,
                                                int64_t version) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  std::shared_lock lock(mu_);
  auto it = versions_.find(DefinitionKey(id.enterprise_code, id.user_id, workflow_id));
  if (it == versions_.end() || it->second.empty()) return Fail(kErrNotFound);
  // Zero or a negative number asks for the latest version, which is the last one because Publish
  // appends.
  if (version <= 0) return it->second.back();
  auto found = std::ranges::find(it->second, version, &VersionRecord::version);
  if (found == it->second.end()) return Fail(kErrNotFound);
  return *found;
}

base::Result<InstanceRecord> Service::Start(StartRequest request) {
  const Identity& id = request.identity;
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  Definition def;
  std::string digest;
  int64_t version = 0;
  // A test run uses the current draft and keeps version 0. Otherwise the version comes from the
  // record found, so a request for version 0 is started with the actual number. Both lookups
  // return copies, so later edits do not reach the definition started here.
  if (request.test_run) {
    auto draft = Get(id, request.workflow_id);
    if (!draft) return Fail(draft.error());
    def = std::move(draft->definition);
    digest = std::move(draft->definition_digest);
  } else {
    auto published = GetVersion(id, request.workflow_id, request.version);
    if (!published) return Fail(published.error());
    def = std::move(published->definition);
    digest = std::move(published->definition_digest);
    version = published->version;
  }
  return StartDefinitionWithContexts(id, std::move(digest), version, std::move(request.input), def,
                                     request.test_run, {}, {}, {});
}

}  // namespace workflow::runtimev1
