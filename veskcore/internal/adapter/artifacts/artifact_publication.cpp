// Publication and promotion: local files named by a result become references, desktop
// references in arguments that leave the machine become cloud references. A file is
// published only when it lies inside the runtime directory both as written and once its
// links are resolved, so a link planted among a skill's outputs cannot publish a file
// from elsewhere. Uploads stream from the file, are refused before any byte is sent when
// the file is over the upload bound, and are named by an operation key, so a retried upload (after a crash,
// or a second run of the same job) names the same cloud artifact again.
#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/http/body_source.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"
#include "veskcore/internal/adapter/artifacts/artifact_validators.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace fs = std::filesystem;

namespace artifacts {

// Publishes one result in three stages: the two role checks run on the untouched local paths, then
// each string is rewritten, then a listing is built from the rewritten object. The checks come
// first so that a result they refuse has caused no upload. In service-worker mode a file becomes a
// cloud reference by upload; otherwise it becomes a desktop reference and nothing is sent.
base::Result<json::Object> Transfer::publishLocalArtifacts(const base::Context& ctx,
                                                           const json::Object& result,
                                                           const ArtifactOrigins& origins) {
  auto root = artifactRuntimeRoot(cfg_);
  if (!root) return base::Fail(root.error());
  auto temporal = validateTemporalSamplerLocalPublicationInput(result, *root, origins);
  if (!temporal) return base::Fail(temporal.error());
  auto boundary = validateTransitionBoundaryLocalPublicationInput(result, *root, origins);
  if (!boundary) return base::Fail(boundary.error());

  // Living only for this call, the map makes two spellings of one path, such as /rt/a.png and
  // /rt/./a.png, cost a single upload.
  std::map<std::string, std::string> published;  // cleaned path → cloud reference, this call only
  ArtifactRewrite rewrite = [&](const std::string& value) -> base::Result<std::string> {
    // The prefix test looks past surrounding spaces, but the path test does not, so " /rt/a.png"
    // with a leading space passes through as plain text. Relative paths also stay as they are,
    // since nothing here resolves them.
    if (value.empty() || base::TrimSpace(value).starts_with(kCloudArtifactPrefix) ||
        !value.starts_with('/')) {
      return value;
    }
    const std::string cleaned = cleanPath(value);
    // A downloaded input goes back to the reference it came from. This lookup precedes the root,
    // file and instance-code checks, so an echoed input needs no upload and no instance code.
    if (auto it = origins.find(cleaned); it != origins.end() && !it->second.empty()) return it->second;
    if (!insideRuntimeRoot(cleaned, *root)) return value;
    std::error_code ec;
    auto st = fs::status(cleaned, ec);
    // A string that merely looks like a runtime path is not an error: a missing file, a directory
    // or a failed status call leaves the value unchanged.
    if (ec || !fs::exists(st) || fs::is_directory(st)) return value;
    // The earlier root test compared text only. This one resolves links, so a link under the root
    // whose target lies elsewhere keeps its local path in the result.
    if (!realPathInsideRoot(cleaned, *root)) return value;
    if (cfg_.ServiceWorker) {
      if (auto it = published.find(cleaned); it != published.end()) return it->second;
      auto size = fs::file_size(cleaned, ec);
      // Refuses an oversized file before its operation key is worked out. If the size cannot be
      // read here, the call goes on, and the upload makes its own comparison on the opened file.
      if (!ec && size > limits_.max_upload_bytes) return base::Fail(kErrCloudArtifactUploadTooLarge);
      auto key = serviceWorkerArtifactOperationKey(cleaned);
      if (!key) return base::Fail(key.error());
      auto ref = uploadCloudArtifactForOperation(ctx, cleaned, *key);
      if (!ref) return base::Fail(ref.error());
      published[cleaned] = *ref;
      return *ref;
    }
    // The instance code is demanded only once a real runtime file has to be named, so a result
    // without such files succeeds with a blank code.
    if (base::IsBlank(cfg_.InstanceCode)) return base::Fail(kErrDesktopArtifactInstanceRequired);
    // With root "/rt/" (4 characters) and cleaned "/rt/out/a.png", substr(3) gives "/out/a.png",
    // and stripping the leading slash leaves "out/a.png".
    std::string rel = cleaned.substr(root->size() - 1);  // root ends in "/"; cleaned is inside it
    while (rel.starts_with('/')) rel.erase(0, 1);
    if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) return value;
    return desktopRuntimeArtifactRef(cfg_.InstanceCode, rel);
  };
  auto walked = transformArtifactValues(ctx, json::Value(result), rewrite);
  if (!walked) return base::Fail(walked.error());
  json::Object out = std::move(walked->AsObject());

