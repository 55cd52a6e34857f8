// Product analysis: source arguments, project binding, source reading and the whole tool
// against the fake app-server over a loopback WebSocket and real git.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {
namespace {

namespace fs = std::filesystem;
namespace j = base::json;
using testing::CodingDispatch;
using testing::JSONText;
using testing::WriteText;

// README.md lies outside these read paths. The policy value matters too: a project whose policy is
// "full" does not bind, as a case below shows.
Project ReadProject(const fs::path& root) {
  return Project{.Root = root.string(),
                 .ReadPaths = {"docs/", "src/"},
                 .RequirementPaths = {"docs/"},
                 .CloudModelPolicy = "minimal"};
}

// Only docs/goal.md and src/app.py should be read from this tree. The others are each left out for
// a reason: an excluded directory, binary content, or a place outside the read paths.
void MakeProductTree(const fs::path& root) {
  WriteText(root / "docs/goal.md", "# Goal\nInvoices.\n");
  WriteText(root / "src/app.py", "print('x')\n");
  WriteText(root / "src/node_modules/dep.js", "x");
  WriteText(root / "src/Vendor/lib.py", "x");
  // The explicit length is needed because the literal starts with a NUL byte and would otherwise
  // give an empty string.
  WriteText(root / "src/blob.bin", std::string("\x00\x01", 2));
  WriteText(root / "README.md", "not read");
}

// With its defaults this answer passes each check and yields a draft. An argument changes one
// aspect at a time: the cited paths, whether the question blocks, or whether there is a task.
std::string Analysis(std::vector<std::string> evidence = {"src/app.py"}, bool blocking = false,
                     bool with_tasks = true) {
  j::Array paths;
  for (auto& p : evidence) paths.push_back(p);
  j::Array tasks;
  if (with_tasks) {
    tasks.push_back(j::Object{{"id", "T1"},
                              {"goal", "Build it"},
                              {"requirement_ids", j::Array{"R1"}},
                              {"acceptance_ids", j::Array{"A1"}},
                              {"depends_on", j::Array{}},
                              {"proposed_paths", j::Array{"src/app.py"}}});
  }
  return JSONText(j::Object{
      {"title", "Invoices"},
      {"objective", "Send invoices"},
      {"current_state", j::Array{j::Object{{"finding", "An app exists"}, {"evidence_paths", paths}}}},
      {"users", j::Array{"clerk"}},
      {"requirements",
       j::Array{j::Object{
           {"id", "R1"},
           {"description", "Send"},
           {"acceptance",
            j::Array{j::Object{{"id", "A1"}, {"expected", "sent"}, {"verification", "automated"}}}}}}},
      {"non_goals", j::Array{}},
      {"constraints", j::Array{}},
      {"assumptions", j::Array{}},
      {"open_questions", j::Array{j::Object{{"question", "Which bank?"}, {"blocking", blocking}}}},
      {"tasks", tasks}});
}

// Member order matters. The paths are derived from dir, so dir comes first, and destruction runs
// in reverse: the service goes before the model it talks to, and the temporary directory goes
// last.
struct AnalysisRig {
  base::testkit::TempDir dir{"analysis"};
  fs::path product = dir.path() / "product";
  fs::path state = dir.path() / "coding-agent";
  std::string log = dir.File("model.log");
  std::unique_ptr<testing::FakeModel> model;
  std::unique_ptr<Service> service;

