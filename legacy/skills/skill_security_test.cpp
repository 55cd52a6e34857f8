/*
 * Runs the gate against real files in a temporary directory and checks the code it returns and the
 * request it fills. GateFiles starts as a set of catalogues and a script that the gate allows; a
 * case alters it in memory, or puts something on disk, and Write then stores the rest for
 * CheckSkillAllowed to read. Signed cases go through SignManifest, which runs a Python script, so
 * they need python3 with its cryptography package. One test walks a table of refusals and accepted
 * variants, the other checks the limits carried to the caller.
 */
#include "legacy/skills/skill_security.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/crypto.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::skills {
namespace {
namespace fs = std::filesystem;

// Both the script on disk and the listed digest come from this text, so they agree until a case
// changes one of them.
const char kScript[] = "def run(**kw):\n    return {'ok': True}\n";

// Binary mode keeps the bytes as given, which the digest depends on. A failed open is not
// reported: in the "workspace a directory" case the write does nothing and the directory stays for
// the gate to find.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The catalogue files of one allowed skill "weather"; each case changes one thing.
struct GateFiles {
  Json::Value workspace, manifest;
  std::string script = kScript;
  std::string ini;                            // data/Hostserver.ini, when not empty
  // These let a case store text that no Json::Value could produce, such as a document cut off in
  // the middle.
  std::string workspace_text, manifest_text;  // used as they are when not empty
  bool no_workspace = false, no_manifest = false;

  GateFiles() {
    Json::Value ws(Json::objectValue);
    ws["skill_code"] = "weather";
    ws["entry"] = "weather.py";
    ws["execute_enabled"] = true;
    workspace["code"] = 200;
    workspace["skills"].append(ws);
    // The manifest entry names no script, so removing "entry" from the workspace alone leaves the
    // gate with none.
    Json::Value m(Json::objectValue);
    m["skill_code"] = "weather";
    // Computed once here, so a case that edits script afterwards leaves the old digest in place
    // and gets a mismatch.
    m["sha256"] = base::Sha256Hex(kScript);
    m["sandbox_level"] = 2;
    m["allowed_domains"].append("api.example.test");
    m["allowed_domains"].append("*.cdn.example.test");
    manifest["skills"].append(m);
  }
  // Both accessors refer to the single skill inside the arrays, so edits through them reach what
  // Write stores.
  Json::Value& ws() { return workspace["skills"][0]; }
  Json::Value& m() { return manifest["skills"][0]; }

