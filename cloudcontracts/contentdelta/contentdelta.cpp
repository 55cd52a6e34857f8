/*
 * Fetches a JSON document over HTTP, asking for only the changes since the copy held in a receipt
 * file, and rebuilds the full document from them. Do sends the receipt's cursor, runs a delta
 * answer and the kept document through Apply, and saves a new receipt when the answer brings a
 * cursor. A receipt counts only for the same URL and request body; otherwise the request goes out
 * without a cursor. The receipt file is what carries state from one call to the next.
 */
#include "cloudcontracts/contentdelta/contentdelta.h"

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace cloudcontracts::contentdelta {
namespace {

namespace json = base::json;

// Cursor and content belong together: the cursor asks for changes to exactly this content. A
// receipt without content, such as a default one, counts as none.
struct Receipt {
  std::string endpoint;
  std::string body_sha256;  // ours: the receipt is also bound to the request body
  std::string cursor;
  std::optional<json::Value> content;
};

// ok tells an unreadable file from an empty one; Do needs that again before it compares old bytes
// with new.
std::string readAll(const std::filesystem::path& p, bool& ok) {
  auto text = base::ReadFile(p);
  ok = text.has_value();
  return ok ? std::move(*text) : std::string();
}

// Any file that is not our record counts as no receipt.
Receipt parseReceipt(std::string_view raw) {
  Receipt r;
  auto v = json::Read(raw);
  if (!v || !v->IsObject()) return {};
  const auto& o = v->AsObject();
  const auto* ep = o.FindString("endpoint");
  const auto* cur = o.FindString("cursor");
  const auto* content = o.Find("content");
  if (!ep || !cur || !content) return {};
  r.endpoint = *ep;
  r.cursor = *cur;
  // A record without a digest still parses, but its empty body_sha256 never equals the hex digest
  // Do computes, so Do ignores it.
  if (const auto* b = o.FindString("body_sha256")) r.body_sha256 = *b;
  r.content = *content;
  return r;
}

// r.content must be set, since it is dereferenced here. The fixed member order lets Do compare the
// result with the file's bytes.
base::Result<std::string> encodeReceipt(const Receipt& r) {
  std::string out = "{\"endpoint\":";
  json::AppendString(out, r.endpoint);
  out += ",\"body_sha256\":";
  json::AppendString(out, r.body_sha256);
  out += ",\"cursor\":";
  json::AppendString(out, r.cursor);
  out += ",\"content\":";
  auto c = json::WriteAsIs(*r.content);
  if (!c) return std::unexpected(c.error());
  out += *c;
  out += '}';
  return out;
}

// Whole document: exactly one value, only white space after it.
base::Result<json::Value> decode(std::string_view bytes) {
  auto first = json::ReadFirst(bytes, {.first_value_only = true});
  if (!first) return std::unexpected(first.error());
  // The reader stops after the first value, so the rest is checked here: "{} " passes, "{} x"
  // fails at the x.
  for (size_t i = first->consumed; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return base::Fail(kInvalidJSON);
  }
  return std::move(first->value);
}

base::Status save(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  auto dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(base::Error::FromErrno(ec.value()));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  return veskcore::atomicfile::WriteFile(path, bytes, {.temp_pattern = ".content-*.tmp", .mode = 0600});
}

// The whole string must be a number below len. With len 3, "2" gives 2, while "3", "-1" and "2x"
// give nothing; a number too large for size_t fails through ec.
std::optional<size_t> parseIndex(const std::string& s, size_t len) {
  if (s.empty()) return std::nullopt;
  size_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n >= len) return std::nullopt;
  return n;
}

struct Change {
  std::vector<std::string> path;
  json::Value value;
  bool remove = false;
};

base::Result<std::vector<Change>> parseDelta(std::string_view bytes) {
  auto first = json::ReadFirst(bytes, {.first_value_only = true});
  if (!first) return std::unexpected(first.error());
  const json::Value& v = first->value;
  if (!v.IsObject()) return base::Fail(json::kTypeMismatch, base::Error("delta: want object"));
  std::vector<Change> out;
  const json::Value* changes = v.AsObject().Find("changes");
  // No changes is a valid delta: Apply then returns the previous document, written out again.
  if (!changes || changes->IsNull()) return out;
  if (!changes->IsArray()) return base::Fail(json::kTypeMismatch, base::Error("changes"));
  for (size_t i = 0; i < changes->AsArray().size(); ++i) {
    const auto& c = changes->AsArray()[i];
    if (c.IsNull()) {
      out.emplace_back();
      continue;
    }
    std::string where = "changes[" + std::to_string(i) + "]";
    if (!c.IsObject()) return base::Fail(json::kTypeMismatch, base::Error(where));
    Change ch;
    const auto& o = c.AsObject();
    if (const auto* p = o.Find("path"); p && !p->IsNull()) {
      if (!p->IsArray()) return base::Fail(json::kTypeMismatch, base::Error(where + ".path"));
      for (const auto& e : p->AsArray()) {
        if (!e.IsString()) return base::Fail(json::kTypeMismatch, base::Error(where + ".path"));
        ch.path.push_back(e.AsString());
      }
    }
    if (const auto* val = o.Find("value")) ch.value = *val;
    if (const auto* r = o.Find("remove"); r && !r->IsNull()) {
      if (!r->IsBool()) return base::Fail(json::kTypeMismatch, base::Error(where + ".remove"));
      ch.remove = r->AsBool();
    }
    out.push_back(std::move(ch));
  }
  return out;
}

// Moves the value out of ch, so a Change can be applied only once. An empty path means the whole
// document, which can be replaced but not removed.
base::Status applyChange(json::Value& root, Change& ch) {
  if (ch.path.empty()) {
    if (ch.remove) return base::Fail(kRemoveRoot);
    root = std::move(ch.value);
    return base::Ok();
  }
  json::Value* node = &root;
  // Stops at the parent of the last element. For items, 2, name it steps into items, then into
  // element 2, and leaves name to the code below. Missing parents are not created.
  for (size_t i = 0; i + 1 < ch.path.size(); ++i) {
    const std::string& el = ch.path[i];
    if (node->IsObject()) {
      node = node->AsObject().Find(el);
      if (!node) return base::Fail(kPathMissing);
    } else if (node->IsArray()) {
      auto idx = parseIndex(el, node->AsArray().size());
      if (!idx) return base::Fail(kIndexInvalid);
      node = &node->AsArray()[*idx];
    } else {
      return base::Fail(kPathInvalid);
    }
  }
  const std::string& last = ch.path.back();
  if (node->IsObject()) {
    if (ch.remove)
      node->AsObject().Erase(last);
    else
      node->AsObject().Set(last, std::move(ch.value));
    return base::Ok();
  }
  if (node->IsArray()) {
    auto idx = parseIndex(last, node->AsArray().size());
    // The index must already exist, so an array element can be replaced but not removed or
    // appended; changing the length takes a change that replaces the whole array.
    if (!idx || ch.remove) return base::Fail(kIndexInvalid);
    node->AsArray()[*idx] = std::move(ch.value);
    return base::Ok();
  }
  return base::Fail(kPathInvalid);
}

}  // namespace

