#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/text.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillsync/skill_sync.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::skillsync {

namespace json = base::json;
namespace sr = veskcore::skillruntime;

namespace {

// Hex SHA-256 of a file, reading in blocks and giving up once ctx ends.
base::Result<std::string> fileDigest(const base::Context& ctx, const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Fail("asset_open_failed");
  base::Sha256Hasher h;
  std::vector<char> buf(1 << 16);
  while (true) {
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    if (in.eof()) break;
    if (!in) return base::Fail("asset_read_failed");
  }
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  return h.FinishHex();
}

bool isAbsoluteLike(const std::string& p) {
  if (p.starts_with("/") || p.starts_with("\\")) return true;
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

}  // namespace

base::Result<std::string> SkillSync::assetTargetPath(std::string_view target_path,
                                                     std::string_view file_name) const {
  std::string cand =
      base::IsBlank(target_path) ? "tools/" + std::string(file_name) : std::string(target_path);
  std::string raw = base::TrimSpace(cand);
  if (isAbsoluteLike(raw)) return base::Fail("asset_target_path_invalid");
  std::string clean = sr::cleanRelativePath(raw);
  if (clean.empty() || clean == "." || clean == ".." || clean.starts_with("../") || isAbsoluteLike(clean))
    return base::Fail("asset_target_path_invalid");
  return clean;
}

SkillSync::AssetScan SkillSync::scanAssets() const {
  AssetScan scan;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(rt_.runtimeDir() / "data/skill_assets", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec)) scan.receipt_names.push_back(it->path().filename().string());
  }
  std::sort(scan.receipt_names.begin(), scan.receipt_names.end());
  if (auto man = rt_.readCachedManifest())
    for (const auto& s : *man) {
      std::string entry = base::FirstNonBlank(s.entry, s.entry_file);
      std::string d = base::ToLowerASCII(base::TrimSpace(s.sha256));
      if (!entry.empty() && !d.empty())
        scan.protected_entries.emplace_back(base::ToLowerASCII("skills/" + sr::entryBaseName(entry)), d);
    }
  return scan;
}

AssetSyncCounts SkillSync::syncAssetsForSkill(const base::Context& ctx, const json::Object& identity,
                                              std::string_view skill_code) {
  AssetScan scan = scanAssets();
  return syncAssets(ctx, identity, skill_code, scan);
}

