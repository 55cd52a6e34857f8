/*
 * Checks how LoadConfig and envBool turn environment variables into settings: defaults, trimming,
 * the words that turn the socket off, boolean spellings and the choice of cloud address. Most
 * tests pass variables through Env, a lookup over a map, so the machine's real environment cannot
 * affect them. The last test calls LoadConfig without a lookup and so has to change the process
 * environment itself. Table rows run under SCOPED_TRACE, which makes a failure name its row.
 */
#include "veskcore/internal/adapter/core/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace veskcore::adapter {
namespace {

// The lambda owns the map, so the lookup stays valid after the caller's temporary is gone. A name
// that is not in the map gives nullopt, while one mapped to "" gives an empty string; std::less<>
// lets find take the string_view without building a std::string.
EnvLookup Env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Fields not assigned in want are expected to be empty. The comparison covers the whole struct, so
// a new Config field with a non-empty default fails here until it is added.
TEST(LoadConfig, DefaultsWhenNothingIsSet) {
  Config c = LoadConfig(Env({}));
  Config want;
  want.Addr = ":19190";
  want.SocketAddr = "127.0.0.1:19090";
  want.CallbackMode = "sync";
  want.ServiceWorker = false;
  want.AutoSyncOnStart = true;
  want.DiagnosticEnabled = true;
  want.VeskCloudBaseURL = "http://127.0.0.1:19290";
  want.ShellRuntimeURL = "http://127.0.0.1:19390";
  want.RuntimeDir = ".runtime";
  want.PythonCommand = "python";
  EXPECT_EQ(c, want);
}

// Nearly every value is padded, so a setting read without trimming shows up as a mismatch. The
// shell URL also loses all three of its trailing slashes, and TESSI_CLOUD_BASE_URL is set only to
// show that it loses to the desktop variable.
TEST(LoadConfig, ReadsEveryVariableTrimmed) {
  Config c = LoadConfig(Env({
      {"TESSI_DESKTOP_ADDR", " 127.0.0.1:1 "},
      {"TESSI_DESKTOP_SOCKET_ADDR", "\t127.0.0.1:2\n"},
      {"TESSI_DESKTOP_CALLBACK_MODE", " async "},
      {"TESSI_DESKTOP_TOKEN", " tok "},
      {"TESSI_DESKTOP_INSTANCE_TOKEN", " itok "},
      {"TESSI_SERVICE_WORKER", " true "},
      {"TESSI_DESKTOP_ENTERPRISE_CODE", " acme "},
      {"TESSI_DESKTOP_INSTANCE_CODE", " desk-1 "},
      {"TESSI_DESKTOP_USER_ID", " u1 "},
      {"TESSI_DESKTOP_HOME_ID", " h1 "},
      {"TESSI_DESKTOP_AUTO_SYNC", "F"},
      {"TESSI_DESKTOP_DIAGNOSTICS_ENABLED", "0"},
      {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", " https://cloud.example/api/ "},
      {"TESSI_CLOUD_BASE_URL", "https://ignored.example"},
      {"TESSI_SHELL_RUNTIME_URL", "http://127.0.0.1:5///"},
      {"TESSI_DESKTOP_RUNTIME_DIR", " /tmp/rt "},
      {"TESSI_DESKTOP_PYTHON", " /usr/bin/python3 "},
      {"TESSI_NATIVE_CORE_BASE_URL", " http://127.0.0.1:6/ "},
      {"TESSI_NATIVE_CORE_TOKEN", " ntok "},
      {"TESSI_CODEX_APP_SERVER_ENDPOINT", " ws://127.0.0.1:7 "},
      {"TESSI_CODEX_APP_SERVER_TOKEN", " ctok "},
      {"TESSI_CODEX_CLI", " /opt/codex "},
      {"CODEX_HOME", " /home/c "},
      {"TESSI_SOFTWARE_ROBOT_BROWSER", " /usr/bin/chromium "},
  }));
  // Filled by position, in the declaration order of Config. Moving or inserting a field there
  // means changing this list too; two swapped string fields would still compile.
  Config want{"127.0.0.1:1",
              "127.0.0.1:2",
              "async",
              "tok",
              "itok",
              true,
              "acme",
              "desk-1",
              "u1",
              "h1",
              false,
              false,
              "https://cloud.example/api",
              "http://127.0.0.1:5",
              "/tmp/rt",
              "/usr/bin/python3",
              "http://127.0.0.1:6",
              "ntok",
              "ws://127.0.0.1:7",
              "ctok",
              "/opt/codex",
              "/home/c",
              "/usr/bin/chromium"};
  EXPECT_EQ(c, want);
}

TEST(LoadConfig, SocketAddressRules) {
  struct Case {
    // Keeps "not set" apart from "set to an empty string"; both must give the default, whereas
    // only the off words give an empty address.
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "127.0.0.1:19090"},
      {"", "127.0.0.1:19090"},
      {"   ", "127.0.0.1:19090"},
      {"  OFF  ", ""},
      {"Disabled", ""},
      {"none", ""},
      {"nonesuch", "nonesuch"},
      {"127.0.0.1:0", "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["TESSI_DESKTOP_SOCKET_ADDR"] = *c.value;
    EXPECT_EQ(LoadConfig(Env(vars)).SocketAddr, c.want);
  }
}

// For the accepted spellings the fallback is the opposite of the expected result, so a pass cannot
// come from the fallback. Rejected ones must return it: "no" with fallback true stays true, and
// "tRUE" with fallback false stays false because mixed case is not accepted.
TEST(LoadConfig, BooleanSpellings) {
  struct Case {
    std::string value;
    bool fallback;
    bool want;
  } cases[] = {
      {"1", false, true},     {"t", false, true},    {"T", false, true},      {"TRUE", false, true},
      {"true", false, true},  {"True", false, true}, {" true ", false, true}, {"0", true, false},
      {"f", true, false},     {"F", true, false},    {"FALSE", true, false},  {"false", true, false},
      {"False", true, false}, {"yes", true, true},   {"no", true, true},      {"tRUE", false, false},
      {"", true, true},       {"", false, false},    {"2", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    EXPECT_EQ(envBool(Env({{"B", c.value}}), "B", c.fallback), c.want);
  }
}

// The variable is chosen before its slashes are stripped. " /// " is not blank, so it wins and
// then shrinks to "", and the default does not step in.
TEST(LoadConfig, CloudBaseURLRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string want;
  } cases[] = {
      {"second variable when the first is blank",
       {{"TESSI_DESKTOP_VESKCLOUD_BASE_URL", "  "}, {"TESSI_CLOUD_BASE_URL", "http://c.example//"}},
       "http://c.example"},
      {"first variable wins",
       {{"TESSI_DESKTOP_VESKCLOUD_BASE_URL", "http://a"}, {"TESSI_CLOUD_BASE_URL", "http://b"}},
       "http://a"},
      {"only slashes give empty", {{"TESSI_DESKTOP_VESKCLOUD_BASE_URL", " /// "}}, ""},
      {"only slashes in the second", {{"TESSI_CLOUD_BASE_URL", "/"}}, ""},
      {"default", {}, "http://127.0.0.1:19290"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadConfig(Env(c.vars)).VeskCloudBaseURL, c.want);
  }
}

TEST(LoadConfig, WhiteSpaceOnlyValuesCountAsUnset) {
  // U+00A0 and U+3000 are white space too.
  Config c = LoadConfig(Env({{"TESSI_DESKTOP_TOKEN", " \t\xC2\xA0\xE3\x80\x80\n"},
                             {"TESSI_DESKTOP_RUNTIME_DIR", "\r\n"},
                             {"TESSI_DESKTOP_ADDR", "\xE2\x80\x83:8080\xE2\x80\x83"}}));
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.RuntimeDir, ".runtime");
  EXPECT_EQ(c.Addr, ":8080");
}

// Python is unset first so that a value from the caller's shell cannot break the default check.
// EXPECT_EQ carries on after a mismatch, so the home id is still removed at the end and does not
// leak into later tests.
TEST(LoadConfig, ReadsTheProcessEnvironment) {
  ::setenv("TESSI_DESKTOP_HOME_ID", " home-7 ", 1);
  ::unsetenv("TESSI_DESKTOP_PYTHON");
  Config c = LoadConfig();
  EXPECT_EQ(c.HomeID, "home-7");
  EXPECT_EQ(c.PythonCommand, "python");
  ::unsetenv("TESSI_DESKTOP_HOME_ID");
}

}  // namespace
}  // namespace veskcore::adapter
