/*
 * Keeps the local snapshot store in step with the cloud through three POST exchanges: catalogue,
 * pull and receipt. A single sync runs in a fixed order: check the update against the configured
 * identity, record it in the store, pull, decode, validate, install, report. The catalogue sync
 * turns each listed item into an update of the same shape and sends it through that path,
 * collecting receipts and failures in one result. Errors travel as short text codes in statuses.
 * Nothing is kept here between calls; what lasts lives in the server's store.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_snapshot_sync.h"

#include <string>
#include <utility>

#include "base/http/client.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/workflowsnapshot/store.h"

namespace veskcore::adapter {

namespace json = base::json;
using workflow::WorkflowSnapshotCatalog;
using workflow::WorkflowSnapshotEnvelope;
using workflow::WorkflowSnapshotInstallReceipt;
using workflow::WorkflowSnapshotUpdate;

namespace {

// Returned by the body sink to stop a transfer. By then the status has arrived, so
// postSnapshotExchange hands back the shortened body and callers do not see this text.
constexpr std::string_view kReplyCut = "workflow_snapshot_reply_cut";

// Only the "data" member of a cloud answer counts; its bytes are kept as sent.
struct SnapshotReplyData {
  json::RawJson data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("data", &SnapshotReplyData::data)).CaseInsensitive();
  }
};

// The body may be only the beginning of what the cloud sent, so a 2xx status alone does not show
// that it is complete.
struct SnapshotCloudReply {
  int status = 0;
  std::string body;
};

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// Paths start with a slash, so slashes at the end of the base are dropped: a base ending in "//"
// still gives one slash before "api". An empty base gives the bare path, which has no host to
// connect to.
std::string CloudURL(const Config& cfg, std::string_view path) {
  std::string base = cfg.VeskCloudBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// One POST of a JSON body through the server's shared client. The answer is read to at most
// limit bytes and cut there; once the status has arrived, a failure while reading the body
// leaves what was read to be decoded. Transport failures before that come back unchanged.
base::Result<SnapshotCloudReply> postSnapshotExchange(const Server& s, const base::Context& ctx,
                                                      std::string_view path, std::string body,
                                                      std::uint64_t limit) {
  base::http::ClientRequest rq;
  rq.method = "POST";
  rq.url = CloudURL(s.cfg(), path);
  rq.headers.Add("Content-Type", "application/json");
  // A blank token sends no Authorization header at all, rather than a "Bearer " with nothing
  // behind it.
  if (std::string token = base::TrimSpace(s.cfg().InstanceToken); !token.empty()) {
    rq.headers.Add("Authorization", "Bearer " + token);
  }
  rq.body = std::move(body);
  SnapshotCloudReply reply;
  bool answered = false;
  // Both callbacks write to locals by reference, so they are only usable while Do runs inside this
  // call.
  rq.on_headers = [&](int status, const base::http::Headers&) -> base::Status {
    reply.status = status;
    answered = true;
    return base::Ok();
  };
  // Stops the transfer at the limit rather than reading an oversized answer to its end.
  rq.body_sink = [&](std::string_view chunk) -> base::Status {
    // The subtraction cannot wrap, because the body never grows past the limit. With a limit of 10
    // and 7 bytes held, room is 3: a chunk of 3 is taken whole, while a chunk of 5 adds 3 bytes
    // and ends the transfer.
    std::uint64_t room = limit - reply.body.size();
    if (chunk.size() > room) {
      reply.body.append(chunk.substr(0, room));
      return base::Fail(kReplyCut);
    }
    reply.body.append(chunk);
    return base::Ok();
  };
  auto rs = s.httpClient().Do(ctx, rq);
  if (!rs) {
    // Covers the cut at the limit as well as a connection lost in mid-body. The pull and catalogue
    // callers then fail on decoding, while the receipt caller looks at the status alone and can
    // still succeed.
    if (answered) return reply;
    return std::unexpected(rs.error());
  }
  reply.status = rs->status;
  return reply;
}

// Gives an empty string when the time cannot be formatted, so a timestamp problem does not fail a
// sync.
std::string NowText(const Server& s) {
  auto text = base::Timestamp::Now(s.clock()).UTC().FormatRFC3339Nano();
  return text ? std::move(*text) : std::string();
}

// Only the configured side is trimmed: a configured " ent-1 " matches an update's "ent-1", but an
// update carrying "ent-1 " is refused.
bool SameUpdateIdentity(const Config& cfg, const WorkflowSnapshotUpdate& u) {
  // The update's own values are compared as sent: a stray blank is another identity.
  return u.enterprise_code == base::TrimSpace(cfg.EnterpriseCode) &&
         u.instance_code == base::TrimSpace(cfg.InstanceCode) &&
         u.owner_user_id == base::TrimSpace(cfg.UserID);
}

// An application id present on one side only is a mismatch. The instance code is not compared
// here; the install takes it from the update.
bool SamePulledIdentity(const WorkflowSnapshotEnvelope& e, const WorkflowSnapshotUpdate& u) {
  return e.enterprise_code == u.enterprise_code && e.owner_user_id == u.owner_user_id &&
         e.application_id == u.application_id && e.workflow_id == u.workflow_id && e.version == u.version;
}

// The notification id is derived from workflow and version, "catalog-wf-a-1" for version 1 of
// wf-a, so repeated syncs of the same item announce it under the same id. The identity comes from
// the catalogue, which the caller has already matched with the configuration.
WorkflowSnapshotUpdate CatalogItemUpdate(const WorkflowSnapshotCatalog& catalog,
                                         const workflow::WorkflowSnapshotCatalogItem& item) {
  WorkflowSnapshotUpdate u;
  u.schema = std::string(workflow::kSnapshotUpdateSchema);
  u.notification_id = "catalog-" + item.workflow_id + "-" + std::to_string(item.version);
  u.action = "install";
  u.enterprise_code = catalog.enterprise_code;
  u.instance_code = catalog.instance_code;
  u.owner_user_id = catalog.owner_user_id;
  u.application_id = item.application_id;
  u.workflow_id = item.workflow_id;
  u.version = item.version;
  u.content_hash = item.content_hash;
  u.published_at = item.published_at;
  return u;
}

}  // namespace

base::Result<WorkflowSnapshotPullReply> decodeWorkflowSnapshotPullReply(std::string_view body) {
  SnapshotReplyData reply;
  // A reply that parses but lacks "data" leaves the raw text empty, so it needs its own test
  // beside the decode status.
  if (auto st = json::DecodeInto(body, reply); !st || reply.data.empty()) {
    return base::Fail(kErrWorkflowSnapshotPullResponseInvalid);
  }
  WorkflowSnapshotPullReply out;
  // The text is moved first and the envelope then decoded from its new place; reading
  // reply.data.text after the move would see a moved-from string.
  out.data = std::move(reply.data.text);
  if (auto st = json::DecodeInto(out.data, out.envelope); !st) {
    return base::Fail(kErrWorkflowSnapshotPullResponseInvalid);
  }
  return out;
}

base::Result<WorkflowSnapshotCatalog> decodeWorkflowSnapshotCatalogReply(std::string_view body) {
  SnapshotReplyData reply;
  // Without the empty test, an answer such as {"code":0} could not be told from one that really
  // carries a catalogue.
  if (auto st = json::DecodeInto(body, reply); !st || reply.data.empty()) {
    return base::Fail(kErrWorkflowSnapshotCatalogResponseInvalid);
  }
  WorkflowSnapshotCatalog catalog;
  if (auto st = json::DecodeInto(reply.data.text, catalog); !st) {
    return base::Fail(kErrWorkflowSnapshotCatalogResponseInvalid);
  }
  return catalog;
}

WorkflowSnapshotSyncOutcome SyncWorkflowSnapshot(Server& s, const base::Context& ctx,
                                                 const WorkflowSnapshotUpdate& update) {
  // Pairs the error with an empty receipt. An empty receipt status therefore means that nothing
  // was installed by this call.
  auto failed = [](base::Error err) {
    return WorkflowSnapshotSyncOutcome{{}, std::unexpected(std::move(err))};
  };
  WorkflowV1Host* host = s.workflowV1();
  // Asked before the null test, so a store that failed to open reports its own error and not the
  // general "unavailable".
  if (host && host->workflowSnapshotInitErr()) return failed(*host->workflowSnapshotInitErr());
  workflowsnapshot::Store* store = host ? host->workflowSnapshots() : nullptr;
  if (!store) return failed(base::Error(std::string(kErrWorkflowSnapshotStoreUnavailable)));

  if (auto st = workflow::ValidateWorkflowSnapshotUpdate(update); !st) return failed(st.error());
  const Config& cfg = s.cfg();
  if (!SameUpdateIdentity(cfg, update)) {
    return failed(base::Error(std::string(kErrWorkflowSnapshotUpdateIdentityMismatch)));
  }
  // Recorded before the cloud is asked, so a newer version is pending even if the pull fails.
  if (auto st = store->Invalidate(update); !st) return failed(st.error());
  // Also catches a base of blanks only, which CloudURL would paste in front of the path unchanged.
  if (base::IsBlank(cfg.VeskCloudBaseURL)) {
    return failed(base::Error(std::string(kErrVeskCloudBaseURLNotConfigured)));
  }

  // Enterprise and owner are not set in the request; SamePulledIdentity is what catches an
  // envelope belonging to someone else.
  workflow::WorkflowSnapshotPullRequest pull{.schema = std::string(workflow::kSnapshotPullSchema),
                                             .notification_id = update.notification_id,
                                             .instance_code = update.instance_code,
                                             .workflow_id = update.workflow_id,
                                             .version = update.version,
                                             .expected_content_hash = update.content_hash};
  auto body = json::Encode(pull);
  if (!body) return failed(body.error());
  auto reply = postSnapshotExchange(s, ctx, kWorkflowSnapshotPullPath, std::move(*body),
                                    kWorkflowSnapshotPullReplyLimit);
  if (!reply) return failed(reply.error());
  // Tested before decoding, so a 503 with an unreadable page counts as rejected and not as an
  // invalid response.
  if (!Is2xx(reply->status)) return failed(base::Error(std::string(kErrWorkflowSnapshotPullRejected)));
  auto pulled = decodeWorkflowSnapshotPullReply(reply->body);
  if (!pulled) return failed(pulled.error());
  if (auto st = workflow::ValidateWorkflowSnapshotEnvelope(pulled->envelope); !st) return failed(st.error());
  // The content hash may differ from the announced one: the start binds the content itself.
  if (!SamePulledIdentity(pulled->envelope, update)) {
    return failed(base::Error(std::string(kErrWorkflowSnapshotPullIdentityMismatch)));
  }
  // Passes the received text, not a fresh encoding of the envelope: the store tells 1 from 1.0 in
  // a definition, and encoding again could alter such literals.
  auto receipt = store->InstallJSON(pulled->data, update.notification_id, update.instance_code,
                                    base::Timestamp::Now(s.clock()).UTC());
  if (!receipt) return failed(receipt.error());
  // Has to run before the return, which moves the receipt away; the report needs it intact. A
  // failed report does not undo the install.
  base::Status reported = reportWorkflowSnapshotReceipt(s, ctx, *receipt);
  return {std::move(*receipt), std::move(reported)};
}

base::Status reportWorkflowSnapshotReceipt(Server& s, const base::Context& ctx,
                                           const WorkflowSnapshotInstallReceipt& receipt) {
  if (auto st = workflow::ValidateWorkflowSnapshotInstallReceipt(receipt); !st) return st;
  auto body = json::Encode(receipt);
  if (!body) return std::unexpected(body.error());
  auto reply = postSnapshotExchange(s, ctx, kWorkflowSnapshotReceiptPath, std::move(*body),
                                    kWorkflowSnapshotReceiptReplyLimit);
  if (!reply) return std::unexpected(reply.error());
  // The body is not read, so even an answer cut at its limit succeeds with a 2xx status.
  if (!Is2xx(reply->status)) return base::Fail(kErrWorkflowSnapshotReceiptRejected);
  return base::Ok();
}

WorkflowSnapshotCatalogSyncOutcome SyncWorkflowSnapshotCatalog(Server& s, const base::Context& ctx) {
  const Config& cfg = s.cfg();
  WorkflowSnapshotCatalogSyncOutcome out;
  // Refers into out, so whatever is filled in so far is returned on failure too.
  WorkflowSnapshotCatalogSyncResult& res = out.result;
  res.schema = std::string(kWorkflowSnapshotCatalogSyncSchema);
  res.enterprise_code = base::TrimSpace(cfg.EnterpriseCode);
  res.owner_user_id = base::TrimSpace(cfg.UserID);
  res.instance_code = base::TrimSpace(cfg.InstanceCode);
  // A first value for the early exits; it is replaced once the items have run.
  res.completed_at = NowText(s);
  // Moves out away, so each call must be returned at once; neither out nor res may be used
  // afterwards.
  auto fail = [&out](base::Error err) {
    out.status = std::unexpected(std::move(err));
    return std::move(out);
  };
  if (res.enterprise_code.empty() || res.owner_user_id.empty() || res.instance_code.empty()) {
    return fail(base::Error(std::string(kErrWorkflowSnapshotSyncIdentityRequired)));
  }

  // No base-URL check here: a blank one fails in the client, and that failure is the answer.
  workflow::WorkflowSnapshotCatalogRequest request{
      .schema = std::string(workflow::kSnapshotCatalogRequestSchema), .instance_code = res.instance_code};
  auto body = json::Encode(request);
  if (!body) return fail(body.error());
  auto reply = postSnapshotExchange(s, ctx, kWorkflowSnapshotCatalogPath, std::move(*body),
                                    kWorkflowSnapshotCatalogReplyLimit);
  if (!reply) return fail(reply.error());
  if (!Is2xx(reply->status)) return fail(base::Error(std::string(kErrWorkflowSnapshotCatalogRejected)));
  auto catalog = decodeWorkflowSnapshotCatalogReply(reply->body);
  if (!catalog) return fail(catalog.error());
  if (auto st = workflow::ValidateWorkflowSnapshotCatalog(*catalog); !st) return fail(st.error());
  // The catalogue's values must equal the trimmed configuration exactly, so a blank behind the
  // instance code in the answer is a mismatch.
  if (catalog->enterprise_code != res.enterprise_code || catalog->owner_user_id != res.owner_user_id ||
      catalog->instance_code != res.instance_code) {
    return fail(base::Error(std::string(kErrWorkflowSnapshotCatalogIdentityMismatch)));
  }

  // Counts listed items. Each one ends up as installed, unchanged or failed, so those three add up
  // to this number.
  res.catalog_count = static_cast<int64_t>(catalog->items.size());
  for (const auto& item : catalog->items) {
    WorkflowSnapshotSyncOutcome synced = SyncWorkflowSnapshot(s, ctx, CatalogItemUpdate(*catalog, item));
    if (!synced.status) {
      // An item whose receipt was refused lands here too, although its snapshot is in the store;
      // its receipt is left out of the result.
      res.failed_workflows.push_back(item.workflow_id + ":" + synced.status.error().text());
      continue;
    }
    if (synced.receipt.status == workflowsnapshot::kStatusAlreadyInstalled) {
      ++res.unchanged_count;
    } else {
      ++res.installed_count;
    }
    res.receipts.push_back(std::move(synced.receipt));
  }
  res.completed_at = NowText(s);
  if (!res.failed_workflows.empty()) {
    return fail(base::Error(std::string(kErrWorkflowSnapshotCatalogSyncIncomplete)));
  }
  return out;
}

}  // namespace veskcore::adapter
