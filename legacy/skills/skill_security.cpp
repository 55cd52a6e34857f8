/*
 * Decides whether a local skill may run, from two JSON catalogues under data and the script under
 * skills. CheckSkillAllowed drives everything: it reads the workspace, then the manifest, verifies
 * the manifest's signature where one applies, resolves the entry to a file and compares that
 * file's SHA-256 with the listed digest. The first step that fails ends the check through Deny,
 * which sets the error code, so the order of the steps decides which code a caller sees. The
 * helpers keep no state between calls and turn absent or wrongly typed JSON members into empty
 * texts or defaults. Limits for the run are collected only after the digest matches.
 */
#include "legacy/skills/skill_security.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/crypto.h"
#include "legacy/platform/profile.h"
#include "legacy/xmbs/base64.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::skills {
namespace fs = std::filesystem;

namespace {

// Missing and invalid stay apart because the gate reports them under different codes for the two
// catalogues.
enum class ReadOutcome { kOk, kMissing, kInvalid };

// A regular file read whole, bounded; anything else (a directory, a device, an
// oversized or unreadable file) is invalid, an absent path is missing.
ReadOutcome ReadBoundedFile(const fs::path& path, std::string& out) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // A path whose status cannot be read at all also counts as missing.
  if (ec || !fs::exists(st)) return ReadOutcome::kMissing;
  if (!fs::is_regular_file(st)) return ReadOutcome::kInvalid;
  const uintmax_t size = fs::file_size(path, ec);
  // The size is checked before reading, so an oversized file never fills memory. A file of exactly
  // 16u << 20 = 16777216 bytes still passes.
  if (ec || size > kMaxSkillFileBytes) return ReadOutcome::kInvalid;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadOutcome::kInvalid;
  std::ostringstream buf;
  // Inserting from an empty file sets the fail bit on buf, not the bad bit on in, so an empty file
  // is read as an empty text with kOk.
  buf << in.rdbuf();
  if (in.bad()) return ReadOutcome::kInvalid;
  out = buf.str();
  return ReadOutcome::kOk;
}

// out may hold anything after a result other than kOk; callers use it only on kOk.
ReadOutcome ReadJsonObject(const fs::path& path, Json::Value& out) {
  std::string text;
  const ReadOutcome r = ReadBoundedFile(path, text);
  if (r != ReadOutcome::kOk) return r;
  Json::Reader reader;
  // The root must be an object because the gate looks members up by name, which jsoncpp does not
  // accept on an array or a plain value.
  if (!xmbs::ParseJsonDocument(reader, text, out, false) || !out.isObject()) return ReadOutcome::kInvalid;
  return ReadOutcome::kOk;
}

// Absent, non-text and blank members all come back empty, so callers need one test, empty(), to
// fall through to the next source.
std::string Text(const Json::Value& object, const char* name) {
  if (!object.isObject()) return {};
  const Json::Value& v = object[name];
  return v.isString() ? xmbs::TrimCopy(v.asString()) : std::string();
}

// A member of the wrong type yields def, not a conversion: with def true, the text "false" or the
// number 0 still gives true.
bool Flag(const Json::Value& object, const char* name, bool def) {
  if (!object.isObject() || !object.isMember(name)) return def;
  const Json::Value& v = object[name];
  return v.isBool() ? v.asBool() : def;
}