  // Call this after the changes, since it stores the state as it is now. It replaces files but
  // removes none: setting no_workspace does not delete a workspace written earlier.
  void Write(const fs::path& root) const {
    if (!no_workspace)
      WriteText(root / "data" / "skill_workspace.json",
                workspace_text.empty() ? xmbs::JsonToCompactText(workspace) : workspace_text);
    if (!no_manifest)
      WriteText(root / "data" / "skill_manifest.json",
                manifest_text.empty() ? xmbs::JsonToCompactText(manifest) : manifest_text);
    // The script is always stored as weather.py, whatever entry a case names, which is why
    // "gone.py" is not found.
    WriteText(root / "skills" / "weather.py", script);
    if (!ini.empty()) WriteText(root / "data" / "Hostserver.ini", ini);
  }
};

// Signs the manifest as the gate verifies it (its compact text without the signature)
// with a fresh key from python3-cryptography; returns the key's Base64 DER.
std::string SignManifest(Json::Value& manifest) {
  Json::Value copy = manifest;
  // A manifest may be signed again: an earlier signature is left out of the signed text, as it is
  // in the gate.
  copy.removeMember("signature");
  std::string text = xmbs::JsonToCompactText(copy);
  // Drops the final line feed, as ManifestSignatureValid does; signing with it would make every
  // signature fail.
  text.pop_back();
  base::ProcessOptions o{.program = "python3",
                         .args = {std::string(TESSIVA_TESTDATA_DIR) + "/ecdsa_sign.py"}};
  o.stdin_data = text;
  auto r = base::RunProcess(o, base::Context::Background());
  // An EXPECT is used because ASSERT macros need a function that returns void; the early return
  // below then covers a process that gave no result.
  EXPECT_TRUE(r.has_value() && r->Success()) << (r ? r->stderr_data : r.error().code());
  if (!r) return {};
  std::istringstream lines(r->stdout_data);
  std::string key, signature;
  // The script prints the key on the first line and the signature on the second.
  std::getline(lines, key);
  std::getline(lines, signature);
  // Added last, so the signature covers all other members as they stand now. A later edit to the
  // manifest breaks it.
  manifest["signature"] = signature;
  return key;
}

// One row of the table: change edits the files in memory or prepares the directory, and skill is
// the name asked for, which only the name cases override.
struct GateCase {
  const char* name;
  std::function<void(GateFiles&, const fs::path&)> change;
  const char* code;  // "" for allowed
  std::string skill = "weather";
};

TEST(SkillSecurityGate, RefusesWithTheFirstFailingCheckInOrder) {
  // A well-formed key that belongs to an unrelated document. The signature made along with it is
  // dropped, so this key verifies none of the manifests below.
  const std::string other_key_ini = [] {
    Json::Value other;
    other["x"] = 1;
    return "[SkillSecurity]\nManifestPublicKey=" + SignManifest(other) + "\n";
  }();
  // Each refusal leaves the earlier checks passing, so its code shows which check stopped it. The
  // two name cases also rename the workspace skill to the name asked for; a plain lookup would
  // find it, and only the name rule refuses it. "permissions refuse" keeps execute_enabled true to
  // show that the permissions object overrides it.
  const GateCase cases[] = {
      {"allowed", [](GateFiles&, const fs::path&) {}, ""},
      {"no workspace", [](GateFiles& f, const fs::path&) { f.no_workspace = true; }, kSkillWorkspaceMissing},
      {"partial workspace",
       [](GateFiles& f, const fs::path&) { f.workspace_text = "{\"skills\":[{\"skill_co"; },
       kSkillWorkspaceInvalid},
      {"workspace not an object", [](GateFiles& f, const fs::path&) { f.workspace_text = "[]"; },
       kSkillWorkspaceInvalid},
      {"workspace skills a text", [](GateFiles& f, const fs::path&) { f.workspace["skills"] = "weather"; },
       kSkillWorkspaceInvalid},
      {"workspace a directory",
       [](GateFiles&, const fs::path& r) { fs::create_directories(r / "data" / "skill_workspace.json"); },
       kSkillWorkspaceInvalid},
      {"skill not in workspace", [](GateFiles& f, const fs::path&) { f.ws()["skill_code"] = "news"; },
       kSkillWorkspaceSkillMissing},
      {"name climbs", [](GateFiles& f, const fs::path&) { f.ws()["skill_code"] = "../weather"; },
       kSkillWorkspaceSkillMissing, "../weather"},
      {"name with a separator", [](GateFiles& f, const fs::path&) { f.ws()["skill_code"] = "a/weather"; },
       kSkillWorkspaceSkillMissing, "a/weather"},
      {"execute disabled", [](GateFiles& f, const fs::path&) { f.ws()["execute_enabled"] = false; },
       kSkillWorkspaceExecuteDenied},
      {"no execute permission", [](GateFiles& f, const fs::path&) { f.ws().removeMember("execute_enabled"); },
       kSkillWorkspaceExecuteDenied},
      {"permissions refuse", [](GateFiles& f, const fs::path&) { f.ws()["permissions"]["execute"] = false; },
       kSkillWorkspaceExecuteDenied},
      {"no manifest", [](GateFiles& f, const fs::path&) { f.no_manifest = true; }, kSkillManifestMissing},
      {"partial manifest", [](GateFiles& f, const fs::path&) { f.manifest_text = "{\"skills\":[{}"; },
       kSkillManifestInvalid},
      {"manifest without skills", [](GateFiles& f, const fs::path&) { f.manifest.removeMember("skills"); },
       kSkillManifestInvalid},
      {"skill not in manifest", [](GateFiles& f, const fs::path&) { f.m()["skill_code"] = "news"; },
       kSkillManifestSkillMissing},
      {"signature garbage", [](GateFiles& f, const fs::path&) { f.manifest["signature"] = "AAAA"; },
       kSkillManifestSignatureInvalid},
      {"signed, no key set", [](GateFiles& f, const fs::path&) { (void)SignManifest(f.manifest); },
       kSkillManifestSignatureInvalid},
      {"signed and verified",
       [](GateFiles& f, const fs::path&) {
         f.ini = "[SkillSecurity]\nManifestPublicKey=" + SignManifest(f.manifest) + "\n";
       },
       ""},
      {"signed, then changed",
       [](GateFiles& f, const fs::path&) {
         f.ini = "[SkillSecurity]\nManifestPublicKey=" + SignManifest(f.manifest) + "\n";
         // The signature was made over sandbox_level 2, so lowering it to 0 afterwards must fail
         // verification.
         f.m()["sandbox_level"] = 0;
       },
       kSkillManifestSignatureInvalid},
      {"signed by another key",
       [&](GateFiles& f, const fs::path&) {
         (void)SignManifest(f.manifest);
         f.ini = other_key_ini;
       },
       kSkillManifestSignatureInvalid},
      {"key set, unsigned", [&](GateFiles& f, const fs::path&) { f.ini = other_key_ini; },
       kSkillManifestSignatureInvalid},
      {"no entry", [](GateFiles& f, const fs::path&) { f.ws().removeMember("entry"); },
       kLocalSkillEntryMissing},
      {"entry from the manifest",
       [](GateFiles& f, const fs::path&) {
         f.ws().removeMember("entry");
         f.m()["entry"] = "weather.py";
       },
       ""},
      {"entry climbs", [](GateFiles& f, const fs::path&) { f.ws()["entry"] = "../weather.py"; },
       kSkillFileOutsideSkills},
      {"entry absolute", [](GateFiles& f, const fs::path&) { f.ws()["entry"] = "/etc/passwd"; },
       kSkillFileOutsideSkills},
      {"entry a link outside",
       [](GateFiles& f, const fs::path& r) {
         f.ws()["entry"] = "linked.py";
         // The target has the right content and digest, so nothing but its resolved place outside
         // skills can refuse it.
         WriteText(r / "outside.py", kScript);
         // Write has not run yet, so the directory for the link must be made here.
         fs::create_directories(r / "skills");
         fs::create_symlink(r / "outside.py", r / "skills" / "linked.py");
       },
       kSkillFileOutsideSkills},
      {"entry file missing", [](GateFiles& f, const fs::path&) { f.ws()["entry"] = "gone.py"; },
       kLocalSkillFileMissing},
      {"wrong digest", [](GateFiles& f, const fs::path&) { f.script += "# changed\n"; },
       kSkillFileDigestMismatch},
      {"no digest anywhere", [](GateFiles& f, const fs::path&) { f.m().removeMember("sha256"); },
       kSkillFileDigestMismatch},
      {"digest from the workspace",
       [](GateFiles& f, const fs::path&) {
         f.m().removeMember("sha256");
         // The prefixed form also shows that "sha256:" is removed before the comparison.
         f.ws()["sha256"] = "sha256:" + base::Sha256Hex(kScript);
       },
       ""},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps a link, key or catalogue of one case from reaching the
    // next.
    base::testkit::TempDir dir("gate");
    GateFiles files;
    // The change comes before Write, because the edits in memory count only once they are stored,
    // and a directory placed at the workspace path must be there first.
    c.change(files, dir.path());
    files.Write(dir.path());
    SkillSecurityRequest d;
    // A leftover value shows that the gate clears error when it allows a skill.
    std::string error = "stale";
    const bool allowed = SkillSecurity::CheckSkillAllowed(c.skill, d, nullptr, error, dir.path());
    EXPECT_EQ(error, c.code);
    // An empty code and a true result must go together; a refusal without a code would fail here.
    EXPECT_EQ(allowed, std::string(c.code).empty());
  }
}

TEST(SkillSecurityGate, AllowedSkillCarriesTheManifestLimits) {
  base::testkit::TempDir dir("gate");
  GateFiles files;
  files.ws()["ui_meta"]["require_init"] = true;
  // Given as one text while allowed_domains is an array, so both forms a list may take are read.
  files.m()["allowed_roots"] = "./workspace";
  files.Write(dir.path());
  SkillSecurityRequest d;
  std::string error;
  ASSERT_TRUE(SkillSecurity::CheckSkillAllowed("weather", d, nullptr, error, dir.path())) << error;
  EXPECT_EQ(d.sandbox_level, 2);
  // The array's items are joined with commas in their order, without spaces.
  EXPECT_EQ(d.allowed_domains, "api.example.test,*.cdn.example.test");
  EXPECT_EQ(d.allowed_roots, "./workspace");
  EXPECT_TRUE(d.block_private_ip) << "on unless the manifest turns it off";
  EXPECT_TRUE(d.require_init);
  EXPECT_EQ(d.entry, "weather.py");
  EXPECT_EQ(d.sha256, base::Sha256Hex(kScript));

  // The UI description written beside the entry sets require_init too.
  files.ws().removeMember("ui_meta");
  // The workspace is stored again without ui_meta, so the UI description is the only source left
  // that can set the flag.
  files.Write(dir.path());
  WriteText(dir.path() / "skills" / "weather.meta_ui.json", "{\"require_init\":true}\n");
  ASSERT_TRUE(SkillSecurity::CheckSkillAllowed("weather", d, nullptr, error, dir.path())) << error;
  // d still held true from the first check, but an allowed check replaces the whole request, so
  // this value comes from the second one.
  EXPECT_TRUE(d.require_init);
}

}  // namespace
}  // namespace legacy::skills
