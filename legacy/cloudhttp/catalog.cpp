// The skill and workflow catalogues of the cloud API: the skill manifest, store and
// workspace (with the workspace skills' entry scripts and UI descriptions under ./skills),
// the workflow catalogue and each workflow's definition, each fetched by POST and written
// whole.
#include <fcntl.h>
#include <json/value.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "legacy/cloudhttp/answer_scan.h"
#include "legacy/cloudhttp/catalog.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/transport.h"
#include "legacy/devices/host_data.h"
#include "legacy/platform/profile.h"
#include "legacy/skills/local_skill.h"
#include "legacy/skills/skill_helpers.h"
#include "legacy/skills/skill_http_proxy.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::cloudhttp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCatalogIni = "./data/Hostserver.ini";
// A formatted log line is cut at this many bytes.
constexpr size_t kCatalogLineBytes = 16384;
constexpr int kSkillAttempts = 5;
constexpr int kSkillRetryWaitMs = 5000;

void Log(xmbs::XMBS_TraceLog* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Log(xmbs::XMBS_TraceLog* log, const char* fmt, ...) {
  if (log == nullptr) return;
  char line[kCatalogLineBytes];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  log->Print(0, "%s", line);
}

std::string CatalogIniText(const char* section, const char* key, const char* def) {
  char buf[512];
  platform::GetPrivateProfileString(section, key, def, buf, sizeof buf, kCatalogIni);
  return buf;
}

// The bracket-checked reader; a top level that is not an object fails.
bool ParseObject(const std::string& text, Json::Value* out) {
  return ParseAnswerTree(text, AnswerReader::kLegacy, out) && out->isObject();
}

// "code" as an integer: a real number truncated, a string's leading decimal number, 0
// when missing or of another type.
int CodeOf(const Json::Value& doc) {
  const Json::Value& c = doc["code"];
  if (c.isInt()) return c.asInt();
  if (c.isDouble()) return static_cast<int>(c.asDouble());
  if (c.isString()) return std::atoi(c.asCString());
  return 0;
}

// An array member, or null (which counts as an empty array).
bool IsArrayOrNull(const Json::Value& doc, const char* name) {
  return doc.isMember(name) && (doc[name].isArray() || doc[name].isNull());
}

std::string MemberTextOf(const Json::Value& v, const char* name) {
  if (!v.isObject()) return {};
  const Json::Value& m = v[name];
  return m.isString() ? m.asString() : std::string();
}

std::string CompactNoLf(const Json::Value& v) {
  std::string t = xmbs::JsonToCompactText(v);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// False for a path that would leave ./skills: absolute, a drive prefix, a ".."
// component, or one whose existing parent directories or file is a symbolic link; and
// for one with a NUL, where the opened name would end.
bool StaysInSkills(const std::string& relative) {
  if (relative.empty() || relative[0] == '/' || relative[0] == '\\') return false;
  if (relative.find('\0') != std::string::npos) return false;
  if (relative.size() >= 2 && relative[1] == ':') return false;
  fs::path rel(relative);
  for (const fs::path& part : rel) {
    const std::string s = part.string();
    if (s == ".." || s.find('\\') != std::string::npos) return false;
  }
  std::error_code ec;
  fs::path at = "./skills";
  if (fs::is_symlink(at, ec)) return false;
  for (const fs::path& part : rel) {
    at /= part;
    if (fs::is_symlink(at, ec)) return false;
  }
  return true;
}

// The entry's SHA-256 equals digest (hexadecimal, either case).
bool DigestMatches(const std::string& data, const std::string& digest) {
  return strcasecmp(base::Sha256Hex(data).c_str(), digest.c_str()) == 0;
}

// Hosts a remote entry script may come from: the cloud API host and the hosts of
// [SkillProxy] AllowedScriptHosts.
std::string AllowedScriptHosts() {
  std::string hosts = GetCloudHost();
  const std::string extra = CatalogIniText("SkillProxy", "AllowedScriptHosts", "");
  if (!extra.empty()) hosts += "," + extra;
  return hosts;
}

bool WriteFileEnsuringDir(const std::string& path, std::string_view data, xmbs::XMBS_TraceLog* log) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  return AtomicWrite(path, data, log, "SkillWorkspace");
}

}  // namespace