// A list given as an array of texts or as one comma-separated text, as "a,b".
std::string ListText(const Json::Value& v) {
  if (v.isString()) return xmbs::TrimCopy(v.asString());
  std::string out;
  if (!v.isArray()) return out;
  // Items that are not texts, or are blank, are dropped without an error: ["a", 5, " b "] gives
  // "a,b".
  for (const Json::Value& item : v) {
    if (!item.isString()) continue;
    const std::string t = xmbs::TrimCopy(item.asString());
    if (t.empty()) continue;
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// The array of skills of a catalogue, or null when it has none of the right type.
const Json::Value* SkillsOf(const Json::Value& doc) {
  // A top-level list wins over one nested under "manifest". The pointer returned refers into doc,
  // so doc must outlive it unchanged.
  const Json::Value& top = doc["skills"];
  if (top.isArray()) return &top;
  const Json::Value& manifest = doc["manifest"];
  if (manifest.isObject() && manifest["skills"].isArray()) return &manifest["skills"];
  return nullptr;
}

// The first of several entries with the same code wins, and the comparison is case-sensitive. An
// empty code would match an entry that has no skill_code, so callers must rule it out first;
// SafeSkillName does.
const Json::Value* FindSkill(const Json::Value& skills, const std::string& code) {
  for (const Json::Value& s : skills)
    if (s.isObject() && Text(s, "skill_code") == code) return &s;
  return nullptr;
}

// The catalogue's own rule (execute_enabled, else permissions.execute): only an explicit
// permission allows a local run.
bool ExecutePermitted(const Json::Value& skill) {
  // An explicit false always refuses. After that a permissions object decides alone:
  // execute_enabled true with permissions {} is refused, because execute is not an explicit true.
  const Json::Value& enabled = skill["execute_enabled"];
  if (enabled.isBool() && !enabled.asBool()) return false;
  const Json::Value& perms = skill["permissions"];
  if (perms.isObject()) {
    const Json::Value& execute = perms["execute"];
    return execute.isBool() && execute.asBool();
  }
  return enabled.isBool() && enabled.asBool();
}

// A skill name that could name a path is never looked up.
bool SafeSkillName(const std::string& name) {
  // ".." is refused anywhere in the name, so "a..b" fails as well as "../a". The check also
  // matters later, when the name becomes part of the .meta_ui.json path.
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  return name.find_first_of("/\\:") == std::string::npos && name.find('\0') == std::string::npos;
}

// Brings a listed digest to the form Sha256Hex gives: " sha256:AB12" becomes "ab12". The prefix is
// removed before the letters are lowered, so it is recognised in lower case only.
std::string NormalDigest(std::string d) {
  d = xmbs::TrimCopy(d);
  if (d.rfind("sha256:", 0) == 0) d.erase(0, 7);
  std::transform(d.begin(), d.end(), d.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return d;
}

// The manifest's signed bytes: its compact text without the signature member and
// without the writer's final line feed.
bool ManifestSignatureValid(const Json::Value& manifest, const std::string& key_text) {
  const Json::Value& sig = manifest["signature"];
  // With no key nothing can be verified, so the answer is false and not "unsigned".
  if (!sig.isString() || key_text.empty()) return false;
  const std::vector<uint8_t> key = xmbs::Base64DecodeBytes(key_text);
  const std::vector<uint8_t> signature = xmbs::Base64DecodeBytes(sig.asString());
  if (key.empty() || signature.empty()) return false;
  Json::Value unsigned_copy = manifest;
  unsigned_copy.removeMember("signature");
  // The signature covers the parsed value written out again, not the bytes of the file. Whitespace
  // in the file therefore does not matter, but a change in how JsonToCompactText writes values
  // would invalidate existing signatures.
  std::string text = xmbs::JsonToCompactText(unsigned_copy);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return base::EcdsaP256Sha256Verify(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), text,
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

// An empty result means that no key is configured.
std::string ManifestPublicKey(const fs::path& root) {
  char buf[4096] = {0};
  const std::string ini = (root / "data" / "Hostserver.ini").string();
  platform::GetPrivateProfileString("SkillSecurity", "ManifestPublicKey", "", buf, sizeof buf, ini.c_str());
  return xmbs::TrimCopy(buf);
}

// True when the entry is a plain relative path below ./skills by its text alone.
bool EntryTextInside(const std::string& entry) {
  // A colon is refused to keep out drive prefixes such as "C:x.py".
  if (entry.empty() || entry[0] == '/' || entry[0] == '\\' || entry.find(':') != std::string::npos)
    return false;
  std::string e = entry;
  std::replace(e.begin(), e.end(), '\\', '/');
  // Whole parts are compared, so "a..b.py" passes while "sub\..\x.py", split after the slashes are
  // unified, does not.
  for (const auto& part : fs::path(e)) {
    if (part == "..") return false;
  }
  return true;
}

// Always returns false so that a check can end with "return Deny(...)". The code is set even when
// there is no log.
bool Deny(std::string& error, const char* code, xmbs::XMBS_TraceLog* log, const std::string& skill) {
  error = code;
  if (log != nullptr) log->Print(1, "[SkillSecurity] deny skill=%s code=%s\n", skill.c_str(), code);
  return false;
}

}  // namespace

// Fills out only when every check has passed; after a refusal it still holds what the caller put
// there. On success error is empty, whatever it held before.
bool SkillSecurity::CheckSkillAllowed(const std::string& skill, SkillSecurityRequest& out,
                                      xmbs::XMBS_TraceLog* log, std::string& error, const fs::path& root) {
  error.clear();
  const std::string name = xmbs::TrimCopy(skill);

  Json::Value workspace;
  switch (ReadJsonObject(root / "data" / "skill_workspace.json", workspace)) {
    case ReadOutcome::kMissing:
      return Deny(error, kSkillWorkspaceMissing, log, name);
    case ReadOutcome::kInvalid:
      return Deny(error, kSkillWorkspaceInvalid, log, name);
    case ReadOutcome::kOk:
      break;
  }
  const Json::Value& ws_skills = workspace["skills"];
  // An absent or null list is a valid workspace that has no skills and ends in the skill-missing
  // code; any other type makes the workspace invalid.
  if (!ws_skills.isArray() && !ws_skills.isNull()) return Deny(error, kSkillWorkspaceInvalid, log, name);
  // An unacceptable name gets the same code as an unknown one.
  const Json::Value* ws = SafeSkillName(name) && ws_skills.isArray() ? FindSkill(ws_skills, name) : nullptr;
  if (ws == nullptr) return Deny(error, kSkillWorkspaceSkillMissing, log, name);
  if (!ExecutePermitted(*ws)) return Deny(error, kSkillWorkspaceExecuteDenied, log, name);

  Json::Value manifest;
  switch (ReadJsonObject(root / "data" / "skill_manifest.json", manifest)) {
    case ReadOutcome::kMissing:
      return Deny(error, kSkillManifestMissing, log, name);
    case ReadOutcome::kInvalid:
      return Deny(error, kSkillManifestInvalid, log, name);
    case ReadOutcome::kOk:
      break;
  }
  const Json::Value* m_skills = SkillsOf(manifest);
  if (m_skills == nullptr) return Deny(error, kSkillManifestInvalid, log, name);
  const Json::Value* m = FindSkill(*m_skills, name);
  if (m == nullptr) return Deny(error, kSkillManifestSkillMissing, log, name);
  // A configured key makes the signature mandatory; without one a signed manifest
  // cannot be verified and is refused.
  const std::string key = ManifestPublicKey(root);
  // isMember is true for a signature of any type, so "signature": null is refused and not taken
  // for an unsigned manifest.
  if ((manifest.isMember("signature") || !key.empty()) && !ManifestSignatureValid(manifest, key))
    return Deny(error, kSkillManifestSignatureInvalid, log, name);

  // The workspace's entry takes precedence over the manifest's, and a blank or non-text value
  // counts as absent.
  std::string entry = Text(*ws, "entry");
  if (entry.empty()) entry = Text(*ws, "entry_file");
  if (entry.empty()) entry = Text(*m, "entry");
  if (entry.empty()) entry = Text(*m, "entry_file");
  if (entry.empty()) return Deny(error, kLocalSkillEntryMissing, log, name);

  std::error_code ec;
  const fs::path skills_dir = fs::weakly_canonical(fs::absolute(root / "skills", ec), ec);
  std::string entry_slash = entry;
  std::replace(entry_slash.begin(), entry_slash.end(), '\\', '/');
  // The runner loads the entry's base name from ./skills, so that is the file checked.
  const std::string file_name = fs::path(entry_slash).filename().string();
  // Links are resolved here, so a link in skills that leads elsewhere fails the prefix test. A
  // file that does not exist is no error yet; ReadBoundedFile finds that out.
  const fs::path target = fs::weakly_canonical(fs::absolute(root / "skills" / file_name, ec), ec);
  // The closing slash keeps a sibling such as "skills_old" from matching, and also the skills
  // directory itself.
  const std::string base = skills_dir.string() + "/";
  if (!EntryTextInside(entry) || file_name.empty() || ec || target.string().rfind(base, 0) != 0)
    return Deny(error, kSkillFileOutsideSkills, log, name);

  std::string script;
  if (ReadBoundedFile(target, script) != ReadOutcome::kOk)
    return Deny(error, kLocalSkillFileMissing, log, name);

  // The manifest's digest takes precedence; the workspace's is used only when the manifest gives
  // none.
  std::string expected = NormalDigest(Text(*m, "sha256"));
  if (expected.empty()) expected = NormalDigest(Text(*ws, "sha256"));
  const std::string actual = base::Sha256Hex(script);
  // A skill without any listed digest is refused, not run unchecked.
  if (expected.empty() || !base::ConstantTimeEqual(expected, actual))
    return Deny(error, kSkillFileDigestMismatch, log, name);

  SkillSecurityRequest d;
  const Json::Value& level = (*m)["sandbox_level"];
  d.sandbox_level = level.isInt() ? level.asInt() : 0;
  d.allowed_roots = ListText((*m)["allowed_roots"]);
  d.allowed_domains = ListText((*m)["allowed_domains"]);
  d.block_private_ip = Flag(*m, "block_private_ip", true);
  // Any one source can turn require_init on and none can turn it off again.
  d.require_init = Flag(*ws, "require_init", false) || Flag((*ws)["ui_meta"], "require_init", false);
  Json::Value meta_ui;
  // The UI description is optional: when it is absent or malformed, the flag stays as it was.
  if (ReadJsonObject(root / "skills" / (name + ".meta_ui.json"), meta_ui) == ReadOutcome::kOk)
    d.require_init = d.require_init || Flag(meta_ui, "require_init", false);
  d.skill_code = name;
  d.entry = file_name;
  d.entry_path = target.string();
  d.sha256 = actual;
  out = std::move(d);
  if (log != nullptr)
    log->Print(3, "[SkillSecurity] allow skill=%s entry=%s\n", name.c_str(), entry_slash.c_str());
  return true;
}

}  // namespace legacy::skills
