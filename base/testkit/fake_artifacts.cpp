/*
 * Answers artifact downloads and uploads on a FakeCloud from an in-memory store. The constructor
 * registers one matcher, which sends a request to State::Download or State::Import by method and
 * path and leaves the rest to the cloud. Put fills the store that downloads read, while imports
 * are kept in a list of their own. The matcher and the test's calls share State under its mutex;
 * streamed bodies run later and work from captured copies.
 */
#include "base/testkit/fake_artifacts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/url.h"

namespace base::testkit {

// Matchers run under the cloud's lock; this state has its own and never calls the cloud.
struct FakeArtifacts::State {
  std::string content_path;
  std::string import_path;
  mutable std::mutex mu;  // guards everything below
  std::map<std::string, FakeArtifact, std::less<>> artifacts;
  std::map<std::string, std::string, std::less<>> digests;  // ref → Content-Digest value
  std::map<std::string, std::size_t, std::less<>> downloads;
  std::vector<Answer> scripted_imports;
  std::vector<ImportedArtifact> imports;

  std::optional<Answer> Serve(const LoggedRequest& rq) {
    // The path comes without its query, so the comparison is exact whatever parameters follow.
    if (rq.method == "GET" && rq.path == content_path) return Download(rq);
    // An empty import_path switches uploads off.
    if (!import_path.empty() && rq.method == "POST" && rq.path == import_path) return Import(rq);
    // No answer here lets FakeCloud go on to its other matchers, its scripts and its default.
    return std::nullopt;
  }

  Answer Download(const LoggedRequest& rq) {
    std::lock_guard lock(mu);
    std::string ref = QueryParam(rq.raw_query, "ref").value_or("");
    // Counted before the lookup, so a reference that ends in 404 counts too. A request without ref
    // counts under the empty string.
    ++downloads[ref];
    auto it = artifacts.find(ref);
    if (it == artifacts.end())
      return Answer::Json(404, R"({"code":404,"msg":"artifact_not_found","data":null})");
    const FakeArtifact& a = it->second;
    Answer out;
    out.status = 200;
    if (!a.content_type.empty()) out.headers.Add("Content-Type", a.content_type);
    if (!a.content_disposition.empty()) out.headers.Add("Content-Disposition", a.content_disposition);
    // An override is sent even when send_digest is off.
    if (!a.digest_override.empty()) {
      out.headers.Add("Content-Digest", a.digest_override);
    } else if (a.send_digest) {
      out.headers.Add("Content-Digest", digests[ref]);
    }
    if (a.file.empty() && !a.stall_after) {
      out.body = a.body;
      return out;
    }
    if (a.file.empty()) {
      // Clamped to the body: "0123456789" with stall_after 4 sends "0123", and a value of 10 or
      // more sends the whole body before waiting.
      std::string head = a.body.substr(0, std::min<std::size_t>(a.body.size(), *a.stall_after));
      // Announces the full length, so the client goes on expecting the bytes that are held back.
      out.headers.Add("Content-Length", std::to_string(a.body.size()));
      // head is captured by value because the stream runs after mu is released, when a Put may
      // have replaced the artifact.
      out.stream = [head](http::ResponseStream& w, const Context& ctx) {
        if (!head.empty() && !w.Write(head)) return;
        ctx.Wait();  // until the client gives up or the fake stops
      };
      return out;
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(a.file, ec);
    out.headers.Add("Content-Length", std::to_string(ec ? 0 : size));
    // Sends the file in pieces of up to 1 MiB, so its size does not matter for memory. A file of
    // 2.5 MiB goes out as two full pieces and a half one.
    out.stream = [path = a.file](http::ResponseStream& w, const Context& ctx) {
      std::ifstream in(path, std::ios::binary);
      std::string buf(1 << 20, '\0');
      while (!ctx.Done() && in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = static_cast<std::size_t>(in.gcount());
        // Reached when the size is an exact multiple of the buffer: the last full read does not
        // yet set end of file, and the next one gets nothing.
        if (n == 0) break;
        if (!w.Write(std::string_view(buf.data(), n))) return;
      }
    };
    return out;
  }

  Answer Import(const LoggedRequest& rq) {
    std::lock_guard lock(mu);
    // A scripted answer is used up before the upload is looked at, so that upload is not recorded
    // in imports.
    if (!scripted_imports.empty()) {
      Answer a = std::move(scripted_imports.front());
      scripted_imports.erase(scripted_imports.begin());
      return a;
    }
    ImportedArtifact in{
        .filename = QueryParam(rq.raw_query, "filename").value_or(""),
        .operation_key = QueryParam(rq.raw_query, "operation_key").value_or(""),
        .content_type = std::string(rq.headers.Get("Content-Type")),
        .authorization = std::string(rq.headers.Get("Authorization")),
        .body = rq.body,
    };
    std::string ref;
    // Uploads without an operation key are never matched to earlier ones; each is stored anew.
    if (!in.operation_key.empty()) {
      for (const auto& done : imports) {
        if (done.operation_key == in.operation_key) ref = done.artifact_ref;
      }
    }
    if (ref.empty()) {
      ref = "artifact://cloud/imports/" + std::to_string(imports.size() + 1) + "/" + in.filename;
      in.artifact_ref = ref;
      imports.push_back(std::move(in));
    }
    std::string reply = R"({"code":0,"msg":"ok","data":{"artifact_ref":")" + ref + "\"}}";
    return Answer::Json(200, std::move(reply));
  }
};

FakeArtifacts::FakeArtifacts(FakeCloud& cloud, std::string content_path, std::string import_path)
    : state_(std::make_shared<State>()) {
  state_->content_path = std::move(content_path);
  state_->import_path = std::move(import_path);
  // The matcher shares ownership of the state. FakeCloud::Reset drops matchers, so the routes are
  // gone after it until another FakeArtifacts is made.
  cloud.OnMatch([state = state_](const LoggedRequest& rq) { return state->Serve(rq); });
}

// Hashes the content before taking the lock, so a large file does not hold up requests. For a
// file, the digest describes its content at this moment, not at download time.
void FakeArtifacts::Put(std::string ref, FakeArtifact artifact) {
  std::string digest;
  if (artifact.file.empty()) {
    digest = ContentDigest(artifact.body);
  } else {
    Sha256Hasher h;
    std::ifstream in(artifact.file, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually comes up short, so only gcount bytes are hashed.
      h.Update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    digest = "sha-256=:" + Base64Encode(h.Finish()) + ":";
  }
  std::lock_guard lock(state_->mu);
  // ref is copied as a key here and moved on the next line, so the two must stay in this order.
  state_->digests[ref] = std::move(digest);
  state_->artifacts[std::move(ref)] = std::move(artifact);
}

void FakeArtifacts::ScriptImports(std::vector<Answer> answers) {
  std::lock_guard lock(state_->mu);
  // Replaces answers still left from an earlier call instead of adding to them.
  state_->scripted_imports = std::move(answers);
}

std::vector<ImportedArtifact> FakeArtifacts::Imports() const {
  std::lock_guard lock(state_->mu);
  return state_->imports;
}

std::size_t FakeArtifacts::Downloads(std::string_view ref) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->downloads.find(ref);
  return it == state_->downloads.end() ? 0 : it->second;
}

std::string FakeArtifacts::ContentDigest(std::string_view bytes) {
  return "sha-256=:" + Base64Encode(Sha256(bytes)) + ":";
}

std::optional<std::string> FakeArtifacts::QueryParam(std::string_view raw_query, std::string_view name) {
  // Qualified with the namespace, as the plain name would call this function again.
  return base::QueryParam(raw_query, name);
}

}  // namespace base::testkit