base::Result<std::string> Apply(std::string_view previous, std::string_view delta) {
  auto root = decode(previous);
  if (!root) return std::unexpected(root.error());
  auto changes = parseDelta(delta);
  if (!changes) return std::unexpected(changes.error());
  // Order matters: each change sees the result of those before it. A failure part way returns only
  // the error, and the half-changed tree is dropped.
  for (auto& ch : *changes) {
    if (auto st = applyChange(*root, ch); !st) return std::unexpected(st.error());
  }
  return json::WriteAsIs(*root);
}

Exchange Do(const base::http::Client& client, const base::Context& ctx, base::http::ClientRequest request,
            const std::filesystem::path& receipt_path) {
  Exchange ex;
  bool read_ok = false;
  std::string raw = readAll(receipt_path, read_ok);
  Receipt receipt = read_ok ? parseReceipt(raw) : Receipt{};
  const std::string body_digest = base::Sha256Hex(request.body);
  std::string cached;  // the receipt's document, when the receipt is usable
  bool usable =
      receipt.content.has_value() && receipt.endpoint == request.url && receipt.body_sha256 == body_digest;
  if (usable) {
    auto c = json::WriteAsIs(*receipt.content);
    if (c)
      cached = std::move(*c);
    else
      usable = false;
  }
  // Drops the cursor along with the document, so no cursor is sent without the content its delta
  // would apply to.
  if (!usable) receipt = Receipt{};

  request.headers.Set(std::string(kDeltaHeader), "1");
  // Without a usable receipt, a cursor header the caller may have set is removed too.
  if (!receipt.cursor.empty())
    request.headers.Set(std::string(kCursorHeader), receipt.cursor);
  else
    request.headers.Remove(kCursorHeader);
  request.max_response_bytes = kMaxResponseBytes;

  auto rs = client.Do(ctx, request);
  if (!rs) {
    if (rs.error().Is(base::http::kErrTooLarge))
      ex.status = base::Fail(kResponseTooLarge);
    else
      ex.status = std::unexpected(rs.error());
    return ex;
  }
  // The body leaves the response before the response is stored, so callers find it in ex.body
  // alone. If applying a delta fails, ex.body stays unset.
  std::string body = std::move(rs->body);
  rs->body.clear();
  ex.response = std::move(*rs);
  if (ex.response->status < 200 || ex.response->status > 299) {
    ex.body = std::move(body);
    return ex;
  }
  if (ex.response->headers.Get("Content-Type") == kDeltaContentType) {
    auto applied = Apply(cached, body);
    if (!applied) {
      ex.status = base::Fail(kApplyFailed, applied.error());
      return ex;
    }
    body = std::move(*applied);
  }
  std::string cursor(ex.response->headers.Get(kCursorHeader));
  // Without a cursor the old receipt file stays as it is.
  if (!cursor.empty()) {
    if (auto content = json::Read(body)) {
      Receipt next{request.url, body_digest, cursor, std::move(*content)};
      // Skips the write when the file already holds these bytes, as when neither cursor nor
      // content changed.
      if (auto bytes = encodeReceipt(next); bytes && !(read_ok && *bytes == raw)) {
        (void)save(receipt_path, *bytes);  // a lost receipt only costs a full answer next time
      }
    }
  }
  ex.body = std::move(body);
  return ex;
}

}  // namespace cloudcontracts::contentdelta
