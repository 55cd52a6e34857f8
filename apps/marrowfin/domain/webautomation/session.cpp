/*
 * Finds or launches a browser with a debugging port on loopback, connects to one of its pages and
 * runs DevTools requests there. Start validates the configuration, probes the profile's port file,
 * opens a window or a browser if needed, and then waits until the page is on the allowed origin.
 * Evaluate, the screenshots, the state hash and the recorder go through Call, which holds mu_ from
 * sending to reply, so their callers must not hold mu_. Close ends a browser the session started,
 * while Detach and the destructor leave it running.
 */
#include "apps/marrowfin/domain/webautomation/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "apps/marrowfin/domain/webautomation/devtools_connection.h"
#include "base/crypto.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/text_form.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace json = base::json;

namespace apps::marrowfin::domain::webautomation {

namespace scripts {
extern const std::string_view k_same_origin_patch;
extern const std::string_view k_state_hash;
}  // namespace scripts

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds single stages of a start, not the whole: a headless launch may spend 8 s on the first
// port wait and 16 s more on the retry, before connecting and preparing the page get 16 s of their
// own.
constexpr auto kLaunchDeadline = 16s;
// The first port wait of a headless launch leaves the rest of the launch deadline to
// the retry on the second profile.
constexpr auto kFirstPortWaitShare = 8s;
constexpr auto kProbeDeadline = 1500ms;
constexpr auto kOriginWaitAtStart = 18s;
constexpr auto kRequestFallback = 15s;
constexpr auto kScreenshotDeadline = 6s;
constexpr auto kPortPoll = 100ms;
constexpr auto kListPoll = 150ms;
constexpr auto kOriginPoll = 120ms;
constexpr auto kBlankPageGrace = 8s;
constexpr auto kBlankFallbackGrace = 1500ms;
// 8 << 20 is 8,388,608 bytes, the largest discovery reply that is read.
constexpr std::uint64_t kListCap = 8u << 20;
// With a wait of 2 s the requests may still run until 5 s after its start; with the 18 s that
// Start uses, the floor changes nothing.
constexpr auto kOriginCheckFloor = 5s;
constexpr auto kStopLoadingBound = 2s;
constexpr auto kDialogSettle = 3s;
constexpr auto kDismissBound = 2s;
constexpr int kDialogDismissals = 16;
constexpr std::size_t kDialogMessageLimit = 200;

// A browser this module started and no session holds any more keeps running until the
// adapter ends (the next Start finds it through its port file); at exit the list is
// destroyed and each browser is killed with its process group.
void KeepRunning(base::Process process) {
  static std::mutex mu;  // guards kept
  static std::vector<base::Process> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::move(process));
}

std::string PortFileOf(const std::string& profile) {
  return (fs::path(profile) / "DevToolsActivePort").string();
}

// The port file's two lines: the port, and the path of the browser's own WebSocket
// ("/devtools/browser/<id>"), which is empty when the file has no second line.
struct PortFile {
  std::string port, browser_path;
};

std::optional<PortFile> ReadPortFile(const std::string& port_file) {
  std::ifstream in(port_file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  PortFile out{base::TrimSpace(line), {}};
  int value = 0;
  // The number has to fill the whole line: "9222" passes, while "9222x", an empty line or a value
  // too big for int count as no port file, and WaitForDebugPort polls again.
  auto [p, ec] = std::from_chars(out.port.data(), out.port.data() + out.port.size(), value);
  if (out.port.empty() || ec != std::errc() || p != out.port.data() + out.port.size()) return std::nullopt;
  if (std::getline(in, line)) out.browser_path = base::TrimSpace(line);
  return out;
}

std::optional<std::string> ReadPort(const std::string& port_file) {
  auto file = ReadPortFile(port_file);
  if (!file) return std::nullopt;
  return file->port;
}

base::Status MakeDirectory(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  // create_directories leaves the mode of an existing directory alone, so the owner-only mode is
  // set each time. Parents created on the way are not changed.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  return base::Ok();
}

const base::http::Client& DiscoveryClient() {
  // Without redirects a reply cannot send the request to another address, and without the
  // environment's proxy a loopback request stays on this machine.
  static const base::http::Client client(
      {.max_response_bytes = kListCap, .follow_redirects = false, .use_env_proxy = false});
  return client;
}

// Whether the browser that wrote the port file is the one listening on its port. Any
// local program may listen on a loopback port once the browser has gone; only the
// browser knows the id of the file's second line, which lies in the profile (0700).
bool IsProfileBrowser(const base::Context& ctx, const PortFile& file) {
  // An empty second line fails here, so a port file that names no browser id is not accepted.
  if (!file.browser_path.starts_with("/devtools/browser/")) return false;
  auto rs = DiscoveryClient().Do(ctx, {.url = "http://127.0.0.1:" + file.port + "/json/version"});
  if (!rs || rs->status != 200) return false;
  auto v = json::Read(rs->body);
  const std::string* ws = v && v->IsObject() ? v->AsObject().FindString("webSocketDebuggerUrl") : nullptr;
  return ws && *ws == "ws://127.0.0.1:" + file.port + file.browser_path;
}

// No value means there was no usable list; an empty list means the browser answered and has no
// targets. ProbeExistingDebugPort treats the two differently.
std::optional<std::vector<TargetRecord>> ListTargets(const base::Context& ctx, std::string_view port) {
  auto rs = DiscoveryClient().Do(ctx, {.url = "http://127.0.0.1:" + std::string(port) + "/json/list"});
  if (!rs || rs->status != 200) return std::nullopt;
  auto v = json::Read(rs->body);
  if (!v || !v->IsArray()) return std::nullopt;
  std::vector<TargetRecord> out;
  for (const auto& item : v->AsArray()) {
    // One malformed entry discards the list as a whole. Missing fields are tolerated: they stay
    // empty, and IsAllowedPage turns such a target down.
    if (!item.IsObject()) return std::nullopt;
    const auto& o = item.AsObject();
    TargetRecord t;
    if (const auto* s = o.FindString("type")) t.type = *s;
    if (const auto* s = o.FindString("url")) t.url = *s;
    if (const auto* s = o.FindString("webSocketDebuggerUrl")) t.webSocketDebuggerUrl = *s;
    out.push_back(std::move(t));
  }
  return out;
}

bool IsAllowedPage(const TargetRecord& t, std::string_view port, std::string_view allowed_origin) {
  if (t.type != "page" || t.webSocketDebuggerUrl.empty()) return false;
  if (!IsTrustedPageAddress(t.webSocketDebuggerUrl, port)) return false;
  auto origin = OriginOf(t.url);
  // Only the configured side needs trimming, since OriginOf stops before the first slash after the
  // host.
  return origin && *origin == TrimOrigin(allowed_origin);
}

}  // namespace