  base::Result<json::Array> entries = json::Array{};
  // At most one listing is built, and a temporal match wins over a boundary match. Both builders
  // read the rewritten object, so the entries carry the published references, not local paths. A
  // result that matches neither returns without the extra key.
  if (!temporal->empty()) {
    entries = temporalSamplerPublishedArtifactRefs(out, *temporal);
  } else if (!boundary->empty()) {
    entries = transitionBoundaryPublishedArtifactRefs(out, *boundary);
  } else {
    return out;
  }
  if (!entries) return base::Fail(entries.error());
  out.Set(std::string(kArtifactPublicationsKey), std::move(*entries));
  return out;
}

// Each desktop reference is first downloaded to a local file and then uploaded; other strings pass
// through unchanged. The first failure ends the whole call, though uploads already made stay in
// the cloud, where the operation key lets a retry name them again.
base::Result<json::Object> Transfer::promoteDesktopArtifacts(const base::Context& ctx,
                                                             const json::Object& object) {
  std::map<std::string, std::string> promoted;  // trimmed desktop reference → cloud reference
  ArtifactRewrite rewrite = [&](const std::string& value) -> base::Result<std::string> {
    // The trimmed form serves as both map key and operation key, so " ref " and "ref" share one
    // download and one upload.
    const std::string ref = base::TrimSpace(value);
    if (!ref.starts_with(kDesktopArtifactPrefix)) return value;
    if (auto it = promoted.find(ref); it != promoted.end()) return it->second;
    auto local = downloadDesktopArtifact(ctx, ref);
    if (!local) return base::Fail(local.error());
    auto cloud =
        uploadCloudArtifactForOperation(ctx, *local, std::string(kPromotionOperationKeyPrefix) + ref);
    if (!cloud) return base::Fail(cloud.error());
    promoted[ref] = *cloud;
    return *cloud;
  };
  auto walked = transformArtifactValues(ctx, json::Value(object), rewrite);
  if (!walked) return base::Fail(walked.error());
  return std::move(walked->AsObject());
}

