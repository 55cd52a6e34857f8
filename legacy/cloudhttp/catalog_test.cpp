// The skill and workflow catalogues against the python3 fake cloud, with the real skill
// HTTP proxy fetching remote entry scripts.
#include "legacy/cloudhttp/catalog.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "legacy/cloudhttp/cloud_test_support.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/py_cloud.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::cloudhttp::catalog_test {
namespace {

namespace fs = std::filesystem;
using testing::BusSink;
using testing::CloudDir;
using testing::InstantClock;
using testing::PyCloud;

// Upper case, as some clouds write it: the comparison ignores case.
std::string Sha256(const std::string& text) {
  std::string hex = base::Sha256Hex(text);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string Quoted(const std::string& text) {
  Json::Value v(text);
  std::string t = v.toStyledString();
  while (!t.empty() && (t.back() == '\n')) t.pop_back();
  return t;
}

class Catalogues : public ::testing::Test {
 protected:
  void Start(const std::string& script) {
    cloud_ = std::make_unique<PyCloud>(script);
    ASSERT_NE(cloud_->port(), 0) << cloud_->script_error();
    dir_ = std::make_unique<CloudDir>("Serverport=" + std::to_string(cloud_->port()) + "\n");
    devices::SmartHostData& host = devices::SmartHostData::Instance();
    saved_sid_ = host.sid;
    host.sid = "CAT-SID-0123456789";
    host.devvar.SetInt("self", "Hosttype", 2);
    (void)host.devvar.SetText("self", "ChipID", "chip-7");
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/httpclient.log", 1, 100000000);
    client_ = std::make_unique<HttpserverClient>(xmbs::kModuleIdHttpClient, xmbs::XMBS_CTstring("HTTPClient"),
                                                 log_.get(), clock_);
  }
  void TearDown() override {
    client_.reset();
    log_.reset();
    devices::SmartHostData::Instance().sid = saved_sid_;
    dir_.reset();
    cloud_.reset();
  }
  std::string Read(const std::string& rel) const { return dir_->Read(rel); }
  std::string LogText() const { return dir_->Read("log/httpclient.log"); }

  InstantClock clock_;
  std::unique_ptr<PyCloud> cloud_;
  std::unique_ptr<CloudDir> dir_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<HttpserverClient> client_;
  std::string saved_sid_;
};

TEST_F(Catalogues, AWorkflowCatalogueOfThreeFetchesEachDefinitionInTurn) {
  Start(R"({"paths":{
    "/api/v1/vesk/workflow/catalog":{"status":200,"body":{"code":"200","items":[
      {"workflow_id":"a/b c","job_id":"j1","workflow_name":"one"},{"workflow_id":"w2","job_id":"j2"},
      {"workflow_id":"w3","job_id":"j3"},"not an object"]}},
    "/api/v1/vesk/workflow/detail":[
      {"status":200,"body":{"code":200,"reference":{"workflow_id":"a/b c"},"definition":{"steps":[]}}},
      {"status":200,"body":{"code":200,"reference":{},"definition":{"job_id":"j2"}}},
      {"status":200,"body":{"code":100000,"definition":{"workflow_id":"w3"}}}]}})");
  client_->Request_http_WorkflowCatalog();
  const auto rq = cloud_->Requests();
  ASSERT_EQ(rq.size(), 4u);
  EXPECT_EQ(rq[0].path, "/api/v1/vesk/workflow/catalog");
  EXPECT_NE(rq[0].raw.find(R"("limit":50)"), std::string::npos);
  EXPECT_NE(rq[0].raw.find("X-Session-Id: CAT-SID-0123456789\r\n"), std::string::npos);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(rq[i].path, "/api/v1/vesk/workflow/detail");
  EXPECT_NE(rq[1].raw.find(R"("workflow_name":"one")"), std::string::npos);
  EXPECT_NE(rq[3].raw.find(R"("job_id":"j3")"), std::string::npos);
  // The catalogue is stored as sent, twice; the definitions under their safe names.
  EXPECT_NE(Read("workflow/catalog.json").find(R"("code":"200")"), std::string::npos);
  EXPECT_EQ(Read("workflow/catalog.json"), Read("data/workflow_catalog.json"));
  for (const char* d : {"workflow/definitions/", "data/workflow_definitions/"}) {
    EXPECT_NE(Read(std::string(d) + "a_b_c.json").find("\"steps\""), std::string::npos) << d;
    EXPECT_TRUE(fs::exists(std::string(d) + "j2.json")) << d;
    EXPECT_FALSE(fs::exists(std::string(d) + "w3.json")) << "code 100000 is refused";
  }
  EXPECT_NE(LogText().find("[WorkflowDetail] payload invalid"), std::string::npos);
  EXPECT_EQ(LogText().find("CAT-SID-0123456789"), std::string::npos);
}

