// The cloud client's HTTP/1.1 transport: one POST per connection over a plain TCP
// socket, "Connection: close", the answer read until the server closes it; plus the
// file and text helpers the request operations share.
//   int rc = SendHttpPost(log, g_cloud_host, CloudPort(), "/brivex/getServerConn", body,
//                         [&](const std::string& answer) { ... }, FallbackAddress(), 5, 20);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "legacy/xmbs/trace_log.h"

namespace Json {
class Value;
}

namespace legacy::cloudhttp {

using HttpCallback = std::function<void(const std::string&)>;

// More than this many answer bytes end the exchange as a transport failure.
inline constexpr size_t kMaxAnswerBytes = 64u * 1024u * 1024u;

// [UTMQ] of ./data/Hostserver.ini, read at call time.
int CloudPort();                                        // Serverport, 80 when missing or not above 0
std::string FallbackAddress();                          // FallbackIp, default 127.0.0.1
std::string GetCloudHost();                             // Serverip, else g_cloud_host, else the fallback
std::string ResolveRequestPath(std::string_view path);  // with BasePath applied
std::string ApplyBasePath(std::string_view path, std::string_view base_path);

// True for the newer API paths that carry "X-Session-Id".
bool IsSessionPath(std::string_view path);
// The whole request text; session_id goes out only for the session paths.
std::string BuildHttpPostRequest(std::string_view host, std::string_view path, std::string_view body,
                                 std::string_view base_path, std::string_view session_id);
// Same, with BasePath from the INI file and the session id of the host data.
std::string BuildHttpPostRequest(std::string_view host, std::string_view path, std::string_view body);

// Status of a raw answer, -1 without a readable status line.
int ParseHttpStatus(std::string_view raw);
// Body after the first blank line, de-chunked for "transfer-encoding: chunked".
std::string ExtractHttpBody(std::string_view raw);

// 0: status 200, callback got the body. -2: 401/403, callback got "". -1: other status
// (callback got "") or a transport failure (no callback). Time-outs in seconds.
int SendHttpPost(xmbs::XMBS_TraceLog* log, std::string_view host, int port, std::string_view path,
                 std::string_view body, HttpCallback callback, std::string_view fallback,
                 int connect_timeout_s, int recv_timeout_s);

// Replaces path with data through a temporary file and a rename; false, with a log
// line, when any step fails (the old file then stays as it was). The temporary file is
// "<path>.tmp.<pid>.<ms since boot>", with ".<n>" added when that name is taken.
bool AtomicWrite(const std::string& path, std::string_view data, xmbs::XMBS_TraceLog* log,
                 const char* tag = "AtomicWrite");
// True when file_name (without folder) is a temporary name of AtomicWrite; *writer is
// then the pid it carries (0 when the number cannot be a pid).
bool IsAtomicWriteTemporaryName(std::string_view file_name, pid_t* writer);
// A JSON file written whole through AtomicWrite: text when it is not empty, else the
// compact text of value. False for a null path or a value neither an object nor null.
// Logs "[<tag>] saved local file path=<path> len=<n>" when saved.
bool SaveJsonFile(const char* path, const Json::Value& value, xmbs::XMBS_TraceLog* log,
                  const char* tag = "SkillIndex", std::string_view text = {});
// This platform's log is UTF-8 already: the text unchanged.
std::string Utf8ToAnsi(std::string_view text);
// The first limit bytes of MaskJsonSecrets(text), for a log line cut at that length; the
// whole text is masked only when a secret word occurs in it.
std::string MaskedHead(const std::string& text, size_t limit);
// Every byte other than A-Z a-z 0-9 . _ - becomes "_".
std::string SafeFileName(std::string_view text);
// One line from fd without its LF; false at end of input with nothing read, or past 2 MiB.
bool ReadLineFromHandle(int fd, std::string& line);

}  // namespace legacy::cloudhttp