// Sends one file and returns the cloud reference from the reply. Missing settings, an unreadable
// file and an oversized file all fail before a request is made.
base::Result<std::string> Transfer::uploadCloudArtifactForOperation(const base::Context& ctx,
                                                                    const std::string& path,
                                                                    std::string_view operation_key) {
  std::string base_url = base::TrimSpace(cfg_.VeskCloudBaseURL);
  const std::string token = base::TrimSpace(cfg_.InstanceToken);
  if (base_url.empty() || token.empty()) return base::Fail(kErrCloudArtifactTransportUnavailable);
  while (base_url.ends_with('/')) base_url.pop_back();
  // The body is read from the file while it is sent; the file's size when it is opened
  // is the declared length and the bound, checked before any byte goes out.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(std::string(kErrArtifactFileUnreadable), errno));
  auto body = base::http::FileBody(fd);
  if (!body) return base::Fail(kErrArtifactFileUnreadable, body.error());
  const std::uint64_t size = (*body)->Length().value_or(0);
  // A file of exactly the bound is accepted; one byte more is refused.
  if (size > limits_.max_upload_bytes) return base::Fail(kErrCloudArtifactUploadTooLarge);
  std::string url = base_url + "/api/v1/artifacts/import?filename=" + queryEscape(artifactBaseName(path));
  // A blank key leaves the parameter out altogether instead of sending it empty.
  if (std::string key = base::TrimSpace(operation_key); !key.empty())
    url += "&operation_key=" + queryEscape(key);
  // The time allowed grows with the file: at a minimum rate of 1000 bytes per second, 5500 bytes
  // add 5 whole seconds to the base. The max with 1 keeps a zero rate from dividing by zero.
  const auto budget = limits_.upload_base_timeout +
                      std::chrono::seconds(size / std::max<std::uint64_t>(limits_.upload_min_rate, 1));
  base::http::ClientRequest rq{
      .method = "POST",
      .url = std::move(url),
      .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", artifactUploadContentType(path)}},
      .body_source = std::move(*body),
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(budget),
      .max_response_bytes = std::uint64_t{1} << 20,
  };
  if (cfg_.ServiceWorker) addServiceWorkerTaskHeaders(ctx, rq.headers);
  auto rs = client_.Do(ctx, rq);
  if (!rs) return base::Fail(kErrCloudArtifactUploadFailed, rs.error());
  const std::string status = std::to_string(rs->status);
  if (rs->status >= 200 && rs->status <= 299) {
    auto reply = json::Read(rs->body);
    if (!reply) return base::Fail(kErrCloudArtifactUploadResponseInvalid, reply.error());
    long long code = 0;
    std::string msg;
    std::string ref;
    if (const json::Object* o = reply->IfObject()) {
      const json::Value* c = o->Find("code");
      const json::Value* m = o->Find("msg");
      const json::Value* d = o->Find("data");
      auto bad = [](std::string what) {
        return base::Fail(kErrCloudArtifactUploadResponseInvalid, base::Error(what));
      };
      if (c && !c->IsNull()) {
        auto i = c->IsNumber() ? c->AsNumber().AsInt64() : std::nullopt;
        // The order matters: a value that is not a number leaves i empty, so AsNumber is not
        // called on it. A code that is absent or null keeps the default 0.
        if (!i || !c->AsNumber().IsIntegerLiteral()) return bad("code_not_integer");
        code = *i;
      }
      if (m && !m->IsNull()) {
        if (!m->IsString()) return bad("msg_not_string");
        msg = m->AsString();
      }
      if (d && !d->IsNull()) {
        if (!d->IsObject()) return bad("data_not_object");
        const json::Value* r = d->AsObject().Find("artifact_ref");
        if (r && !r->IsNull()) {
          if (!r->IsString()) return bad("artifact_ref_not_string");
          ref = r->AsString();
        }
      }
    } else if (!reply->IsNull()) {
      return base::Fail(kErrCloudArtifactUploadResponseInvalid, base::Error("reply_not_object"));
    }
    // A 2xx status alone is not success: the code must be 0 and the reference must carry the cloud
    // prefix. A reply of null passes the parsing but leaves ref empty, so it ends below as a bad
    // status.
    if (code == 0 && ref.starts_with(kCloudArtifactPrefix)) return ref;
    return base::Fail(std::string(kErrCloudArtifactUploadBadStatus) + ":" + status + ":" + msg);
  }
  // The cut to 512 bytes comes before the trim, which bounds the error text. A blank body falls
  // back to the status line, so a 500 reads ":500:500 Internal Server Error".
  std::string detail = base::TrimSpace(std::string_view(rs->body).substr(0, 512));
  if (detail.empty()) detail = status + " " + base::http::StatusText(rs->status);
  return base::Fail(std::string(kErrCloudArtifactUploadBadStatus) + ":" + status + ":" + detail);
}

}  // namespace artifacts
}  // namespace veskcore::adapter
