// The catalogue helpers of the HTTP client: the workspace skills' entry scripts and UI
// descriptions under ./skills, the one GET of a remote entry through the skill HTTP
// proxy, and the names of the stored files.
//   if (!SyncSkillWorkspaceEntries(workspace_doc, log)) ...   // the pass stopped early
//   std::string name = WorkflowDefinitionFileName(detail_doc);  // "wf_1.json"
#pragma once

#include <string>

#include "legacy/xmbs/trace_log.h"

namespace Json {
class Value;
}

namespace legacy::cloudhttp {

// Writes each workspace skill's entry script and .meta_ui.json under ./skills; false when
// the document has no skills list or a write, a fetch or a digest check ended the pass.
// A remote entry (http:// or https://) is fetched only when the element gives its
// "sha256"; a script with a digest is written only when its SHA-256 matches.
bool SyncSkillWorkspaceEntries(const Json::Value& doc, xmbs::XMBS_TraceLog* log);
// ./skills/<skill_code>.meta_ui.json from ui_meta (plus skill_code and parameters_schema
// where it lacks them); true without writing for an empty code, a non-object ui_meta or,
// with keep_existing, a file already there.
bool SaveSkillMetaUi(const std::string& skill_code, const Json::Value& ui_meta, const Json::Value* schema,
                     xmbs::XMBS_TraceLog* log, bool keep_existing);
// One GET through the skill HTTP proxy, with the client's token and the hosts a script
// may come from (the cloud's host and [SkillProxy] AllowedScriptHosts); the body to out.
bool FetchUrlViaSkillProxy(const std::string& url, std::string* out, xmbs::XMBS_TraceLog* log);
// SafeFileName of the reference's or the definition's id, then ".json".
std::string WorkflowDefinitionFileName(const Json::Value& doc);
// The "manifest" object's text byte for byte as it stands in the answer, else the
// compact text of the parsed manifest.
std::string ManifestTextOf(const std::string& answer, const Json::Value& manifest);

}  // namespace legacy::cloudhttp
