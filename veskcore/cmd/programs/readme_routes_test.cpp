// README.md's table of the adapter's routes kept true: it lists exactly the routes of the
// route tables in the code (the fixed table, the worker host's two, the software-robot
// application's), and through the real binary every route is served, answers a first
// call without a body as the table says, and asks for the token the table names.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/file.h"
#include "base/testkit/free_port.h"
#include "veskcore/cmd/programs/readme_testing.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::programs::testing {
namespace {

struct ReadmeRoute {
  std::string path;
  std::vector<std::string> methods;
  std::string token;  // "open", "desktop", "desktop + identity" or "lease"
  int first_status = 0;
  std::string first_holds;
};

std::vector<ReadmeRoute> ReadmeRoutes() {
  static const re2::RE2 kRow(
      R"(\| `(/[^`]*)` \| ([A-Z, ]+) \| (open|desktop|desktop \+ identity|lease) \| [^|]+ \| `(\d{3})` `([^`]+)`[^|]* \|)");
  static const re2::RE2 kMethod(R"(([A-Z]+))");
  std::vector<ReadmeRoute> out;
  for (const std::string& line : ReadmeSection("## Adapter routes")) {
    ReadmeRoute r;
    std::string methods;
    if (!re2::RE2::FullMatch(line, kRow, &r.path, &methods, &r.token, &r.first_status, &r.first_holds)) {
      // A row the pattern misses would drop out of every check below.
      EXPECT_FALSE(line.starts_with("| `")) << "unreadable route row: " << line;
      continue;
    }
    re2::StringPiece rest(methods);
    std::string m;
    while (re2::RE2::FindAndConsume(&rest, kMethod, &m)) r.methods.push_back(m);
    out.push_back(r);
  }
  return out;
}

std::string SourceText(const std::string& relative) {
  return base::ReadFile((std::filesystem::path(TESSIVA_SOURCE_DIR) / relative).string()).value_or("");
}

// Every first group of the pattern in the text.
std::set<std::string> AllMatches(const std::string& text, const re2::RE2& pattern) {
  std::set<std::string> out;
  re2::StringPiece rest(text);
  std::string found;
  while (re2::RE2::FindAndConsume(&rest, pattern, &found)) out.insert(found);
  return out;
}

// The routes the code registers, read from its route tables: the fixed table's add()
// calls, the worker host's two paths, and the software-robot application's list (its
// names resolved to the constants of its file).
std::set<std::string> CodeRoutes() {
  std::set<std::string> routes =
      AllMatches(SourceText("veskcore/internal/adapter/route_table.cpp"), re2::RE2(R"re(add\("([^"]+)")re"));
  const std::set<std::string> worker = AllMatches(SourceText("veskcore/internal/adapter/core/services.h"),
                                                  re2::RE2(R"re(kWorker\w*Path = "([^"]+)")re"));
  EXPECT_EQ(worker.size(), 2u);
  routes.insert(worker.begin(), worker.end());

  const std::string app = SourceText("apps/marrowfin/adapter/coreapplication/http.cpp");
  const auto begin = app.find("routeTable() {");
  const auto end = app.find("};", begin);
  EXPECT_NE(begin, std::string::npos) << "the software-robot route list moved";
  const std::string list = begin == std::string::npos ? "" : app.substr(begin, end - begin);
  std::set<std::string> app_routes = AllMatches(list, re2::RE2(R"re("(/[^"]+)")re"));
  for (const std::string& name : AllMatches(list, re2::RE2(R"(\((k\w+Path)\))"))) {
    std::string value;
    EXPECT_TRUE(re2::RE2::PartialMatch(app, name + R"re( = "([^"]+)")re", &value)) << name;
    app_routes.insert(value);
  }
  EXPECT_EQ(app_routes.size(), 16u);
  routes.insert(app_routes.begin(), app_routes.end());
  return routes;
}

TEST(ReadmeRoutes, TableListsExactlyTheRoutesOfTheCode) {
  const std::vector<ReadmeRoute> table = ReadmeRoutes();
  std::set<std::string> listed;
  for (const ReadmeRoute& r : table) {
    EXPECT_TRUE(listed.insert(r.path).second) << "listed twice: " << r.path;
    EXPECT_FALSE(r.methods.empty()) << r.path;
  }
  const std::set<std::string> code = CodeRoutes();
  for (const std::string& path : code) EXPECT_TRUE(listed.contains(path)) << "not in the README: " << path;
  for (const std::string& path : listed) EXPECT_TRUE(code.contains(path)) << "not in the code: " << path;
  EXPECT_EQ(table.size(), 45u);
  const std::string intro = Readme();
  EXPECT_NE(intro.find(std::to_string(table.size()) + " in all"), std::string::npos);
}

std::string Request(const std::string& addr, const std::string& method, const std::string& path,
                    const std::string& body) {
  std::string rq = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  if (!body.empty()) rq += "Content-Type: application/json\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    rq += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return rq + "\r\n" + body;
}

constexpr std::string_view kNotFound = "404 page not found";

// A fresh adapter: no token, no identity, a cloud that refuses, no native core.
TEST(ReadmeRoutes, FirstCallsAnswerAsTheTableSays) {
  const std::vector<ReadmeRoute> table = ReadmeRoutes();
  ASSERT_FALSE(table.empty());
  base::testkit::RefusedPort cloud;
  auto p = adapter::testing::AdapterProcess::Start(
      {{"TESSI_DESKTOP_SOCKET_ADDR", "off"},
       {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", "http://127.0.0.1:" + std::to_string(cloud.port())}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string& addr = (*p)->http_addr;

  // The probe tells a route that is not served from one that answers 404 itself.
  const auto missing = adapter::testing::RawHttp(addr, Request(addr, "GET", "/orvanta/v1/not-a-route", ""));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find(kNotFound), std::string::npos) << missing.body;

  for (const ReadmeRoute& r : table) {
    SCOPED_TRACE(r.methods.front() + " " + r.path);
    const auto a = adapter::testing::RawHttp(addr, Request(addr, r.methods.front(), r.path, ""));
    EXPECT_EQ(a.status, r.first_status) << a.body;
    EXPECT_NE(a.body.find(r.first_holds), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(kNotFound), std::string::npos) << "not served";
    if (r.token == "lease") {
      // The lease token is asked for even without a desktop token, also of a body that reads.
      const auto with_body = adapter::testing::RawHttp(addr, Request(addr, r.methods.front(), r.path, "{}"));
      EXPECT_EQ(with_body.status, 401) << with_body.body;
      EXPECT_NE(with_body.body.find("native_resource_authorization_invalid"), std::string::npos)
          << with_body.body;
    }
  }
}

// With TESSI_DESKTOP_TOKEN set and no token sent, a JSON body on the route's first method:
// every route but the open ones answers 401.
TEST(ReadmeRoutes, TokenColumnIsWhatTheRoutesAskFor) {
  const std::vector<ReadmeRoute> table = ReadmeRoutes();
  ASSERT_FALSE(table.empty());
  auto p = adapter::testing::AdapterProcess::Start(
      {{"TESSI_DESKTOP_TOKEN", "readme-routes-token"}, {"TESSI_DESKTOP_SOCKET_ADDR", "off"}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string& addr = (*p)->http_addr;
  for (const ReadmeRoute& r : table) {
    SCOPED_TRACE(r.methods.front() + " " + r.path);
    const std::string& m = r.methods.front();
    const auto a = adapter::testing::RawHttp(addr, Request(addr, m, r.path, m == "GET" ? "" : "{}"));
    if (r.token == "open") {
      EXPECT_EQ(a.status, 200) << a.body;
    } else {
      EXPECT_EQ(a.status, 401) << a.body;
    }
    // The right token passes the check; a lease route still wants its lease.
    const auto t = adapter::testing::RawHttp(
        addr, Replaced(Request(addr, m, r.path, m == "GET" ? "" : "{}"), "Connection: close\r\n",
                       "Connection: close\r\nX-Vesk-Token: readme-routes-token\r\n"));
    if (r.token == "lease") {
      EXPECT_EQ(t.status, 401) << t.body;
    } else {
      EXPECT_NE(t.status, 401) << t.body;
    }
  }
}

}  // namespace
}  // namespace veskcore::programs::testing