  // The service takes its endpoint from the fake model, so the model has to be created first. A
  // single answer can serve more than one turn, as the replay test relies on.
  explicit AnalysisRig(const std::vector<std::string>& answers) {
    MakeProductTree(product);
    model = std::make_unique<testing::FakeModel>(answers, log);
    service = std::make_unique<Service>(Config{.StateRoot = state.string(),
                                               .GitExecutable = testing::kSystemGit,
                                               .Endpoint = model->url(),
                                               .Projects = {{"p1", ReadProject(product)}}});
  }
  // No model argument is sent, so the stored request holds an empty model name.
  j::Object DirectoryArgs(std::string description = "Make invoicing work") const {
    return j::Object{
        {"source_kind", "directory"}, {"source_locator", product.string()}, {"description", description}};
  }
  // The defaults repeat the same dispatch and user, so a second Run on one rig is a replay unless
  // the caller changes one of them.
  skill::Result Run(j::Object args, std::string dispatch = "d-1", std::string user = "u-1") {
    return service->Execute(base::Context::Background(), "wf-1",
                            CodingDispatch("coding_product_analyze", std::move(args), dispatch, user));
  }
  // The count comes from the requests the fake server logged, so it shows whether the model was
  // really called, whatever result the service returned.
  std::size_t Turns() const {
    return base::testkit::FakeAppServerLog::Read(log).Requests("turn/start").size();
  }
  AnalysisRecord Record(const std::string& id) const {
    return j::Decode<AnalysisRecord>(*base::ReadFile((state / "analyses" / id / "record.json").string()))
        .value();
  }
};

// sourceArgs is called directly, with no service or project. The lengths sit on both sides of the
// limit: a description of 16000 bytes passes and 16001 fails, and a locator of "/" plus 2000
// letters is 2001 bytes.
TEST(AnalyzeProduct, SourceArgumentsAreCheckedFirst) {
  struct Case {
    std::string name;
    j::Object args;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"description with a locator",
       {{"source_kind", "description"}, {"source_locator", "/x"}, {"description", "d"}},
       false},
      {"empty description", {{"source_kind", "description"}, {"description", "  "}}, false},
      {"description not a string", {{"source_kind", "description"}, {"description", 5}}, false},
      {"16001 bytes", {{"source_kind", "description"}, {"description", std::string(16001, 'd')}}, false},
      {"unknown kind", {{"source_kind", "zip"}, {"source_locator", "/x"}}, false},
      {"directory without locator", {{"source_kind", "directory"}, {"description", "d"}}, false},
      {"git without locator", {{"source_kind", "git"}}, false},
      {"locator of 2001 bytes",
       {{"source_kind", "directory"}, {"source_locator", "/" + std::string(2000, 'a')}},
       false},
      {"16000 bytes", {{"source_kind", "description"}, {"description", std::string(16000, 'd')}}, true},
      {"trimmed kind", {{"source_kind", " description "}, {"description", "d"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = internal::sourceArgs(c.args);
    EXPECT_EQ(r.has_value(), c.valid) << (r ? "" : r.error().text());
    // All refusals share one code, so the case name in the trace tells which rule was under test.
    if (!r) {
      EXPECT_EQ(r.error().text(), "coding_product_input_invalid");
    }
  }
}

// Each case must fail with the code of one particular rule. The last part then shows how far a
// locator may differ from the configured root and still bind.
TEST(CollectProductSource, BindsExactlyOneConfiguredProject) {
  base::testkit::TempDir dir("bind");
  const fs::path product = dir.path() / "Product";
  MakeProductTree(product);
  const std::string upper = product.string();
  std::string lower = upper;
  // rfind picks the last "Product", the directory's own name, in case the temporary path holds the
  // same word earlier. Only the case of that final component changes.
  lower.replace(lower.rfind("Product"), 7, "product");
  Project git_project = ReadProject(product);
  git_project.RepositoryURL = "http://git.test/p.git";
  struct Case {
    std::string name;
    std::map<std::string, Project> projects;
    std::string kind, locator, code;
  };
  Project not_minimal = ReadProject(product);
  not_minimal.CloudModelPolicy = "full";
  Project no_reads = ReadProject(product);
  no_reads.ReadPaths.clear();
  Project relative_root = ReadProject(product);
  // The root and the locator are the same text here, yet the project must not bind, because the
  // path is relative.
  relative_root.Root = "product";
  // The project is given the same URL as the locator in the URL cases, so binding succeeds and the
  // URL check itself must refuse. The ftp case uses a different URL and gets the binding error,
  // which shows that binding is decided first.
  auto with_url = [&](std::string url) {
    Project p = ReadProject(product);
    p.RepositoryURL = url;
    return std::map<std::string, Project>{{"g", p}};
  };
  const std::vector<Case> cases = {
      {"relative locator", {{"p", relative_root}}, "directory", "product", "coding_source_not_configured"},
      {"roots differing in case",
       {{"a", ReadProject(upper)}, {"b", ReadProject(lower)}},
       "directory",
       upper,
       "coding_project_binding_ambiguous"},
      {"policy not minimal", {{"p", not_minimal}}, "directory", upper, "coding_source_not_configured"},
      {"no read paths", {{"p", no_reads}}, "directory", upper, "coding_source_not_configured"},
      {"no project", {}, "directory", upper, "coding_source_not_configured"},
      {"git url of no project, unchecked", with_url("https://git.test/p.git"), "git", "ftp://x@y/?q#f",
       "coding_source_not_configured"},
      {"http", with_url("http://git.test/p.git"), "git", "http://git.test/p.git", "coding_git_url_invalid"},
      {"user name", with_url("https://me@git.test/p.git"), "git", "https://me@git.test/p.git",
       "coding_git_url_invalid"},
      {"query", with_url("https://git.test/p.git?x=1"), "git", "https://git.test/p.git?x=1",
       "coding_git_url_invalid"},
      {"fragment", with_url("https://git.test/p.git#m"), "git", "https://git.test/p.git#m",
       "coding_git_url_invalid"},
      {"no host", with_url("https:///p.git"), "git", "https:///p.git", "coding_git_url_invalid"},
      {"option-like", with_url("--upload-pack=x"), "git", "--upload-pack=x", "coding_git_url_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case keeps the configured projects apart; two projects matching at once
    // is an error of its own.
    Service s(
        Config{.StateRoot = dir.File("state"), .GitExecutable = testing::kSystemGit, .Projects = c.projects});
    auto r = s.collectProductSource(base::Context::Background(),
                                    j::Object{{"source_kind", c.kind}, {"source_locator", c.locator}},
                                    dir.File("record"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.code);
  }
  // A locator that differs from the root in case and by cleaning still binds.
  Service s(Config{.StateRoot = dir.File("state"), .Projects = {{"p", ReadProject(product)}}});
  // On a case-sensitive file system the lower-case path names no directory, so the files have to
  // come from the configured root. The returned object still keeps the locator exactly as it was
  // given.
  auto bound = s.collectProductSource(
      base::Context::Background(), j::Object{{"source_kind", "directory"}, {"source_locator", lower + "/./"}},
      dir.File("record"));
  ASSERT_TRUE(bound) << bound.error().text();
  // line_count is the number of newlines plus one: "# Goal\nInvoices.\n" has two newlines and
  // counts as 3. The role depends on whether a requirement path covers the file.
  EXPECT_EQ(
      JSONText(bound->object),
      R"({"coverage":"configured_read_paths_only","files":["docs/goal.md","src/app.py"],"kind":"directory",)"
      R"("locator":")" +
          lower +
          R"(/./","manifest":[{"line_count":3,"path":"docs/goal.md","role":"requirements_document"},)"
          R"({"line_count":2,"path":"src/app.py","role":"project_context"}],"project_id":"p"})");
}

// Each case builds its own tree and reads it through the given rules. Going over a limit fails the
// whole read instead of returning part of it, while binary files, links and excluded directories
// are passed over.
TEST(ReadAnalysisSource, LimitsExclusionsAndBinaryFiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> rules;
    std::string code;  // "" when the read succeeds
    // The expected paths, compared in the order the result yields them; left empty when an error
    // code is expected.
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"64000 bytes",
       [](const fs::path& r) { WriteText(r / "a.txt", std::string(64000, 'a')); },
       {"a.txt"},
       "",
       {"a.txt"}},
      {"64001 bytes",
       [](const fs::path& r) { WriteText(r / "a.txt", std::string(64001, 'a')); },
       {"a.txt"},
       "coding_analysis_source_requires_narrower_read_paths",
       {}},
      {"the 81st text file",
       [](const fs::path& r) {
         // The names run from f100 to f180, which makes 81 files. At one byte each they stay far
         // below the size limits, so only the file count can cause the refusal.
         for (int i = 0; i < 81; ++i) WriteText(r / ("d/f" + std::to_string(100 + i) + ".txt"), "x");
       },
       {"d/"},
       "coding_analysis_source_requires_narrower_read_paths",
       {}},
      {"over 256000 bytes in all",
       [](const fs::path& r) {
         // Five files of 60000 bytes make 300000 in total. Each is below the 64000 limit for one
         // file, so only the limit on the sum can be hit.
         for (int i = 0; i < 5; ++i) WriteText(r / ("d/f" + std::to_string(i)), std::string(60000, 'x'));
       },
       {"d/"},
       "coding_analysis_source_requires_narrower_read_paths",
       {}},
      {"binary files skipped",
       [](const fs::path& r) {
         // The length of 3 keeps the NUL and the byte after it; built from the bare literal, the
         // string would end at "a" and be ordinary text.
         WriteText(r / "d/nul.txt", std::string("a\0b", 3));
         // A lone 0xE9 byte at the end is not valid UTF-8, so this file counts as binary even
         // though it has no NUL.
         WriteText(r / "d/latin1.txt", "caf\xe9");
         WriteText(r / "d/ok.txt", "fine");
       },
       {"d/"},
       "",
       {"d/ok.txt"}},
      {"only binary files",
       [](const fs::path& r) { WriteText(r / "d/nul.txt", std::string("a\0b", 3)); },
       {"d/"},
       "coding_analysis_source_empty",
       {}},
      {"excluded directories",
       [](const fs::path& r) {
         WriteText(r / "src/node_modules/a.js", "x");
         WriteText(r / "src/Vendor/b.py", "x");
         // The upper-case name, like Vendor above, checks that exclusion ignores case. With all
         // three directories left out nothing remains under src/, which gives the empty-source
         // error.
         WriteText(r / "src/.GIT/c", "x");
       },
       {"src/"},
       "coding_analysis_source_empty",
       {}},
      {"links are neither followed nor read",
       [](const fs::path& r) {
         WriteText(r / "outside/secret.txt", "s");
         // Here the read rule src/ itself names a link to a directory, while docs/alias.txt below
         // is a link to a file. Both are skipped without an error, and the real file beside them
         // is still read.
         fs::create_directory_symlink(r / "outside", r / "src");
         fs::create_directories(r / "docs");
         fs::create_symlink(r / "outside/secret.txt", r / "docs/alias.txt");
         WriteText(r / "docs/real.txt", "r");
       },
       {"src/", "docs/"},
       "",
       {"docs/real.txt"}},
      {"a FIFO under the read paths",
       [](const fs::path& r) {
         // Opening a FIFO for reading normally blocks until a writer appears, so a reader that
         // treated it as a plain file could hang. It is refused, not skipped like a binary file.
         fs::create_directories(r / "d");
         ::mkfifo((r / "d/pipe").c_str(), 0600);
       },
       {"d/"},
       "coding_analysis_source_requires_narrower_read_paths",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir("read");
    c.make(dir.path());
    auto r = internal::readAnalysisSource(dir.path().string(), c.rules);
    // An empty code marks a case that must succeed, and then the exact set of paths is compared,
    // so an extra file fails the test as well.
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      std::vector<std::string> got;
      for (const auto& [k, v] : *r) got.push_back(k);
      EXPECT_EQ(got, c.files);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.code);
    }
  }
}

// Links below the root are skipped, but a root that is itself a link is an error, even though
// a.txt could be reached through it.
TEST(ReadAnalysisSource, ARootReachedThroughALinkIsRefused) {
  base::testkit::TempDir dir("rootlink");
  WriteText(dir.path() / "real/a.txt", "a");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  auto r = internal::readAnalysisSource((dir.path() / "alias").string(), {"a.txt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "coding_source_symlink_rejected");
  auto missing = internal::readAnalysisSource((dir.path() / "none").string(), {"a.txt"});
  ASSERT_FALSE(missing);
  // Just the difference is checked: a root that does not exist must not look like a project
  // without text files. The exact code is left open.
  EXPECT_NE(missing.error().text(), "coding_analysis_source_empty");
}

// The same tree is read twice with different requirement paths. With docs/ the only document is
// binary, so the source fails although src/a.txt was readable; with empty.txt it succeeds.
TEST(CollectProductSource, ARequirementRuleWithoutATextFileFailsTheSource) {
  base::testkit::TempDir dir("reqs");
  WriteText(dir.path() / "src/a.txt", "a\nb\n");
  WriteText(dir.path() / "docs/spec.bin", std::string("\0", 1));
  // An empty file is text, not binary, and is enough to satisfy a requirement path.
  WriteText(dir.path() / "empty.txt", "");
  Project p = ReadProject(dir.path());
  p.ReadPaths = {"src/", "docs/", "empty.txt"};
  Service s(Config{.StateRoot = dir.File("state"), .Projects = {{"p", p}}});
  auto args = j::Object{{"source_kind", "directory"}, {"source_locator", dir.path().string()}};
  auto r = s.collectProductSource(base::Context::Background(), args, dir.File("rec"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "coding_requirement_document_not_read");
  // The first service holds its own copy of the project, so changing p here affects only the
  // service built next.
  p.RequirementPaths = {"empty.txt"};
  Service ok(Config{.StateRoot = dir.File("state"), .Projects = {{"p", p}}});
  auto read = ok.collectProductSource(base::Context::Background(), args, dir.File("rec"));
  ASSERT_TRUE(read) << read.error().text();
  // The empty file has no newline and counts as one line; "a\nb\n" has two and counts as three.
  // The binary docs/spec.bin does not appear in the manifest.
  EXPECT_EQ(JSONText(*read->object.Find("manifest")),
            R"([{"line_count":1,"path":"empty.txt","role":"requirements_document"},)"
            R"({"line_count":3,"path":"src/a.txt","role":"project_context"}])");
}

// The work tree gets two commits, so the later count of one commit proves that the clone is
// shallow and not just that it worked.
TEST(CollectProductSource, AGitSourceIsAShallowCloneOfTheBoundRepository) {
  base::testkit::TempDir dir("gitsrc");
  const fs::path work = dir.path() / "work";
  testing::MakeRepo(work, {{"docs/goal.md", "goal\n"}, {"src/app.py", "v1\n"}});
  testing::WriteText(work / "src/app.py", "v2\n");
  testing::RunGit(work, {"commit", "-qam", "second"});
  // The hash is taken after the second commit, because the source object must name the tip of the
  // repository.
  const std::string head = testing::RunGit(work, {"rev-parse", "HEAD"});
  const fs::path bare = dir.path() / "bare.git";
  testing::RunGit(dir.path(), {"clone", "-q", "--bare", work.string(), bare.string()});
  // The provider's git: Debian's git, with the test host mapped to the local bare repository.
  const std::string wrapper = testing::WriteScript(
      dir.path() / "git", "exec /usr/bin/git -c protocol.file.allow=always -c 'url.file://" + bare.string() +
                              "/.insteadOf=https://git.test/p.git' \"$@\"\n");
  // A root that does not exist shows that a git source is read from its clone, not from the
  // project's directory.
  Project p = ReadProject("/nonexistent");
  p.RepositoryURL = "https://git.test/p.git";
  Service s(Config{.StateRoot = dir.File("state"), .GitExecutable = wrapper, .Projects = {{"g", p}}});
  const fs::path record = dir.path() / "record";
  // collectProductSource is called directly here, so the test makes the record directory that
  // analyzeProduct would otherwise have created.
  fs::create_directories(record);
  auto r = s.collectProductSource(
      base::Context::Background(),
      j::Object{{"source_kind", "git"}, {"source_locator", "https://git.test/p.git"}}, record.string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r->object.FindString("commit"), head);
  // The text of the second commit shows that the clone holds the newest state, matching the hash
  // checked above.
  EXPECT_EQ(r->files.at("src/app.py"), "v2\n");
  EXPECT_EQ(testing::RunGit(record / "source", {"rev-list", "--count", "HEAD"}), "1") << "depth 1";

  // The whole tool: the clone lands in the analysis's own directory.
  testing::FakeModel model({Analysis({"src/app.py"})});
  Service tool(Config{.StateRoot = dir.File("state"),
                      .GitExecutable = wrapper,
                      .Endpoint = model.url(),
                      .Projects = {{"g", p}}});
  skill::Result done = tool.Execute(
      base::Context::Background(), "wf-1",
      CodingDispatch(
          "coding_product_analyze",
          {{"source_kind", "git"}, {"source_locator", "https://git.test/p.git"}, {"description", "Export"}}));
  ASSERT_EQ(done.status, "success") << done.error_code;
  // The commit and project id found during collection must survive into the final result of the
  // whole tool.
  EXPECT_EQ(*done.result->FindObject("source")->FindString("commit"), head);
  EXPECT_EQ(*done.result->FindObject("source")->FindString("project_id"), "g");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "state/analyses" / *done.result->FindString("analysis_id") /
                                  "source/src/app.py"));

  // A second clone into the same record fails with git's own message.
  auto again = s.collectProductSource(
      base::Context::Background(),
      j::Object{{"source_kind", "git"}, {"source_locator", "https://git.test/p.git"}}, record.string());
  ASSERT_FALSE(again);
  // git refuses to clone into an existing directory that is not empty, and source is already there
  // from the first call. Only the start of the message is compared, because the rest depends on
  // git and the path.
  EXPECT_TRUE(again.error().text().starts_with("coding_git_failed:fatal:")) << again.error().text();
}

// One rig is used for four calls in a row, and the later expectations build on the earlier ones: a
// new analysis, an exact repeat, a changed request and another user.
TEST(AnalyzeProduct, ADraftIsStoredAndReplayedForTheSameDispatch) {
  AnalysisRig rig({Analysis()});
  skill::Result r = rig.Run(rig.DirectoryArgs());
  ASSERT_EQ(r.status, "success") << r.error_code;
  const j::Object& out = *r.result;
  const std::string id = *out.FindString("analysis_id");
  EXPECT_TRUE(candidateID(id));
  EXPECT_EQ(*out.FindString("status"), "draft");
  EXPECT_EQ(*out.FindString("provider"), "fake");
  EXPECT_EQ(*out.FindString("model"), "fake-model");
  EXPECT_EQ(out.FindNumber("revision")->AsInt64(), 1);
  // The fake turn reports 7 input and 3 output tokens, 10 in total. The provider, model and
  // request id are added by codexTurn from the thread and the turn.
  EXPECT_EQ(
      JSONText(*out.Find("usage")),
      R"({"cached_input_tokens":0,"input_tokens":7,"model":"fake-model","output_tokens":3,"provider":"fake",)"
      R"("provider_request_id":"turn-1","reasoning_tokens":0,"request_count":1,"total_tokens":10})");
  // The analysis is compared as a parsed object, so the check covers its content and not the
  // spacing of the model's text.
  EXPECT_EQ(*out.FindObject("analysis"), j::Read(Analysis()).value().AsObject());
  AnalysisRecord rec = rig.Record(id);
  EXPECT_EQ(rec.State, "completed");
  EXPECT_EQ(rec.Workflow, "wf-1");
  EXPECT_EQ(JSONText(rec.Request),
            R"({"description":"Make invoicing work","model":"","source_kind":"directory",)"
            R"("source_locator":")" +
                rig.product.string() + R"("})");
  EXPECT_TRUE(fs::is_directory(rig.state / "analyses" / id / "workspace"));

