#include "veskcore/internal/runtimepolicy/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/temp_dir.h"

namespace veskcore::runtimepolicy {
namespace {

class PolicyTest : public ::testing::Test {
 protected:
  void Post(const std::string& text) {
    auto v = base::json::Read(text);
    ASSERT_TRUE(v && v->IsObject()) << text;
    ASSERT_TRUE(Save(dir_, v->AsObject()));
  }
  base::testkit::TempDir tmp_{"policy-test"};
  std::string dir_ = tmp_.path().string();
};

TEST_F(PolicyTest, NoFileAllowsEverything) {
  EXPECT_TRUE(WorkflowAllowed(dir_));
  EXPECT_TRUE(PythonSkillAllowed(dir_));
  EXPECT_TRUE(boolAt(dir_, true, "skill_sync", "enabled"));
  EXPECT_TRUE(boolAt(dir_, true, "workflow_sync", "enabled"));
}

TEST_F(PolicyTest, SwitchValues) {
  struct Case {
    std::string value;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"false", false},
                                         {"\" false \"", false},
                                         {"\"no\"", true},
                                         {"0", false},
                                         {"0.5", true},
                                         {"null", true},
                                         {"\"T\"", true},
                                         {"{}", true}}) {
    Post(R"({"policy":{"config":{"local_execution":{"allow_workflow":)" + c.value + "}}}}");
    EXPECT_EQ(WorkflowAllowed(dir_), c.want) << c.value;
    EXPECT_TRUE(PythonSkillAllowed(dir_)) << c.value;
  }
}

TEST_F(PolicyTest, UnusableDocumentsAllowEverything) {
  for (const char* doc : {R"({"policy":{"config":[]},"x":1})",
                          R"({"schema":5,"policy":{"config":{"local_execution":{"allow_workflow":false}}}})",
                          R"({"policy":{"config":{"local_execution":"off"}}})"}) {
    Post(doc);
    EXPECT_TRUE(WorkflowAllowed(dir_)) << doc;
  }
  Post(R"({"schema":"anything","policy":{"config":{"local_execution":{"allow_python_skill":false}}}})");
  EXPECT_FALSE(PythonSkillAllowed(dir_));
  EXPECT_TRUE(WorkflowAllowed(dir_));
}

TEST_F(PolicyTest, StoredSortedIndentedWithoutAddedMembers) {
  Post(R"({"z":1.0,"a":{"y":true,"b":"<x>"}})");
  EXPECT_EQ(base::ReadFile(Path(dir_)).value_or(""),
            "{\n  \"a\": {\n    \"b\": \"\\u003cx\\u003e\",\n    \"y\": true\n  },\n  \"z\": 1\n}\n");
}

// Concurrent saves never leave a torn file or a temporary file behind.
TEST_F(PolicyTest, ConcurrentSavesReplaceTheFileWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      std::string big(20000, 'a' + t);
      for (int i = 0; i < 20; ++i) {
        base::json::Object doc{{"pad", big}};
        doc.Set("policy",
                base::json::Object{
                    {"config", base::json::Object{
                                   {"local_execution", base::json::Object{{"allow_workflow", false}}}}}});
        ASSERT_TRUE(Save(dir_, doc));
        EXPECT_FALSE(WorkflowAllowed(dir_));
      }
    });
  }
  for (auto& th : threads) th.join();
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(Path(dir_).parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace veskcore::runtimepolicy
