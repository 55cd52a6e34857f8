// The artifact endpoints of the fake cloud (and of a fake desktop shell runtime): a
// download route that serves stored artifacts by reference and an import route that
// stores uploaded files and answers their cloud references. Installed on a FakeCloud as
// matchers, so every request stays in the cloud's log.
//   base::testkit::FakeCloud cloud;
//   base::testkit::FakeArtifacts store(cloud);
//   store.Put("artifact://cloud/a.png", {.body = "png bytes", .content_type = "image/png"});
//   ... GET cloud.url() + "/api/v1/artifacts/content?ref=artifact%3A%2F%2Fcloud%2Fa.png"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/testkit/fake_cloud.h"

namespace base::testkit {

inline constexpr std::string_view kCloudArtifactContentPath = "/api/v1/artifacts/content";
inline constexpr std::string_view kCloudArtifactImportPath = "/api/v1/artifacts/import";
inline constexpr std::string_view kShellArtifactContentPath = "/api/artifacts/content";

// One stored artifact. The content is `body`, or the file at `file` read while it is sent.
struct FakeArtifact {
  std::string body{};
  std::string file{};
  std::string content_type{};         // "Content-Type"; none when empty
  std::string content_disposition{};  // "Content-Disposition"; none when empty
  // "Content-Digest" (sha-256 of the content, RFC 9530 form) unless turned off; a
  // non-empty `digest_override` is sent as the header value instead.
  bool send_digest = true;
  std::string digest_override{};
  // After this many bytes the answer stalls until the client gives up (a slow server).
  std::optional<std::uint64_t> stall_after{};
};

// One upload that reached the import route with its whole body.
struct ImportedArtifact {
  std::string filename{};
  std::string operation_key{};
  std::string content_type{};
  std::string authorization{};
  std::string body{};
  std::string artifact_ref{};
};

class FakeArtifacts {
 public:
  // Serves GET content_path on the cloud; with a non-empty import_path also POST
  // import_path. Keep the FakeArtifacts alive as long as the cloud serves.
  explicit FakeArtifacts(FakeCloud& cloud, std::string content_path = std::string(kCloudArtifactContentPath),
                         std::string import_path = std::string(kCloudArtifactImportPath));

  void Put(std::string ref, FakeArtifact artifact);
  // Answers for the next imports, in order, before any is stored (a failing or hanging
  // cloud); once used up, imports are stored again.
  void ScriptImports(std::vector<Answer> answers);

  // Stored uploads, oldest first. An upload repeated with the same operation key is
  // answered with the first one's reference and not stored again.
  [[nodiscard]] std::vector<ImportedArtifact> Imports() const;
  // How many downloads of the reference were answered (any status).
  [[nodiscard]] std::size_t Downloads(std::string_view ref) const;

  // "sha-256=:<base64>:" of the bytes.
  static std::string ContentDigest(std::string_view bytes);
  // The first value of the query parameter, decoded; nullopt when absent (base::QueryParam).
  static std::optional<std::string> QueryParam(std::string_view raw_query, std::string_view name);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base::testkit