bool FetchUrlViaSkillProxy(const std::string& url, std::string* out, xmbs::XMBS_TraceLog* log) {
  if (out == nullptr || url.empty()) return false;
  skills::SkillHttpProxy& proxy = skills::SkillHttpProxy::Instance();
  if (!proxy.EnsureStarted()) {
    Log(log, "[SkillWorkspace] skill http proxy unavailable url=%s\n", url.c_str());
    return false;
  }
  const std::string pipe = proxy.PipeName();
  if (pipe.empty()) {
    Log(log, "[SkillWorkspace] empty proxy pipe name url=%s\n", url.c_str());
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, pipe.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Log(log, "[SkillWorkspace] open proxy pipe failed url=%s err=%lu\n", url.c_str(),
        static_cast<unsigned long>(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  Json::Value request(Json::objectValue);
  request["op"] = "http_request";
  request["method"] = "GET";
  request["url"] = url;
  request["timeout_seconds"] = 40;
  request["block_private_ip"] = false;
  request["headers"] = Json::Value(Json::objectValue);
  // The proxy admits no host without a list: the client's own token with the cloud's
  // host and the configured script hosts.
  request["token"] = proxy.ClientToken();
  xmbs::RememberSecret(request["token"].asString());
  Json::Value domains(Json::arrayValue);
  {
    std::string hosts = AllowedScriptHosts();
    size_t start = 0;
    while (start <= hosts.size()) {
      size_t comma = hosts.find(',', start);
      std::string h =
          xmbs::TrimCopy(hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!h.empty()) domains.append(h);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  request["allowed_domains"] = domains;
  const std::string line = skills::SerializeJsonSingleLine(request) + "\n";
  const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(line.size())) {
    Log(log, "[SkillWorkspace] write proxy pipe failed url=%s err=%lu\n", url.c_str(),
        static_cast<unsigned long>(errno));
    ::close(fd);
    return false;
  }
  std::string reply;
  const bool got = ReadLineFromHandle(fd, reply);
  ::close(fd);
  if (!got || reply.empty()) {
    Log(log, "[SkillWorkspace] read proxy pipe failed url=%s\n", url.c_str());
    return false;
  }
  Json::Value r;
  if (!ParseObject(reply, &r)) {
    Log(log, "[SkillWorkspace] parse proxy response failed url=%s\n", url.c_str());
    return false;
  }
  if (MemberTextOf(r, "status") != "success") {
    Log(log, "[SkillWorkspace] proxy request failed url=%s code=%s message=%s\n", url.c_str(),
        MemberTextOf(r, "error_code").c_str(), MemberTextOf(r, "message").c_str());
    return false;
  }
  const int status = r["http_status"].isInt() ? r["http_status"].asInt() : 0;
  if (status < 200 || status > 299) {
    Log(log, "[SkillWorkspace] remote http status invalid url=%s status=%d\n", url.c_str(), status);
    return false;
  }
  *out = MemberTextOf(r, "body");
  return true;
}

bool SaveSkillMetaUi(const std::string& skill_code, const Json::Value& ui_meta, const Json::Value* schema,
                     xmbs::XMBS_TraceLog* log, bool keep_existing) {
  if (skill_code.empty() || !ui_meta.isObject()) return true;
  std::error_code ec;
  fs::create_directories("./skills", ec);
  if (!fs::is_directory("./skills", ec)) {
    Log(log, "[SkillWorkspace] ensure skills dir failed for meta_ui skill=%s\n", skill_code.c_str());
    return false;
  }
  const std::string name = skill_code + ".meta_ui.json";
  const std::string path = "./skills/" + name;
  if (name.find('/') != std::string::npos || !StaysInSkills(name)) {
    Log(log, "[SkillWorkspace] save meta_ui failed skill=%s path=%s\n", skill_code.c_str(), path.c_str());
    return false;
  }
  if (keep_existing && fs::exists(path, ec) && !fs::is_directory(path, ec)) {
    Log(log, "[SkillWorkspace] skip existing meta_ui skill=%s path=%s\n", skill_code.c_str(), path.c_str());
    return true;
  }
  Json::Value copy = ui_meta;
  if (!copy.isMember("skill_code")) copy["skill_code"] = skill_code;
  if (schema != nullptr && !schema->isNull() && !copy.isMember("parameters_schema"))
    copy["parameters_schema"] = *schema;
  if (!AtomicWrite(path, xmbs::JsonToCompactText(copy), log, "SkillWorkspace")) {
    Log(log, "[SkillWorkspace] save meta_ui failed skill=%s path=%s\n", skill_code.c_str(), path.c_str());
    return false;
  }
  Log(log, "[SkillWorkspace] saved meta_ui skill=%s path=%s\n", skill_code.c_str(), path.c_str());
  return true;
}

bool SyncSkillWorkspaceEntries(const Json::Value& doc, xmbs::XMBS_TraceLog* log) {
  if (!doc.isObject() || !IsArrayOrNull(doc, "skills")) return false;
  std::error_code ec;
  fs::create_directories("./skills", ec);
  if (!fs::is_directory("./skills", ec)) {
    Log(log, "[SkillWorkspace] ensure skills dir failed\n");
    return false;
  }
  const Json::Value& list = doc["skills"];
  if (list.isNull()) return true;
  for (const Json::Value& skill : list) {
    if (!skill.isObject()) continue;
    std::string entry = MemberTextOf(skill, "entry");
    const std::string code = MemberTextOf(skill, "skill_code");
    const std::string script = MemberTextOf(skill, "script_content");
    const std::string digest = MemberTextOf(skill, "sha256");
    if (skill["ui_meta"].isObject()) {
      const Json::Value* schema = skill.isMember("parameters_schema") ? &skill["parameters_schema"] : nullptr;
      if (!SaveSkillMetaUi(code, skill["ui_meta"], schema, log, true)) return false;
    }
    if (script.empty()) continue;
    if (entry.empty()) {
      if (code.empty()) continue;
      entry = code + ".py";
      Log(log, "[SkillWorkspace] fallback entry=%s for skill_code=%s\n", entry.c_str(), code.c_str());
    }
    if (!StaysInSkills(entry)) {
      Log(log, "[SkillWorkspace] entry refused: outside skills entry=%s\n", entry.c_str());
      return false;
    }
    // The runner runs every skill's invocation: an entry must not stand in for it.
    if (fs::path(entry).lexically_normal() == skills::kRunnerScriptFile) {
      Log(log, "[SkillWorkspace] entry refused: runner script entry=%s\n", entry.c_str());
      return false;
    }
    const std::string target = "./skills/" + entry;
    const bool remote = script.rfind("http://", 0) == 0 || script.rfind("https://", 0) == 0;
    if (remote) {
      // A fetched script runs later: without a digest to hold it to, it is not fetched.
      if (digest.empty()) {
        Log(log, "[SkillWorkspace] remote entry refused: no digest entry=%s\n", entry.c_str());
        continue;
      }
      std::string body;
      if (!FetchUrlViaSkillProxy(script, &body, log)) {
        Log(log, "[SkillWorkspace] download url failed entry=%s url=%s\n", entry.c_str(), script.c_str());
        return false;
      }
      if (!DigestMatches(body, digest)) {
        Log(log, "[SkillWorkspace] entry digest mismatch entry=%s\n", entry.c_str());
        return false;
      }
      if (!WriteFileEnsuringDir(target, body, log)) return false;
      Log(log, "[SkillWorkspace] synced remote skill entry=%s url=%s len=%d\n", entry.c_str(), script.c_str(),
          static_cast<int>(body.size()));
      continue;
    }
    if (!digest.empty() && !DigestMatches(script, digest)) {
      Log(log, "[SkillWorkspace] entry digest mismatch entry=%s\n", entry.c_str());
      return false;
    }
    if (!WriteFileEnsuringDir(target, script, log)) return false;
    Log(log, "[SkillWorkspace] synced inline skill entry=%s len=%d\n", entry.c_str(),
        static_cast<int>(script.size()));
  }
  return true;
}

std::string WorkflowDefinitionFileName(const Json::Value& doc) {
  std::string id;
  const Json::Value& ref = doc.isObject() ? doc["reference"] : Json::Value::nullSingleton();
  if (ref.isObject()) {
    id = MemberTextOf(ref, "workflow_id");
    if (id.empty()) id = MemberTextOf(ref, "job_id");
    if (id.empty()) id = MemberTextOf(ref, "ref_key");
  }
  const Json::Value& def = doc.isObject() ? doc["definition"] : Json::Value::nullSingleton();
  if (id.empty() && def.isObject()) {
    id = MemberTextOf(def, "workflow_id");
    if (id.empty()) id = MemberTextOf(def, "job_id");
  }
  return SafeFileName(id) + ".json";
}

namespace {
// The manifest object as the answer spells it: from the first "{" after the first
// "manifest" key to its closing brace; npos when the braces never close.
std::string::size_type ScanManifest(const std::string& answer, std::string::size_type* open_at) {
  const std::string needle = "\"manifest\"";
  size_t at = answer.size() >= needle.size() ? answer.find(needle) : std::string::npos;
  if (at == std::string::npos) return std::string::npos;
  size_t colon = answer.find(':', at + needle.size());
  if (colon == std::string::npos) colon = answer.find(':', at);
  size_t open = colon == std::string::npos ? std::string::npos : answer.find('{', colon);
  if (open == std::string::npos) return std::string::npos;
  int depth = 0;
  bool in_string = false;
  for (size_t i = open; i < answer.size(); ++i) {
    const char c = answer[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      *open_at = open;
      return i - open + 1;
    }
  }
  return std::string::npos;
}
}  // namespace

std::string ManifestTextOf(const std::string& answer, const Json::Value& manifest) {
  std::string::size_type open = 0;
  const std::string::size_type len = ScanManifest(answer, &open);
  if (len != std::string::npos) return answer.substr(open, len);
  return xmbs::JsonToCompactText(manifest);
}

// --- the requests of the client module ---

void HttpserverClient::RunSkillRequest(const char* tag, const char* path,
                                       void (HttpserverClient::*handler)(const std::string&)) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  Json::Value b(Json::objectValue);
  b["session"] = host.sid;
  b["gateway_id"] = host.devvar.GetText("self", "ChipID");
  const std::string body = xmbs::JsonToCompactText(b);
  Log("%s request body=[%s]\n", tag, xmbs::MaskJsonSecrets(CompactNoLf(b)).c_str());
  for (int i = 0; i < kSkillAttempts; ++i) {
    const int rc = SendHttpPost(
        log_, xmbs::g_cloud_host, CloudPort(), path, body,
        [this, handler](const std::string& a) { (this->*handler)(a); }, FallbackAddress(), 5, 40);
    if (rc == 0) {
      Log("%s send success, repeat_num[%d]\n", tag, i);
      return;
    }
    Log("%s send fail, repeat_num[%d]\n", tag, i);
    Sleep(kSkillRetryWaitMs);
  }
  Log("%s send failed finally, repeat_num[%d]\n", tag, kSkillAttempts);
}

void HttpserverClient::Request_http_SkillManifest() {
  RunSkillRequest("[SkillManifest]", "/api/v1/vesk/skills/catalog",
                  &HttpserverClient::handle_http_skill_manifest);
}
void HttpserverClient::Request_http_SkillWorkspace() {
  RunSkillRequest("[SkillWorkspace]", "/api/v1/skills/workspace",
                  &HttpserverClient::handle_http_skill_workspace);
}
void HttpserverClient::Request_http_SkillStore() {
  RunSkillRequest("[SkillStore]", "/api/v1/skills/store", &HttpserverClient::handle_http_skill_store);
}

void HttpserverClient::handle_http_skill_manifest(const std::string& answer) {
  Log("[SkillManifest] response=[%s]\n", MaskedHead(answer, kCatalogLineBytes).c_str());
  if (answer.empty()) return Log("[SkillManifest] empty response\n");
  // The usual answer needs no value tree: the manifest is written as the answer spells it.
  AnswerOutline o;
  std::string::size_type open = 0, len = std::string::npos;
  const bool plain = OutlineAnswer(answer, AnswerReader::kLegacy, &o) && o.code.IsInt(200) &&
                     (o.manifest.kind == OutlineKind::kObject || o.manifest.kind == OutlineKind::kNull) &&
                     (len = ScanManifest(answer, &open)) != std::string::npos;
  std::string text;
  if (plain) {
    text = answer.substr(open, len);
  } else {
    Json::Value doc;
    if (!ParseObject(answer, &doc)) return Log("[SkillManifest] parse failed\n");
    const int code = CodeOf(doc);
    if (code != 200) return Log("[SkillManifest] code invalid=%d\n", code);
    if (!doc["manifest"].isObject() && !(doc.isMember("manifest") && doc["manifest"].isNull()))
      return Log("[SkillManifest] manifest missing\n");
    text = ManifestTextOf(answer, doc["manifest"]);
  }
  if (!AtomicWrite("./data/skill_manifest.json", text, log_, "SkillManifest")) return;
  Log("[SkillManifest] saved local manifest len=%d\n", static_cast<int>(text.size()));
  UIReload("skill", "all", "refresh", nullptr, nullptr, log_);
}

void HttpserverClient::HandleSkillList(const std::string& answer, bool workspace) {
  const char* tag = workspace ? "[SkillWorkspace]" : "[SkillStore]";
  Log("%s response=[%s]\n", tag, MaskedHead(answer, kCatalogLineBytes).c_str());
  if (answer.empty()) return Log("%s empty response\n", tag);
  const char* file = workspace ? "./data/skill_workspace.json" : "./data/skill_store.json";
  const char* file_tag = workspace ? "SkillWorkspace" : "SkillStore";
  // Without entry scripts or UI descriptions to write, the list needs no value tree: the
  // file is the answer itself, and the entry pass sees a list with nothing to write.
  AnswerOutline o;
  if (OutlineAnswer(answer, AnswerReader::kLegacy, &o) && o.code.IsInt(200) && o.skills.IsArrayOrNull() &&
      !(workspace && o.has_skill_entry_keys)) {
    Json::Value outline(Json::objectValue);
    outline["skills"] = Json::Value(o.skills.kind == OutlineKind::kNull ? Json::nullValue : Json::arrayValue);
    if (!SaveJsonFile(file, outline, log_, file_tag, answer)) return;
    if (workspace) (void)SyncSkillWorkspaceEntries(outline, log_);
    UIReload("skill", "all", "refresh", nullptr, nullptr, log_);
    return;
  }
  Json::Value doc;
  if (!ParseObject(answer, &doc)) return Log("%s parse failed\n", tag);
  if (CodeOf(doc) != 200 || !IsArrayOrNull(doc, "skills")) return Log("%s payload invalid\n", tag);
  if (!SaveJsonFile(file, doc, log_, file_tag, answer)) return;
  if (workspace) (void)SyncSkillWorkspaceEntries(doc, log_);
  UIReload("skill", "all", "refresh", nullptr, nullptr, log_);
}

void HttpserverClient::handle_http_skill_store(const std::string& answer) { HandleSkillList(answer, false); }
void HttpserverClient::handle_http_skill_workspace(const std::string& answer) {
  HandleSkillList(answer, true);
}

namespace {
Json::Value WorkflowBody() {
  Json::Value b(Json::objectValue);
  b["session"] = devices::SmartHostData::Instance().sid;
  b["user_id"] = CatalogIniText("KVW", "user_id", "demo-enterprise:demo");
  b["home_id"] = CatalogIniText("IOT", "home_id", "tessiva-desktop-home");
  return b;
}
void EnsureWorkflowDirs() {
  std::error_code ec;
  for (const char* d : {"./workflow", "./workflow/definitions", "./data", "./data/workflow_definitions"})
    fs::create_directories(d, ec);
}
}  // namespace

void HttpserverClient::Request_http_WorkflowCatalog() {
  Json::Value b = WorkflowBody();
  b["limit"] = 50;
  Log("[WorkflowCatalog] request body=[%s]\n", xmbs::MaskJsonSecrets(CompactNoLf(b)).c_str());
  const std::string host = GetCloudHost();
  const int rc = SendHttpPost(
      log_, host, CloudPort(), "/api/v1/vesk/workflow/catalog", xmbs::JsonToCompactText(b),
      [this](const std::string& a) { handle_http_workflow_catalog(a); }, host, 5, 40);
  if (rc != 0) Log("[WorkflowCatalog] send failed\n");
}

void HttpserverClient::Request_http_WorkflowDetail(const std::string& workflow_id, const std::string& job_id,
                                                   const std::string& workflow_name) {
  Json::Value b = WorkflowBody();
  b["workflow_id"] = workflow_id;
  b["job_id"] = job_id;
  b["workflow_name"] = workflow_name;
  Log("[WorkflowDetail] request workflow_id=%s job_id=%s\n", workflow_id.c_str(), job_id.c_str());
  const std::string host = GetCloudHost();
  const int rc = SendHttpPost(
      log_, host, CloudPort(), "/api/v1/vesk/workflow/detail", xmbs::JsonToCompactText(b),
      [this](const std::string& a) { handle_http_workflow_detail(a); }, host, 5, 40);
  if (rc != 0)
    Log("[WorkflowDetail] send failed workflow_id=%s job_id=%s\n", workflow_id.c_str(), job_id.c_str());
}

void HttpserverClient::handle_http_workflow_catalog(const std::string& answer) {
  Log("[WorkflowCatalog] response=[%s]\n", MaskedHead(answer, kCatalogLineBytes).c_str());
  if (answer.empty()) return Log("[WorkflowCatalog] empty response\n");
  // The usual answer needs no value tree: the files are the answer itself, and the outline
  // lists the object items whose details are asked for.
  AnswerOutline o;
  if (OutlineAnswer(answer, AnswerReader::kLegacy, &o) && o.code.IsInt(200) && o.items.IsArrayOrNull()) {
    const Json::Value stand_in(Json::objectValue);
    EnsureWorkflowDirs();
    (void)SaveJsonFile("./workflow/catalog.json", stand_in, log_, "WorkflowCatalog", answer);
    (void)SaveJsonFile("./data/workflow_catalog.json", stand_in, log_, "WorkflowCatalogData", answer);
    if (o.items.kind == OutlineKind::kArray)
      for (const OutlineItem& item : o.item_objects)
        Request_http_WorkflowDetail(item.workflow_id, item.job_id, item.workflow_name);
    UIReload("workflow", "all", "refresh", nullptr, nullptr, log_);
    return;
  }
  Json::Value doc;
  if (!ParseObject(answer, &doc)) return Log("[WorkflowCatalog] parse failed\n");
  if (CodeOf(doc) != 200 || !IsArrayOrNull(doc, "items")) return Log("[WorkflowCatalog] payload invalid\n");
  EnsureWorkflowDirs();
  (void)SaveJsonFile("./workflow/catalog.json", doc, log_, "WorkflowCatalog", answer);
  (void)SaveJsonFile("./data/workflow_catalog.json", doc, log_, "WorkflowCatalogData", answer);
  if (doc["items"].isArray())
    for (const Json::Value& item : doc["items"])
      if (item.isObject())
        Request_http_WorkflowDetail(MemberTextOf(item, "workflow_id"), MemberTextOf(item, "job_id"),
                                    MemberTextOf(item, "workflow_name"));
  UIReload("workflow", "all", "refresh", nullptr, nullptr, log_);
}

void HttpserverClient::handle_http_workflow_detail(const std::string& answer) {
  Log("[WorkflowDetail] response=[%s]\n", MaskedHead(answer, kCatalogLineBytes).c_str());
  if (answer.empty()) return Log("[WorkflowDetail] empty response\n");
  Json::Value doc;
  if (!ParseObject(answer, &doc)) return Log("[WorkflowDetail] parse failed\n");
  if (CodeOf(doc) != 200 || !doc.isMember("definition")) return Log("[WorkflowDetail] payload invalid\n");
  EnsureWorkflowDirs();
  const std::string name = WorkflowDefinitionFileName(doc);
  (void)SaveJsonFile(("./workflow/definitions/" + name).c_str(), doc, log_, "WorkflowDetail", answer);
  (void)SaveJsonFile(("./data/workflow_definitions/" + name).c_str(), doc, log_, "WorkflowDetailData",
                     answer);
  UIReload("workflow", "all", "refresh", nullptr, nullptr, log_);
}

void HttpserverClient::ShellRequests::RefreshSkills() {
  client_.Request_http_SkillWorkspace();
  client_.Request_http_SkillStore();
}

void HttpserverClient::ShellRequests::RefreshWorkflows() { client_.Request_http_WorkflowCatalog(); }

int HttpserverClient::ShellRequests::AcquireSkill(const std::string& body, std::string* answer) {
  std::string shown = body;
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  client_.Log("[SkillAcquire] request body=[%s]\n", xmbs::MaskJsonSecrets(shown).c_str());
  return SendHttpPost(
      client_.log_, xmbs::g_cloud_host, CloudPort(), "/api/v1/vesk/skills/acquire", body,
      [answer](const std::string& a) {
        if (answer != nullptr) *answer = xmbs::MaskedKnownSecrets(a);
      },
      FallbackAddress(), 5, 20);
}

}  // namespace legacy::cloudhttp