AssetSyncCounts SkillSync::syncAssets(const base::Context& ctx, const json::Object& identity,
                                      std::string_view skill_code, AssetScan& scan) {
  AssetSyncCounts out;
  if (base::IsBlank(skill_code)) return out;
  const auto root = rt_.runtimeDir();
  const std::string code(skill_code);

  // Known assets: our receipts for this skill whose files are still there, with the
  // digest of each file as it is now.
  json::Object known;
  {
    const std::string pre = sr::safeFileName(code) + "_";
    for (auto it = std::lower_bound(scan.receipt_names.begin(), scan.receipt_names.end(), pre);
         it != scan.receipt_names.end() && it->starts_with(pre); ++it) {
      if (ctx.Done()) break;
      const std::string& n = *it;
      const auto p = root / "data/skill_assets" / n;
      if (!n.ends_with(".json")) continue;
      auto bytes = sr::readFileBytes(p);
      if (!bytes) continue;
      auto rc = json::Decode<sr::skillAssetCache>(*bytes);
      if (!rc || rc->skill_code != code || rc->asset_code.empty()) continue;
      auto rel = assetTargetPath(rc->target_path, rc->file_name);
      if (!rel) continue;
      auto d = fileDigest(ctx, root / *rel);
      if (!d) continue;
      known.Set(rc->asset_code, json::Object{{"target_path", *rel}, {"sha256", *d}});
    }
  }
  json::Object body = identity;
  body.Set("skill_code", code);
  body.Set("known_assets", known);
  auto answer = postJSON(
      ctx, rt_.config().ServiceWorker ? "/api/v1/cloud-worker/skills/assets" : "/api/v1/vesk/skills/assets",
      body);
  if (!answer) {
    out.messages.push_back("assets:" + answer.error().text());
    return out;
  }
  auto av = json::Read(*answer);
  if (!av || !av->IsObject()) {
    out.messages.push_back("assets:" + (av ? std::string(json::kTypeMismatch) : av.error().text()));
    return out;
  }
  const json::Array* assets = av->AsObject().FindArray("assets");
  if (!assets) return out;

  // An asset may overwrite a manifest skill's entry file only with equal content.
  const auto& protectedEntries = scan.protected_entries;

  for (const auto& a : *assets) {
    if (auto st = ctx.Err(); !st) {
      out.messages.push_back("assets:" + st.error().text());
      return out;
    }
    if (!a.IsObject()) continue;
    const auto& o = a.AsObject();
    auto str = [&](std::string_view k) {
      const auto* s = o.FindString(k);
      return s ? *s : std::string();
    };
    const std::string acode = str("asset_code");
    const bool omitted = o.FindBool("content_omitted").value_or(false);
    auto rel = assetTargetPath(str("target_path"), str("file_name"));
    if (!rel) {
      out.messages.push_back(acode + ":" + rel.error().text());
      continue;
    }
    std::string expected = base::ToLowerASCII(base::TrimSpace(str("sha256")));
    bool conflict = false;
    for (const auto& [path, d] : protectedEntries)
      if (path == base::ToLowerASCII(*rel) && d != expected) conflict = true;
    if (conflict) {
      out.messages.push_back(acode + ":asset_target_conflicts_with_skill_entry");
      continue;
    }
    std::string content;
    if (!omitted) {
      auto dec = base::Base64Decode(str("content_base64"));
      if (!dec) {
        out.messages.push_back(acode + ":asset_content_base64_invalid");
        continue;
      }
      std::string got = sr::sha256HexBytes(*dec);
      if (!expected.empty() && expected != got) {
        out.messages.push_back(acode + ":asset_sha256_mismatch");
        continue;
      }
      expected = got;
      content = std::move(*dec);
    }
    const auto target = root / *rel;
    int64_t size = 0;
    if (const auto* n = o.FindNumber("size_bytes"); n && n->AsInt64()) size = *n->AsInt64();
    auto receipt = [&](int64_t sz) {
      sr::skillAssetCache rc{std::string(sr::kSkillAssetCacheSchema),
                             nowStamp(),
                             baseSource() + "/api/v1/vesk/skills/assets",
                             code,
                             acode,
                             str("file_name"),
                             str("asset_type"),
                             *rel,
                             str("sha256"),
                             sz};
      std::string name = sr::safeFileName(code + "_" + acode) + ".json";
      auto st = rt_.writeRuntimeJSON("data/skill_assets/" + name, rc);
      if (auto at = std::lower_bound(scan.receipt_names.begin(), scan.receipt_names.end(), name);
          at == scan.receipt_names.end() || *at != name)
        scan.receipt_names.insert(at, name);
      return st;
    };
    if (auto d = fileDigest(ctx, target); !expected.empty() && d && *d == expected) {
      if (auto st = ctx.Err(); !st) {
        out.messages.push_back("assets:" + st.error().text());
        return out;
      }
      if (auto st = receipt(size); !st)
        out.messages.push_back(acode + ":" + st.error().text());
      else
        ++out.ready;
      continue;
    }
    if (omitted) {
      out.messages.push_back(acode + ":asset_cached_file_changed");
      continue;
    }
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      out.messages.push_back(acode + ":" + base::Error::FromErrno(ec.value()).text());
      continue;
    }
    if (auto st = ctx.Err(); !st) {
      out.messages.push_back("assets:" + st.error().text());
      return out;
    }
    // Written beside the target and swapped in: a half-written tool is never visible.
    if (auto st = atomicfile::WriteFile(target, content, {.mode = 0755}); !st) {
      out.messages.push_back(acode + ":" + st.error().text());
      continue;
    }
    if (auto st = receipt(static_cast<int64_t>(content.size())); !st)
      out.messages.push_back(acode + ":" + st.error().text());
    else
      ++out.updated;
  }
  return out;
}

}  // namespace veskcore::skillsync