  // What the model was given: the schema, the instructions and the files as data.
  auto log = base::testkit::FakeAppServerLog::Read(rig.log);
  auto thread = log.Requests("thread/start");
  ASSERT_EQ(thread.size(), 1u);
  const j::Object& tp = *thread[0].FindObject("params");
  // The model works in the analysis's own workspace directory, not in the product directory whose
  // files it is told about.
  EXPECT_EQ(*tp.FindString("cwd"), (rig.state / "analyses" / id / "workspace").string());
  EXPECT_NE(tp.FindString("developerInstructions")->find("evidence"), std::string::npos);
  auto turn = log.Requests("turn/start");
  ASSERT_EQ(turn.size(), 1u);
  const j::Object& params = *turn[0].FindObject("params");
  EXPECT_EQ(JSONText(*params.Find("outputSchema")), JSONText(j::Read(AnalysisSchema()).value()));
  // The prompt is JSON text carried as a string inside the JSON request, so it has to be parsed a
  // second time.
  auto prompt = j::Read(*params.FindArray("input")->at(0).AsObject().FindString("text")).value().AsObject();
  // Just the two readable files arrive. The dependency directories, the binary file and README.md
  // must be absent, because the comparison is exact.
  EXPECT_EQ(JSONText(*prompt.Find("source_files")),
            R"({"docs/goal.md":"# Goal\nInvoices.\n","src/app.py":"print('x')\n"})");

  // The same request again: the stored answer, no model turn, no new record.
  skill::Result replay = rig.Run(rig.DirectoryArgs());
  // The whole result is compared, including the analysis id, so a new analysis with equal content
  // would not pass.
  EXPECT_EQ(replay, r);
  EXPECT_EQ(rig.Turns(), 1u);
  EXPECT_EQ(testing::StoreEntries(rig.state / "analyses"), 1u);

  // One argument changed under the same dispatch needs recovery and carries the answer.
  skill::Result changed = rig.Run(rig.DirectoryArgs("Something else"));
  EXPECT_EQ(changed.error_code, "coding_analysis_replay_requires_recovery");
  // The refusal still returns the stored result, so the caller can see which analysis the dispatch
  // already made.
  EXPECT_EQ(changed.result, r.result);
  // Another user's dispatch of the same id is a new analysis of its own.
  skill::Result other = rig.Run(rig.DirectoryArgs(), "d-1", "u-2");
  ASSERT_EQ(other.status, "success") << other.error_code;
  EXPECT_NE(*other.result->FindString("analysis_id"), id);
  // The first call used one turn, the repeat and the changed request none, and the second user one
  // more.
  EXPECT_EQ(rig.Turns(), 2u);
}

// Each answer is wrong in one way and must end with the code of the check that stops it. In all
// cases the record has to be stored as failed and match what the caller received.
TEST(AnalyzeProduct, ModelAnswersThatFailTheChecksEndTheRecordFailed) {
  const std::string list = "[" + Analysis() + "]";
  // Trailing spaces bring a valid answer to exactly 256001 bytes. It would still parse, so nothing
  // but the size limit can refuse it.
  const std::string big = Analysis() + std::string(256001 - Analysis().size(), ' ');
  j::Object missing_title = j::Read(Analysis()).value().AsObject();
  // A missing top-level member is caught by the schema check, so this case expects a
  // workflow_schema code and not the invalid JSON code.
  missing_title.Erase("title");
  j::Object bad_item = j::Read(Analysis()).value().AsObject();
  // This and the next two objects keep all top-level members valid and break a type further down.
  // They expect the code of analysisItemsWellTyped, which runs after the schema check.
  bad_item.Set("current_state", j::Array{"just text"});
  j::Object bad_path = j::Read(Analysis()).value().AsObject();
  bad_path.Set("current_state", j::Array{j::Object{{"finding", "f"}, {"evidence_paths", j::Array{7}}}});
  j::Object bad_question = j::Read(Analysis()).value().AsObject();
  bad_question.Set("open_questions", j::Array{j::Object{{"question", "q"}, {"blocking", "yes"}}});
  struct Case {
    std::string name, answer, code;
  };
  const std::vector<Case> cases = {
      {"cites an unread path", Analysis({"README.md"}), "coding_analysis_evidence_not_read"},
      {"a JSON list", list, "coding_analysis_invalid_json"},
      {"256001 bytes", big, "coding_analysis_invalid_json"},
      {"not JSON", "Here is the analysis", "coding_analysis_invalid_json"},
      {"missing title", JSONText(missing_title), "workflow_schema_required:node.output.title"},
      {"a state item of the wrong type", JSONText(bad_item), "coding_analysis_invalid_json"},
      {"an evidence path of the wrong type", JSONText(bad_path), "coding_analysis_invalid_json"},
      {"a question of the wrong type", JSONText(bad_question), "coding_analysis_invalid_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run uses the same default dispatch each time, so without a new rig the second case would
    // meet the first one's record instead of the model.
    AnalysisRig rig({c.answer});
    skill::Result r = rig.Run(rig.DirectoryArgs());
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.error_message, c.code);
    ASSERT_TRUE(r.result);
    // The two members are the analysis id and the usage; the rejected analysis itself is not
    // returned.
    EXPECT_EQ(r.result->size(), 2u);
    const std::string id = *r.result->FindString("analysis_id");
    // The turn did run before its answer was rejected, so its request id must still be reported.
    EXPECT_EQ(*r.result->FindObject("usage")->FindString("provider_request_id"), "turn-1");
    AnalysisRecord rec = rig.Record(id);
    EXPECT_EQ(rec.State, "failed");
    // The stored result and the returned one must agree, because the record is what remains for
    // recovery.
    EXPECT_EQ(rec.Result, r.result);
    // A repeat of a failed dispatch needs recovery.
    EXPECT_EQ(rig.Run(rig.DirectoryArgs()).error_code, "coding_analysis_replay_requires_recovery");
  }
}

// Each case changes one thing in a setup that would otherwise give a draft: the question blocks,
// the task list is empty, or the description is empty.
TEST(AnalyzeProduct, ClarificationIsNeededForBlockingQuestionsMissingTasksOrDescription) {
  struct Case {
    std::string name, answer, description;
  };
  const std::vector<Case> cases = {
      {"blocking question", Analysis({"src/app.py"}, true), "Make invoicing work"},
      {"no tasks", Analysis({"src/app.py"}, false, false), "Make invoicing work"},
      {"no description", Analysis(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisRig rig({c.answer});
    skill::Result r = rig.Run(rig.DirectoryArgs(c.description));
    // Needing clarification is a successful analysis with a different status, not a failure.
    ASSERT_EQ(r.status, "success") << r.error_code;
    EXPECT_EQ(*r.result->FindString("status"), "needs_clarification");
  }
}

// The fake model gets no answers, since neither call should reach it: the first stops at the
// source and the second at the scan of stored records.
TEST(AnalyzeProduct, ASourceFailureStoresNullUsageAndForeignUnreadableRecordsBlock) {
  AnalysisRig rig({});
  j::Object args = rig.DirectoryArgs();
  args.Set("source_locator", "/not/configured");
  skill::Result r = rig.Run(args);
  EXPECT_EQ(r.error_code, "coding_source_not_configured");
  ASSERT_TRUE(r.result);
  // Null means that no model was called. A run that was tried but reported nothing stores an
  // object with a usage_status instead, as the last test shows.
  EXPECT_TRUE(r.result->Find("usage")->IsNull());
  EXPECT_EQ(rig.Record(*r.result->FindString("analysis_id")).State, "failed");
  EXPECT_EQ(rig.Turns(), 0u);

  // A directory without a readable record, whoever made it, blocks every new analysis.
  fs::create_directories(rig.state / "analyses" / "0000");
  // Both the dispatch and the user are new, so the block cannot come from a matching earlier
  // request.
  skill::Result blocked = rig.Run(rig.DirectoryArgs(), "d-2", "u-other");
  EXPECT_EQ(blocked.error_code, "coding_analysis_receipt_unreadable");
  // The scan refuses before an id is created, so there is no analysis to report.
  EXPECT_FALSE(blocked.result);
}

TEST(AnalyzeProduct, AModelThatCannotBeReachedFailsWithTheClientsCode) {
  base::testkit::TempDir dir("noendpoint");
  // No project is configured, because a description source does not need one. The source therefore
  // succeeds and the failure comes from the model client.
  Service s(Config{.StateRoot = dir.File("state"), .Endpoint = "http://127.0.0.1:1"});
  skill::Result r =
      s.Execute(base::Context::Background(), "wf-1",
                CodingDispatch("coding_product_analyze",
                               {{"source_kind", "description"}, {"description", std::string(16000, 'd')}}));
  EXPECT_EQ(r.error_code, "codex_app_server_endpoint_invalid");
  ASSERT_TRUE(r.result);
  // The client failed before a thread existed, so codexTurn returned no usage and analyzeProduct
  // filled in the placeholder. It has no provider, model or request id.
  EXPECT_EQ(JSONText(*r.result->Find("usage")), R"({"usage_status":"provider_did_not_return_usage"})");
}

}  // namespace
}  // namespace veskcore::codingagent