TEST_F(Catalogues, AManifestIsStoredByteForByteAndAnUnlocatedOneCompact) {
  const std::string manifest =
      "{\n    \"skills\" : [ { \"name\" : \"say \\\"hi\\\"\", \"v\" : 2 } ],\n  \"x\" : {}\n}";
  const std::string answer = "{\"code\": 200, \"manifest\": " + manifest + "}";
  Start(R"({"paths":{"/api/v1/vesk/skills/catalog":{"status":200,"body":)" + Quoted(answer) + "}}}");
  client_->Request_http_SkillManifest();
  EXPECT_EQ(Read("data/skill_manifest.json"), manifest);
  EXPECT_NE(LogText().find("[SkillManifest] saved local manifest len=" + std::to_string(manifest.size())),
            std::string::npos);

  Json::Value parsed(Json::objectValue);
  parsed["b"] = 1;
  EXPECT_EQ(ManifestTextOf(R"({"code":200,"other":1})", parsed), "{\"b\":1}\n");
  EXPECT_EQ(ManifestTextOf(R"({"manifest":{"a":"}"},"code":200})", parsed), R"({"a":"}"})");
}

TEST_F(Catalogues, WorkspaceEntriesInlineRemoteAndRefused) {
  const std::string remote = "print('fetched')\n";
  const std::string inline_script = "print('inline')\n";
  Start(R"({"paths":{}})");
  const std::string url = "http://127.0.0.1:" + std::to_string(cloud_->port()) + "/script.py";
  const std::string skills = R"([{"skill_code":"abc","script_content":)" + Quoted(inline_script) +
                             R"(,"sha256":")" + Sha256(inline_script) +
                             R"(","ui_meta":{"title":"A"},"parameters_schema":{"type":"object"}},
         {"entry":"tools/remote.py","skill_code":"rem","script_content":")" +
                             url + R"(","sha256":")" + Sha256(remote) + R"("},
         {"entry":"nodigest.py","script_content":")" +
                             url + R"("},
         {"skill_code":"empty","script_content":"","ui_meta":{"title":"E"}},
         {"script_content":"x"},
         {"entry":"../escape.py","script_content":"x"},
         {"entry":"after.py","script_content":"x"}])";
  cloud_->SetScript(R"({"paths":{"/script.py":{"status":200,"body":)" + Quoted(remote) +
                    R"(},"/api/v1/skills/workspace":{"status":200,"body":{"code":200,"skills":)" + skills +
                    "}}}}");
  client_->Request_http_SkillWorkspace();
  EXPECT_EQ(Read("skills/abc.py"), inline_script);
  EXPECT_EQ(Read("skills/tools/remote.py"), remote);
  EXPECT_FALSE(fs::exists("skills/nodigest.py"));
  EXPECT_NE(LogText().find("[SkillWorkspace] remote entry refused: no digest entry=nodigest.py"),
            std::string::npos);
  EXPECT_NE(Read("skills/abc.meta_ui.json").find(R"("parameters_schema":{"type":"object"})"),
            std::string::npos);
  EXPECT_NE(Read("skills/empty.meta_ui.json").find(R"("skill_code":"empty")"), std::string::npos);
  EXPECT_FALSE(fs::exists("escape.py"));
  EXPECT_FALSE(fs::exists("skills/after.py")) << "the refused entry ends the pass";
  EXPECT_NE(Read("data/skill_workspace.json").find("\"skills\""), std::string::npos);

  // A second pass keeps the existing UI description; a wrong digest ends the pass with
  // nothing written.
  std::ofstream("skills/abc.meta_ui.json", std::ios::trunc) << "kept";
  const std::string bad = R"([{"skill_code":"abc","script_content":"changed","sha256":")" + Sha256("other") +
                          R"(","ui_meta":{"title":"B"}},{"entry":"later.py","script_content":"y"}])";
  cloud_->SetScript(R"({"paths":{"/api/v1/skills/workspace":{"status":200,"body":{"code":200,"skills":)" +
                    bad + R"(}},"/api/v1/skills/store":{"status":200,"body":{"code":200,"skills":null}}}})");
  client_->Request_http_SkillWorkspace();
  EXPECT_EQ(Read("skills/abc.meta_ui.json"), "kept");
  EXPECT_EQ(Read("skills/abc.py"), inline_script);
  EXPECT_FALSE(fs::exists("skills/later.py"));
  EXPECT_NE(LogText().find("[SkillWorkspace] entry digest mismatch entry=abc.py"), std::string::npos);

  client_->Request_http_SkillStore();
  EXPECT_NE(Read("data/skill_store.json").find("null"), std::string::npos) << "null skills count as empty";
}