std::vector<std::string> BrowserEnvironment() {
  return base::AllowedEnvironment(
      {.network = true,
       .names = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "FONTCONFIG_PATH",
                 "FONTCONFIG_FILE"},
       .prefixes = {"XDG_"}});
}

namespace {

base::Result<base::Process> StartBrowser(const std::string& executable, std::vector<std::string> args) {
  base::ProcessOptions o{.program = executable, .args = std::move(args)};
  // The browser runs page code and outlives the session: it gets what it needs to show a
  // window and reach the business system, and nothing else of ours.
  o.env = BrowserEnvironment();
  // Both output streams share this one descriptor, which is closed below whether or not the start
  // worked.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  o.stdout_fd = devnull;
  o.stderr_fd = devnull;
  auto p = base::Process::Start(o);
  if (devnull >= 0) ::close(devnull);
  if (!p) {
    // The inner cause, where there is one, replaces the general text, so the reported error names
    // the reason under the module's own code.
    const base::Error* cause = p.error().cause();
    return base::Fail(kErrBrowserStartFailed, base::Error(cause ? cause->text() : p.error().text()));
  }
  return p;
}

// How long Close waits for the browser to answer "Browser.close", and then to end.
constexpr auto kCloseRequestWait = 2s;
constexpr auto kCloseExitWait = 5s;

void KillAndReap(base::Process& p) {
  // The signal goes to the process group because a browser runs several processes. The wait then
  // reaps the child, on a context of its own so that a cancelled caller does not skip it.
  p.SignalGroup(SIGKILL);
  (void)p.Wait(base::Context::WithTimeout(base::Context(), 5s));
}

void AppendHeadless(std::vector<std::string>& a, bool headless) {
  if (headless) {
    a.insert(a.end(), {"--headless=new", "--window-size=1440,900", "--hide-scrollbars", "--mute-audio"});
  } else {
    a.push_back("--new-window");
  }
}

// A request that got no reply within its own bound (the caller's context may still run).
bool Unanswered(const base::Error& e) { return e.Is(kErrIoTimeout) || e.Is(base::kContextDeadlineExceeded); }

// "software_robot_web_javascript_dialog_dismissed:confirm:Delete the row?"
base::Error DialogError(const json::Object* params) {
  std::string type = params && params->FindString("type") ? *params->FindString("type") : "dialog";
  std::string message = params && params->FindString("message") ? *params->FindString("message") : "";
  message = base::TrimSpace(message);
  for (char& c : message) {
    // Line breaks and tabs become spaces, which keeps the error text on one line.
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (message.size() > kDialogMessageLimit) {
    // Steps back from the limit to the start of a UTF-8 character. If a two-byte character
    // occupies bytes 199 and 200, byte 200 is a continuation byte, cut moves to 199, and the
    // character is dropped whole.
    std::size_t cut = kDialogMessageLimit;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    message.resize(cut);
  }
  if (message.empty()) return base::Error(std::string(kErrJavaScriptDialog), base::Error(type));
  return base::Error(std::string(kErrJavaScriptDialog), base::Error(type, base::Error(message)));
}

std::string ParamsJson(int64_t id, std::string_view method, const json::Object& params) {
  json::Object msg;
  msg.AppendUnique("id", id);
  msg.AppendUnique("method", std::string(method));
  msg.AppendUnique("params", params);
  auto text = json::WriteAsIs(json::Value(std::move(msg)));
  return text ? *text : std::string();
}

}  // namespace

std::optional<std::string> OriginOf(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' is the one that separates, so user data containing another '@' is removed
  // completely.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return scheme + "://" + std::string(authority);
}

// Returns a view into its argument, which must outlive the result. DrainRecording uses it for the
// evidence prefix too.
std::string_view TrimOrigin(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

// Rules are checked in a fixed order and the first one broken decides the error, so a
// configuration with several mistakes reports them one at a time.
base::Status ValidateConfig(const Config& c) {
  const std::string exe = base::TrimSpace(c.BrowserExecutable), dir = base::TrimSpace(c.RuntimeDirectory);
  if (!fs::path(exe).is_absolute() || !fs::path(dir).is_absolute() || base::IsBlank(c.TargetGrantID)) {
    return base::Fail(kErrManagedConfigurationRequired);
  }
  std::error_code ec;
  const auto st = fs::status(c.BrowserExecutable, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return base::Fail(kErrBrowserNotReady);
  const auto sep = c.StartURL.find("://");
  const std::string scheme = sep == std::string::npos ? "" : base::ToLowerASCII(c.StartURL.substr(0, sep));
  const auto origin = OriginOf(c.StartURL);
  if ((scheme != "http" && scheme != "https") || !origin || origin->size() <= scheme.size() + 3 ||
      c.StartURL.find_first_of(" \t\r\n") != std::string::npos) {
    return base::Fail(kErrStartURLInvalid);
  }
  // A start page outside the allowed origin could not pass RequireOrigin later, so it is refused
  // before a browser is started.
  if (*origin != TrimOrigin(c.AllowedOrigin)) return base::Fail(kErrOriginScopeMismatch);
  if (c.SideEffectPolicy != kPolicyStopBeforeCommit && c.SideEffectPolicy != kPolicyAllowScopedCommit) {
    return base::Fail(kErrSideEffectPolicyInvalid);
  }
  // The grant id is needed because DrainRecording writes it into the receipt of each side effect
  // as its authorization.
  if (c.SideEffectPolicy == kPolicyAllowScopedCommit && base::IsBlank(c.SideEffectGrantID)) {
    return base::Fail(kErrSideEffectGrantRequired);
  }
  return base::Ok();
}

// Port 0 lets the browser choose a free port, which it writes into the profile's port file;
// WaitForDebugPort reads it there.
std::vector<std::string> LaunchArguments(const Config& c, const std::string& profile) {
  std::vector<std::string> a = {"--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
                                "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check"};
  if (c.IgnoreCertificateErrors) a.push_back("--ignore-certificate-errors");
  a.insert(a.end(), {"--disable-background-mode", "--disable-backgrounding-occluded-windows",
                     "--disable-renderer-backgrounding", "--disable-background-timer-throttling",
                     "--disable-features=CalculateNativeWinOcclusion"});
  AppendHeadless(a, c.Headless);
  a.push_back(c.StartURL);
  return a;
}

// Meant for a profile whose browser is already running: that browser opens the window and keeps
// its port, so no debugging switches are passed.
std::vector<std::string> NewWindowArguments(const Config& c, const std::string& profile) {
  std::vector<std::string> a = {"--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check"};
  if (c.IgnoreCertificateErrors) a.push_back("--ignore-certificate-errors");
  AppendHeadless(a, c.Headless);
  a.push_back(c.StartURL);
  return a;
}

// Headless whatever the configuration says, and without the switches LaunchArguments adds for
// background and hidden windows.
std::vector<std::string> HeadlessRetryArguments(const Config& c, const std::string& profile) {
  std::vector<std::string> a = {"--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
                                "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check"};
  if (c.IgnoreCertificateErrors) a.push_back("--ignore-certificate-errors");
  AppendHeadless(a, true);
  a.push_back(c.StartURL);
  return a;
}

// The prefix ends after the port and path, so port 92 does not match an address on 9222, and the
// strict size test rejects an address that lacks a page id.
bool IsTrustedPageAddress(std::string_view ws_url, std::string_view port) {
  const std::string prefix = "ws://127.0.0.1:" + std::string(port) + "/devtools/page/";
  return ws_url.size() > prefix.size() && ws_url.starts_with(prefix);
}

// Has three outcomes that Start branches on: not found means launch a browser, found with an
// address means attach to that page, and found without one means the browser runs but shows no
// allowed page.
ProbeResult ProbeExistingDebugPort(const base::Context& ctx, const std::string& port_file,
                                   std::string_view allowed_origin) {
  auto file = ReadPortFile(port_file);
  if (!file) return {};
  // One limit of 1.5 s covers both requests together.
  const base::Context probe = base::Context::WithTimeout(ctx, kProbeDeadline);
  // Another program on the port counts as no answer: the caller then launches afresh.
  if (!IsProfileBrowser(probe, *file)) return {};
  auto targets = ListTargets(probe, file->port);
  if (!targets) return {};
  for (const auto& t : *targets) {
    if (IsAllowedPage(t, file->port, allowed_origin))
      return {.port = file->port, .ws_url = t.webSocketDebuggerUrl, .found = true};
  }
  return {.port = file->port, .ws_url = {}, .found = true};
}

// Only ctx ends the wait, so it needs a deadline or a cancel. A port file left by an earlier
// browser would be returned at once, which is why Start removes it before a launch.
base::Result<std::string> WaitForDebugPort(const base::Context& ctx, const std::string& port_file) {
  while (true) {
    if (auto port = ReadPort(port_file)) return *port;
    if (ctx.WaitFor(kPortPoll)) return base::Fail(kErrDebugPortTimeout);
  }
}

// An allowed page is returned as soon as it is listed. A blank or failed page is second choice,
// handed out only after the grace, for WaitForAuthorizedOrigin to navigate.
base::Result<std::string> WaitForAuthorizedPage(const base::Context& ctx, std::string_view port,
                                                std::string_view allowed_origin) {
  const auto began = std::chrono::steady_clock::now();
  std::string blank;
  while (true) {
    if (auto targets = ListTargets(ctx, port)) {
      for (const auto& t : *targets) {
        if (IsAllowedPage(t, port, allowed_origin)) return t.webSocketDebuggerUrl;
      }
      // The first blank page seen is kept; later passes don't replace it.
      if (blank.empty()) {
        for (const auto& t : *targets) {
          if (t.type == "page" && IsTrustedPageAddress(t.webSocketDebuggerUrl, port) &&
              (t.url.empty() || t.url == "about:blank" || t.url.starts_with("chrome-error://"))) {
            blank = t.webSocketDebuggerUrl;
            break;
          }
        }
      }
      // Reached only when this pass listed the targets and none was allowed. The 8 s grace has to
      // stay below the 16 s launch limit, or the second choice would never be used.
      if (!blank.empty() && std::chrono::steady_clock::now() - began > kBlankPageGrace) return blank;
    }
    if (ctx.WaitFor(kListPoll)) return base::Fail(kErrAuthorizedPageTimeout);
  }
}

std::string RenderCdpError(const json::Value& error) { return json::DefaultText(error); }

// Takes the exception's description first, then a thrown string, then the general text. For a
// script that throws 'E1' the message is E1. "<nil>" is treated as no text at every stage.
base::Error ScriptError(const json::Object& details) {
  std::string message;
  if (const auto* t = details.Find("text")) message = json::DefaultText(*t);
  if (const auto* ex = details.FindObject("exception")) {
    std::string desc = ex->Find("description") ? json::DefaultText(ex->Find("description")) : std::string();
    // A thrown string (the scripts' short codes) has no description, only its value.
    if ((desc.empty() || desc == "<nil>") && ex->FindString("value")) desc = *ex->FindString("value");
    if (!desc.empty() && desc != "<nil>") message = desc;
  }
  if (message.empty() || message == "<nil>") return base::Error(std::string(kErrScriptFailed));
  return base::Error(std::string(kErrScriptFailed), base::Error(message));
}

std::string_view SameOriginWindowPatch() { return scripts::k_same_origin_patch; }

// --- Session ---

Session::Session(Config config, std::optional<base::Process> process,
                 std::unique_ptr<DevToolsConnection> conn, std::string ws_url)
    : config_(std::move(config)),
      process_(std::move(process)),
      conn_(std::move(conn)),
      ws_url_(std::move(ws_url)) {}

// Has the same effect as Detach: dropping a session does not end its browser.
Session::~Session() {
  if (conn_) conn_->Close();
  if (process_) KeepRunning(std::move(*process_));
}

// On success the caller owns the session, and the session owns the process if one was started
// here. A session attached to a browser that was already running holds no process.
base::Result<std::unique_ptr<Session>> Session::Start(const base::Context& ctx, const Config& config) {
  if (auto st = ValidateConfig(config); !st) return base::Fail(st.error());
  const std::string runtime = config.RuntimeDirectory;
  const std::string profile = (fs::path(runtime) / "browser-profile").string();
  std::string port_file = PortFileOf(profile);
  if (auto st = MakeDirectory(profile); !st) return base::Fail(st.error());
  if (auto st = MakeDirectory((fs::path(runtime) / "artifacts").string()); !st) return base::Fail(st.error());

  std::optional<base::Process> process;
  std::string ws_url;
  const ProbeResult probe = ProbeExistingDebugPort(ctx, port_file, config.AllowedOrigin);
  if (probe.found && !probe.ws_url.empty()) {
    ws_url = probe.ws_url;
  } else if (probe.found) {
    // A failed start is not an error yet: the running browser may still show an allowed page, and
    // the wait below decides.
    if (auto p = StartBrowser(config.BrowserExecutable, NewWindowArguments(config, profile)))
      process = std::move(*p);
    auto page = WaitForAuthorizedPage(base::Context::WithTimeout(ctx, kLaunchDeadline), probe.port,
                                      config.AllowedOrigin);
    if (!page) {
      // Not killed, unlike in the launch branch, because it works on the profile of a browser that
      // was running before this call.
      if (process) KeepRunning(std::move(*process));
      return base::Fail(page.error());
    }
    ws_url = *page;
  } else {
    std::error_code ec;
    // A leftover file would make the port wait return an old port. The error code is ignored,
    // since having no file is the usual case.
    fs::remove(port_file, ec);
    auto p = StartBrowser(config.BrowserExecutable, LaunchArguments(config, profile));
    if (!p) return base::Fail(p.error());
    process = std::move(*p);
    base::Context launch = base::Context::WithTimeout(ctx, kLaunchDeadline);
    // The headless wait is nested in the launch window, so it ends after 8 s, or sooner if the
    // caller's time runs out.
    auto port = WaitForDebugPort(
        config.Headless ? base::Context::WithTimeout(launch, kFirstPortWaitShare) : launch, port_file);
    // Only a port that failed to appear leads to a retry, and not when the caller has given up.
    if (!port && config.Headless && !launch.Done()) {
      KillAndReap(*process);
      process.reset();
      const std::string retry_profile = (fs::path(runtime) / "browser-profile-headless").string();
      if (auto st = MakeDirectory(retry_profile); !st) return base::Fail(st.error());
      port_file = PortFileOf(retry_profile);
      // The second profile may hold a port file from an earlier retry.
      fs::remove(port_file, ec);
      auto retry = StartBrowser(config.BrowserExecutable, HeadlessRetryArguments(config, retry_profile));
      if (!retry) return base::Fail(retry.error());
      process = std::move(*retry);
      // The retry gets a launch window of its own: the first attempt spent its share, and
      // the rest would not cover the blank-page grace of a slow start.
      launch = base::Context::WithTimeout(ctx, kLaunchDeadline);
      port = WaitForDebugPort(launch, port_file);
    }
    if (!port) {
      KillAndReap(*process);
      return base::Fail(port.error());
    }
    // Gets what the port wait left over: a port found after 3 s leaves 13 s for the page.
    auto page = WaitForAuthorizedPage(launch, *port, config.AllowedOrigin);
    if (!page) {
      KillAndReap(*process);
      return base::Fail(page.error());
    }
    ws_url = *page;
  }

  // A page whose navigation is still pending answers no request, so the connection and
  // the page preparation have a deadline of their own instead of the caller's.
  const auto prepare = base::Context::WithTimeout(ctx, kLaunchDeadline);
  auto conn = DevToolsConnection::Open(prepare, ws_url);
  if (!conn) {
    // Without a process the browser was there before, and it is left alone.
    if (process) KillAndReap(*process);
    return base::Fail(kErrCdpConnectFailed, conn.error());
  }
  // From here on the session owns process and connection, so failures below detach and leave the
  // browser running for the next Start to find.
  std::unique_ptr<Session> s(new Session(config, std::move(process), std::move(*conn), ws_url));
  // Page.enable is what makes the page report its dialogs, and Call relies on those events to
  // dismiss them.
  for (std::string_view method : {"Runtime.enable", "Page.enable"}) {
    if (auto r = s->Call(prepare, method); !r) {
      (void)s->Detach();
      // If the caller's own context is still running, the time that ran out was that of the
      // preparation, which gets its own error.
      if (!ctx.Done() && Unanswered(r.error())) return base::Fail(kErrPagePrepareTimeout);
      return base::Fail(r.error());
    }
  }
  s->preparePage(prepare);
  if (auto st = s->WaitForAuthorizedOrigin(ctx, kOriginWaitAtStart); !st) {
    (void)s->Detach();
    if (st.error().Is(kErrPageUnresponsive)) return base::Fail(kErrStartPageTimeout);
    return base::Fail(st.error());
  }
  return s;
}

// For requests whose failure the callers can live with. A dialog met on the way is still dismissed
// and counted by Call.
base::Status Session::callIgnored(const base::Context& ctx, std::string_view method,
                                  const json::Object& params) {
  (void)Call(ctx, method, params);
  return base::Ok();
}

// These settings belong to a connection, so SyncActiveTab repeats them after it changes pages. The
// patch takes effect in documents loaded later, not in the one on show.
void Session::preparePage(const base::Context& ctx) {
  (void)callIgnored(ctx, "Page.addScriptToEvaluateOnNewDocument",
                    json::Object{{"source", std::string(SameOriginWindowPatch())}});
  if (config_.IgnoreCertificateErrors) {
    (void)callIgnored(ctx, "Security.setIgnoreCertificateErrors", json::Object{{"ignore", true}});
  }
  if (!config_.Headless) (void)callIgnored(ctx, "Page.bringToFront");
}

base::Status Session::Close() {
  bool asked = false;
  // The request has to go out before the connection is closed. Without a process of its own the
  // session only disconnects.
  if (process_ && conn_) {
    // A browser asked to close removes the folder it keeps in the user's temporary
    // folder; a killed one leaves it behind, one more for every session.
    asked = Call(base::Context::WithTimeout(base::Context(), kCloseRequestWait), "Browser.close").has_value();
  }
  if (conn_) conn_->Close();
  conn_.reset();
  if (process_) {
    if (asked) {
      // Past the wait, Wait itself ends the group: SIGTERM, then SIGKILL after the grace.
      (void)process_->Wait(base::Context::WithTimeout(base::Context(), kCloseExitWait));
    } else {
      KillAndReap(*process_);
    }
    process_.reset();
  }
  return base::Ok();
}

// Afterwards Call fails with the closed-connection error, while the browser lives on in
// KeepRunning's list.
base::Status Session::Detach() {
  if (conn_) conn_->Close();
  conn_.reset();
  if (process_) {
    KeepRunning(std::move(*process_));
    process_.reset();
  }
  return base::Ok();
}

// Sends one request and reads until the reply with its id arrives. Because mu_ is held throughout,
// requests from several threads run one after another and none reads another's reply. An empty
// optional means the reply had no result object.
base::Result<std::optional<json::Object>> Session::Call(const base::Context& ctx, std::string_view method,
                                                        const json::Object& params) {
  std::lock_guard lock(mu_);
  if (!conn_) return base::Fail(base::Error("use of closed network connection"));
  // Dialog dismissals below draw ids from the same counter, so their replies never match this one.
  const int64_t id = next_id_++;
  if (auto st = conn_->Send(ctx, ParamsJson(id, method, params)); !st) return base::Fail(st.error());
  // A JavaScript dialog holds every request of the page until it is closed: it is
  // dismissed at once, and the request fails after a short wait that lets the script
  // behind the dialog run on (dismissing any further dialog it opens).
  std::optional<base::Error> dialog;
  std::chrono::steady_clock::time_point settle_until{};
  int dismissed = 0;
  while (true) {
    // Worked out again for each read. Without a deadline in ctx the 15 s therefore limit the
    // silence between two messages, not the whole request.
    auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + kRequestFallback);
    if (dialog) deadline = std::min(deadline, settle_until);
    auto text = conn_->Read(ctx, deadline);
    if (!text) {
      // Running out of settling time is the expected end after a dialog, so the dialog is what
      // gets reported. A browser that has ended takes precedence.
      if (dialog && !text.error().Is(kErrBrowserExited)) return base::Fail(*dialog);
      return base::Fail(text.error());
    }
    auto msg = json::Read(*text, {.max_depth = 0});
    if (!msg) return base::Fail(msg.error());
    if (!msg->IsObject()) continue;
    const auto& o = msg->AsObject();
    // Messages without an id are events.
    const auto* got = o.FindNumber("id");
    if (!got) {
      const std::string* event = o.FindString("method");
      // After 16 dismissals further dialogs stay open, and the settling time then ends the
      // request. This stops a script that opens dialogs in a loop.
      if (event && *event == "Page.javascriptDialogOpening" && dismissed < kDialogDismissals) {
        if (!dialog) {
          dialog = DialogError(o.FindObject("params"));
          settle_until = std::chrono::steady_clock::now() + kDialogSettle;
          // Counts requests that met a dialog, not dialogs: three in a row during one request add
          // 1.
          ++state_.dialogs_met;
          state_.last_dialog = dialog;
        }
        ++dismissed;
        // Sent even when the caller's time is up: the event comes only once.
        if (auto st = conn_->Send(
                base::Context::WithTimeout(base::Context(), kDismissBound),
                ParamsJson(next_id_++, "Page.handleJavaScriptDialog", json::Object{{"accept", false}}));
            !st) {
          return base::Fail(st.error().Is(kErrBrowserExited) ? st.error() : *dialog);
        }
      }
      continue;
    }
    if (!(got->AsDouble() == static_cast<double>(id))) continue;  // late replies
    // A good reply is still a failure here, because the script ran on with a dialog answered "no"
    // on the user's behalf.
    if (dialog) return base::Fail(*dialog);
    // An explicit null counts as no error.
    if (const auto* err = o.Find("error"); err && !err->IsNull()) {
      return base::Fail(kErrCdpError, base::Error(RenderCdpError(*err)));
    }
    if (const auto* result = o.FindObject("result")) return std::optional<json::Object>(*result);
    return std::optional<json::Object>();
  }
}

// Asks for the value itself instead of a handle to a page object, and waits if the expression
// gives a promise. A result without a value, such as undefined, is an empty optional and not an
// error.
base::Result<std::optional<json::Value>> Session::Evaluate(const base::Context& ctx,
                                                           std::string_view expression) {
  auto r = Call(
      ctx, "Runtime.evaluate",
      json::Object{{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r) return base::Fail(r.error());
  if (!*r) return std::optional<json::Value>();
  // A script that throws still gets a successful reply, so this must be looked at before the
  // result.
  if (const auto* details = (*r)->FindObject("exceptionDetails")) return base::Fail(ScriptError(*details));
  if (const auto* result = (*r)->FindObject("result")) {
    if (const auto* v = result->Find("value")) return std::optional<json::Value>(*v);
  }
  return std::optional<json::Value>();
}

base::Status Session::RequireOrigin(const base::Context& ctx) {
  auto v = Evaluate(ctx, "location.origin");
  if (!v) return base::Fail(v.error());
  const std::string origin = *v ? json::DefaultText(**v) : json::DefaultText(nullptr);
  // A blank page reports its origin as the text "null" and so counts as out of scope, which
  // WaitForAuthorizedOrigin takes as a reason to keep waiting.
  if (TrimOrigin(origin) != TrimOrigin(config_.AllowedOrigin)) return base::Fail(kErrNavigationOutOfScope);
  return base::Ok();
}

// Polls RequireOrigin until it passes. A dialog or a foreign origin is waited out until the time
// is up, while a request without an answer ends the wait at once.
base::Status Session::WaitForAuthorizedOrigin(const base::Context& ctx, std::chrono::milliseconds timeout) {
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + timeout;
  // Every request is bounded by the wait (a short wait still gets one whole check): a
  // navigation whose server never answers holds all of the page's requests, the
  // navigation's own first.
  const auto bounded = base::Context::WithDeadline(ctx, std::max(deadline, began + kOriginCheckFloor));
  bool fallback_used = false;
  while (true) {
    auto st = RequireOrigin(bounded);
    if (st) return st;
    // The caller's own end comes before whatever error it caused in the check.
    if (auto done = ctx.Err(); !done) return done;
    // Measured after the check, so the time a slow check took counts.
    const bool past = std::chrono::steady_clock::now() > deadline;
    if (Unanswered(st.error())) {
      // Leaves the page as it was before the wait's own navigation.
      if (fallback_used) {
        (void)callIgnored(base::Context::WithTimeout(ctx, kStopLoadingBound), "Page.stopLoading");
      }
      return base::Fail(kErrPageUnresponsive);
    } else if (st.error().Is(kErrJavaScriptDialog)) {
      // Dismissed by the check that met it; the page may go on to the origin.
      if (past) return st;
    } else if (!st.error().Is(kErrNavigationOutOfScope) || past) {
      // Errors other than a foreign origin end the wait immediately; a foreign origin ends it once
      // the time is past.
      return st;
    }
    // The wait navigates at most once, so a start page that fails again is not loaded in a loop.
    if (!fallback_used && !base::IsBlank(config_.StartURL)) {
      auto href = Evaluate(bounded, "location.href");
      const std::string h = href && *href ? base::TrimSpace(json::DefaultText(**href)) : std::string();
      // An error page is sent to the start URL right away. A blank one may still be about to load,
      // so it gets 1.5 s: at 0.5 s it is left alone, at 1.6 s it is navigated. Pages at other
      // addresses are not moved.
      if (href && (h.starts_with("chrome-error://") ||
                   (std::chrono::steady_clock::now() - began > kBlankFallbackGrace &&
                    (h.empty() || h == "about:blank")))) {
        if (config_.IgnoreCertificateErrors) {
          (void)callIgnored(bounded, "Security.setIgnoreCertificateErrors", json::Object{{"ignore", true}});
        }
        (void)callIgnored(bounded, "Page.navigate", json::Object{{"url", config_.StartURL}});
        fallback_used = true;
      }
    }
    if (ctx.WaitFor(kOriginPoll)) return base::Fail(ctx.Err().error());
  }
}

// Alive means that the page answers within 1.5 s and is on the allowed origin; a page that has
// gone elsewhere gives false. The lock covers only the first test, since RequireOrigin takes mu_
// through Call.
bool Session::IsAlive(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!conn_) return false;
  }
  auto st = RequireOrigin(base::Context::WithTimeout(ctx, kProbeDeadline));
  // The check that meets a dialog dismisses it; the page itself lives on.
  if (!st && st.error().Is(kErrJavaScriptDialog))
    st = RequireOrigin(base::Context::WithTimeout(ctx, kProbeDeadline));
  return st.has_value();
}

// Blank values keep the current setting, except for the side-effect grant.
void Session::UpdateGrant(std::string_view target_grant_id, std::string_view side_effect_policy,
                          std::string_view side_effect_grant_id, std::string_view evidence_ref_prefix) {
  std::lock_guard lock(mu_);
  if (!base::IsBlank(target_grant_id)) config_.TargetGrantID = base::TrimSpace(target_grant_id);
  if (!base::IsBlank(side_effect_policy)) config_.SideEffectPolicy = base::TrimSpace(side_effect_policy);
  // A blank value clears the old grant, so later commits are not recorded under a grant that no
  // longer applies.
  config_.SideEffectGrantID = base::TrimSpace(side_effect_grant_id);
  if (!base::IsBlank(evidence_ref_prefix)) {
    std::string prefix = base::TrimSpace(evidence_ref_prefix);
    // References are made of prefix and number, so a new prefix can count from 1 again. With the
    // same prefix the count goes on, which keeps references from repeating.
    if (prefix != config_.EvidenceRefPrefix) {
      state_.sequence = 0;
      state_.receipts.clear();
      state_.screenshot_dir.clear();
    }
    config_.EvidenceRefPrefix = std::move(prefix);
  }
}

void Session::BringToFront(const base::Context& ctx) {
  if (!config_.Headless) (void)callIgnored(ctx, "Page.bringToFront");
}

void Session::SyncActiveTab(const base::Context& ctx) {
  if (base::IsBlank(config_.RuntimeDirectory)) return;
  const std::string profile = (fs::path(config_.RuntimeDirectory) /
                               (config_.Headless ? "browser-profile-headless" : "browser-profile"))
                                  .string();
  const ProbeResult probe = ProbeExistingDebugPort(ctx, PortFileOf(profile), config_.AllowedOrigin);
  if (probe.ws_url.empty()) return;
  {
    std::lock_guard lock(mu_);
    // Already connected to the first allowed page in the browser's list, so nothing changes.
    if (probe.ws_url == ws_url_) return;
  }
  // Opened before the old connection is given up: if this fails, the session goes on with the page
  // it had.
  auto conn = DevToolsConnection::Open(base::Context::WithTimeout(ctx, 3s), probe.ws_url);
  if (!conn) return;
  std::unique_ptr<DevToolsConnection> old;
  {
    std::lock_guard lock(mu_);
    // Connection and address change under one lock, so a waiting Call uses either the old page or
    // the new one.
    old = std::move(conn_);
    conn_ = std::move(*conn);
    ws_url_ = probe.ws_url;
  }
  if (old) old->Close();
  (void)callIgnored(ctx, "Runtime.enable");
  (void)callIgnored(ctx, "Page.enable");
  // The new connection starts without the settings made on the old one.
  preparePage(ctx);
}

// May return an older picture: when the request fails while the browser still runs, the last good
// one stands in for it.
base::Result<std::string> Session::CaptureScreenshot(const base::Context& ctx) {
  if (!config_.Headless) (void)callIgnored(ctx, "Page.bringToFront");
  auto r = Call(base::Context::WithTimeout(ctx, kScreenshotDeadline), "Page.captureScreenshot",
                json::Object{{"format", "png"}, {"captureBeyondViewport", false}});
  if (!r) {
    std::lock_guard lock(mu_);
    // A gone browser is no screenshot that failed this once.
    if (!state_.last_screenshot_png.empty() && !r.error().Is(kErrBrowserExited)) {
      return state_.last_screenshot_png;
    }
    return base::Fail(r.error());
  }
  const std::string* data = *r ? (*r)->FindString("data") : nullptr;
  // A reply without data is an error of its own, and the older picture is not used for it.
  if (!data || data->empty()) return base::Fail(kErrScreenshotMissing);
  auto png = base::Base64Decode(*data);
  if (!png) return base::Fail(png.error());
  if (!png->empty()) {
    std::lock_guard lock(mu_);
    state_.last_screenshot_png = *png;
  }
  return png;
}

// Any failure gives an empty string, so callers cannot tell why there is no picture.
std::string Session::CaptureScreenshotDataURL(const base::Context& ctx) {
  auto png = CaptureScreenshot(ctx);
  if (!png || png->empty()) return {};
  return "data:image/png;base64," + base::Base64Encode(*png);
}

// Prefers the stored picture, however old, which avoids a request to the page. The lock ends
// before the capture, which needs mu_ itself.
std::string Session::CachedOrCaptureScreenshotDataURL(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!state_.last_screenshot_png.empty()) {
      return "data:image/png;base64," + base::Base64Encode(state_.last_screenshot_png);
    }
  }
  return CaptureScreenshotDataURL(ctx);
}

base::Result<std::string> Session::StateHash(const base::Context& ctx) {
  auto v = Evaluate(ctx, scripts::k_state_hash);
  if (!v) return base::Fail(v.error());
  // A result that is not a string is hashed as empty text instead of failing.
  const std::string text = *v && (*v)->IsString() ? (*v)->AsString() : std::string();
  return "sha256:" + base::Sha256Hex(text);
}

// Returns a copy, because UpdateGrant can change the settings at any time.
Config Session::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::string Session::wsURL() const {
  std::lock_guard lock(mu_);
  return ws_url_;
}

// False when there is no connection, for instance after Close. It waits for mu_, so it can take as
// long as a request in progress.
bool Session::BrowserExited() const {
  std::lock_guard lock(mu_);
  const base::Error* failure = conn_ ? conn_->Failure() : nullptr;
  return failure && failure->Is(kErrBrowserExited);
}

int64_t Session::dialogsMet() const {
  std::lock_guard lock(mu_);
  return state_.dialogs_met;
}

// A snapshot taken under the lock. It includes the receipts and the last screenshot, so it can be
// large.
Session::ToolState Session::toolStateCopy() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace apps::marrowfin::domain::webautomation
