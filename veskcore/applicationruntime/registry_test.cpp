#include "veskcore/applicationruntime/registry.h"

#include <gtest/gtest.h>

namespace veskcore::applicationruntime {
namespace {

class FakeApp : public Runtime, public ToolRuntime, public HTTPRuntime {
 public:
  FakeApp(std::vector<std::string> tools, std::vector<std::string> paths)
      : tools_(std::move(tools)), paths_(std::move(paths)) {}
  std::pair<skill::Result, bool> Execute(const base::Context&, const skill::Dispatch& d) override {
    return {skill::Result{.status = "success", .error_code = d.tool_name}, true};
  }
  void InvalidateAuthorization(const base::Context&) override {}
  std::vector<std::string> Tools() const override { return tools_; }
  std::vector<std::string> HTTPRoutes() const override { return paths_; }
  void ServeHTTP(base::http::Response& rs, base::http::Request& rq) override { rs.body = rq.path; }

 private:
  std::vector<std::string> tools_, paths_;
};

class BareApp : public Runtime {
 public:
  std::pair<skill::Result, bool> Execute(const base::Context&, const skill::Dispatch&) override {
    return {skill::Result{}, false};
  }
  void InvalidateAuthorization(const base::Context&) override {}
};

std::shared_ptr<Runtime> App(std::vector<std::string> tools, std::vector<std::string> paths = {}) {
  return std::make_shared<FakeApp>(std::move(tools), std::move(paths));
}

TEST(RegistryTest, RegistrationRules) {
  struct Case {
    const char* name;
    std::vector<Registration> regs;
    std::string_view want;  // empty: built
  };
  std::vector<Case> cases = {
      {"leading blank id", {{" app", App({})}}, kErrInvalidRegistration},
      {"empty id", {{"", App({})}}, kErrInvalidRegistration},
      {"null runtime", {{"app", nullptr}}, kErrInvalidRegistration},
      {"same id twice", {{"a", App({})}, {"a", App({})}}, kErrDuplicateApplication},
      {"tool across apps", {{"a", App({"t"})}, {"b", App({"t"})}}, kErrDuplicateApplication},
      {"tool twice in one app", {{"a", App({"t", "t"})}}, kErrDuplicateApplication},
      {"padded tool", {{"a", App({"t "})}}, kErrInvalidRegistration},
      {"empty tool", {{"a", App({""})}}, kErrInvalidRegistration},
      {"path across apps", {{"a", App({}, {"/x"})}, {"b", App({}, {"/x"})}}, kErrDuplicateApplication},
      {"path case differs", {{"a", App({}, {"/x"})}, {"b", App({}, {"/X"})}}, ""},
      {"no slash", {{"a", App({}, {"x"})}}, kErrInvalidRegistration},
      {"blank in path", {{"a", App({}, {"/a b"})}}, kErrInvalidRegistration},
      {"question mark", {{"a", App({}, {"/a?b"})}}, kErrInvalidRegistration},
      {"hash", {{"a", App({}, {"/a#"})}}, kErrInvalidRegistration},
      {"brace", {{"a", App({}, {"/a/{id}"})}}, kErrInvalidRegistration},
      {"bare runtime", {{"a", std::make_shared<BareApp>()}}, ""},
  };
  for (const auto& c : cases) {
    auto r = NewRegistry(c.regs);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

TEST(RegistryTest, LookupsAndVisitOrder) {
  auto a = App({"a.one", "a.two"}, {"/a/2", "/a/1"});
  auto b = std::make_shared<BareApp>();
  auto c = App({"c.one"}, {"/c"});
  auto r = NewRegistry({{"a", a}, {"b", b}, {"c", c}});
  ASSERT_TRUE(r.has_value());
  const Registry* reg = r->get();
  EXPECT_EQ(LookupTool(reg, "a.two").first, a);
  EXPECT_FALSE(LookupTool(reg, "a.two ").second);
  EXPECT_EQ(*Lookup(reg, "b"), b);
  EXPECT_EQ(Lookup(reg, "B").error().text(), kErrApplicationNotRegistered);
  std::vector<std::string> paths, ids;
  VisitHTTP(reg, [&](const std::string& p, HTTPRuntime&) { paths.push_back(p); });
  Visit(reg, [&](const std::string& id, Runtime&) { ids.push_back(id); });
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/2", "/a/1", "/c"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(RegistryTest, NullRegistryHoldsNothing) {
  int calls = 0;
  VisitHTTP(nullptr, [&](const std::string&, HTTPRuntime&) { ++calls; });
  Visit(nullptr, [&](const std::string&, Runtime&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(LookupTool(nullptr, "x").second);
  EXPECT_EQ(Lookup(nullptr, "x").error().text(), kErrApplicationNotRegistered);
}

}  // namespace
}  // namespace veskcore::applicationruntime