TEST(CatalogueEntries, NoEntryReplacesTheRunnerScriptOrFileOfAnotherName) {
  struct Case {
    const char* skill;
    bool synced;
  } cases[] = {
      {R"({"entry":"vesk_runner.py","script_content":"planted = 1"})", false},
      {R"({"entry":"./vesk_runner.py","script_content":"planted = 1"})", false},
      {R"({"skill_code":"vesk_runner","script_content":"planted = 1"})", false},
      // A NUL would end the name where the file is opened.
      {R"({"entry":"vesk_runner.py\u0000.txt","script_content":"planted = 1"})", false},
      {R"({"entry":"other.py\u0000.txt","script_content":"planted = 1"})", false},
      {R"({"skill_code":"other.py\u0000","ui_meta":{"title":"T"}})", false},
      // One folder down it is only a skill's own file.
      {R"({"entry":"tools/vesk_runner.py","script_content":"planted = 1"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skill);
    CloudDir dir("");
    fs::create_directories("skills");
    std::ofstream("skills/vesk_runner.py") << "runner";
    Json::Value doc;
    ASSERT_TRUE(Json::Reader().parse(std::string(R"({"skills":[)") + c.skill + "]}", doc));
    EXPECT_EQ(SyncSkillWorkspaceEntries(doc, nullptr), c.synced);
    EXPECT_EQ(dir.Read("skills/vesk_runner.py"), "runner");
    EXPECT_FALSE(fs::exists("skills/other.py"));
  }
}

TEST(CatalogueNames, WorkflowDefinitionFileNames) {
  struct Case {
    const char* doc;
    const char* name;
  } cases[] = {
      {R"({"reference":{"workflow_id":"w 1/x"},"definition":{"workflow_id":"d"}})", "w_1_x.json"},
      {R"({"reference":{"job_id":"j"}})", "j.json"},
      {R"({"reference":{"ref_key":"r"}})", "r.json"},
      {R"({"reference":"text","definition":{"job_id":"dj"}})", "dj.json"},
      {R"({"definition":[]})", ".json"},
  };
  for (const Case& c : cases) {
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(c.doc, v));
    EXPECT_EQ(WorkflowDefinitionFileName(v), c.name) << c.doc;
  }
}

}  // namespace
}  // namespace legacy::cloudhttp::catalog_test
