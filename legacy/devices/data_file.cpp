/*
 * Reads the runtime's data files, replaces them whole, and provides the JSON parsing, lookup and
 * printing helpers that go with them. WriteFileReplacing fills a temporary beside the target and
 * renames it over the target, so a reader finds either the old contents or the new.
 * IsReplacingTemporaryName recognises the names of those temporaries, so the two must change
 * together. ParseBoundedJson measures nesting depth before RapidJSON sees the text.
 */
#include "legacy/devices/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::devices {
namespace {

// Must run before any other call that can change errno; WriteFileReplacing therefore builds its
// reason before it closes or unlinks.
std::string ErrnoText(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// A single write may take only part of the text, so the loop continues from the bytes done and
// repeats a call that a signal interrupted.
bool WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Returns 0 when read, 1 when the path does not exist or cannot be examined, and 2 when opening or
// reading fails. The output changes only on 0 and may be null.
int32_t ReadDataFile(const std::string& path, std::string* out) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return 1;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 2;
  std::ostringstream text;
  text << in.rdbuf();
  // Only the input stream is tested. Copying an empty file sets the fail bit on the output stream,
  // and such a file still counts as read, with empty text.
  if (in.bad()) return 2;
  if (out != nullptr) *out = std::move(text).str();
  return 0;
}

base::Status WriteFileReplacing(const std::string& path, std::string_view text) {
  std::string reason;
  const std::filesystem::path target(path);
  // The temporary has to share the target's directory, because rename cannot cross file systems.
  // For "data/dev_list.json" and pid 812 the name is "data/.dev_list.json.tmp.812." plus six
  // characters.
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  // The pid lets start-up tell a temporary of a live writer from one a kill left behind.
  std::string temp = (std::filesystem::path(dir) /
                      ("." + target.filename().string() + ".tmp." + std::to_string(::getpid()) + ".XXXXXX"))
                         .string();
  // mkstemp writes the chosen characters over the X's, so it needs a writable, terminated buffer.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return base::Fail(ErrnoText("create temporary"));
  // mkstemp creates 0600; the data files are ordinary files of the runtime.
  (void)::fchmod(fd, 0644);
  bool ok = WriteAll(fd, text);
  if (!ok) reason = ErrnoText("write");
  // The contents must be on disk before the rename; otherwise a power loss could leave the
  // target's name on an incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false, reason = ErrnoText("flush");
  // The descriptor is closed in either case, but an earlier failure keeps its own reason.
  if (::close(fd) != 0 && ok) ok = false, reason = ErrnoText("close");
  if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false, reason = ErrnoText("rename");
  // Up to here the target still has its old contents, so removing the temporary undoes everything.
  if (!ok) {
    ::unlink(name.data());
    return base::Fail(reason);
  }
  // The rename itself reaches the disk with the directory.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // The target is already replaced by now, so a failure to open or flush the directory is not
  // reported.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

// Takes the name apart from its end. ".dev_list.json.tmp.812.aB3xYz" gives writer 812, and the
// form without a pid, ".dev_list.json.tmp.aB3xYz", gives 0. The writer may be null and is set only
// when the result is true.
bool IsReplacingTemporaryName(std::string_view name, pid_t* writer) {
  constexpr size_t kRandom = 6;  // mkstemp's XXXXXX
  constexpr std::string_view kTmp = ".tmp";
  auto digits = [](std::string_view t) {
    // Ten digits at most keep std::stoll below from overflowing and throwing.
    return !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The shortest match has 13 characters: a dot, one byte of target name, ".tmp", a dot and six
  // random ones. This also ensures that rest is not empty when its last character is read.
  if (name.size() < 1 + 1 + kTmp.size() + 1 + kRandom || name.front() != '.') return false;
  for (char c : name.substr(name.size() - kRandom))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  std::string_view rest = name.substr(0, name.size() - kRandom);
  if (rest.back() != '.') return false;
  rest.remove_suffix(1);
  pid_t pid = 0;
  if (!rest.ends_with(kTmp)) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || !digits(rest.substr(dot + 1))) return false;
    // A number no pid can be names no live writer: as good as none.
    const long long v = std::stoll(std::string(rest.substr(dot + 1)));
    pid = v <= INT32_MAX ? static_cast<pid_t>(v) : 0;
    rest = rest.substr(0, dot);
    if (!rest.ends_with(kTmp)) return false;
  }
  // "." + a target name of at least one byte + ".tmp"
  if (rest.size() < 1 + 1 + kTmp.size()) return false;
  if (writer != nullptr) *writer = pid;
  return true;
}

bool PrettyJsonText(const rapidjson::Value& value, std::string* out) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 4);
  try {
    // The writer refuses values JSON cannot express, such as NaN. The output is left as it was on
    // failure.
    if (!value.Accept(writer)) return false;
  } catch (const xmbs::JsonAssertFailure&) {
    return false;
  }
  if (out != nullptr) out->assign(buffer.GetString(), buffer.GetSize());
  return true;
}

// Skips leading space, takes one sign and stops at the first non-digit: "-12abc" gives -12, while
// null and "abc" give 0.
int32_t DecimalPrefix(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p != 0 && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Unsigned arithmetic makes a long number wrap instead of overflowing a signed type:
  // "4294967297" gives 1.
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

// A member holding JSON null yields a pointer, so null here means absent or not an object. The
// pointer refers into the object and lasts no longer than the member does.
const rapidjson::Value* JsonMember(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return nullptr;
  auto m = object.FindMember(key);
  return m != object.MemberEnd() ? &m->value : nullptr;
}

std::string CompactJsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  value.Accept(w);
  return std::string(out.GetString(), out.GetSize());
}

// JsonDepthWithin skips what JsonCpp reads as comments; without kParseCommentsFlag the
// library stops at the first "/" outside a string, so no level it would enter goes
// uncounted.
template <unsigned kFlags>
rapidjson::ParseResult ParseBoundedJson(rapidjson::Document& doc, const char* text, size_t length) {
  // The default parser recurses once per level, so deep text could exhaust the stack. A refusal
  // leaves doc untouched; callers must therefore check the returned result and not
  // doc.HasParseError().
  if (!xmbs::JsonDepthWithin(std::string_view(text, length), xmbs::kMaxJsonDepth))
    return rapidjson::ParseResult(rapidjson::kParseErrorTermination, 0);
  return doc.Parse<kFlags>(text, length);
}

template <unsigned kFlags>
rapidjson::ParseResult ParseBoundedJson(rapidjson::Document& doc, const char* text) {
  if (text != nullptr && !xmbs::JsonDepthWithin(text, xmbs::kMaxJsonDepth))
    return rapidjson::ParseResult(rapidjson::kParseErrorTermination, 0);
  return doc.Parse<kFlags>(text);
}

// The template bodies are in this source file, so each flag set used elsewhere needs its pair of
// instantiations here, or the program will not link.
template rapidjson::ParseResult ParseBoundedJson<rapidjson::kParseDefaultFlags>(rapidjson::Document&,
                                                                                const char*, size_t);
template rapidjson::ParseResult ParseBoundedJson<rapidjson::kParseDefaultFlags>(rapidjson::Document&,
                                                                                const char*);
template rapidjson::ParseResult ParseBoundedJson<rapidjson::kParseIterativeFlag>(rapidjson::Document&,
                                                                                 const char*, size_t);
template rapidjson::ParseResult ParseBoundedJson<rapidjson::kParseIterativeFlag>(rapidjson::Document&,
                                                                                 const char*);
template rapidjson::ParseResult ParseBoundedJson<rapidjson::kParseFullPrecisionFlag>(rapidjson::Document&,
                                                                                     const char*, size_t);
template rapidjson::ParseResult ParseBoundedJson<rapidjson::kParseFullPrecisionFlag>(rapidjson::Document&,
                                                                                     const char*);
template rapidjson::ParseResult
ParseBoundedJson<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(rapidjson::Document&,
                                                                                      const char*, size_t);
template rapidjson::ParseResult
ParseBoundedJson<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(rapidjson::Document&,
                                                                                      const char*);

// The host's own log goes first, then the process-wide one; the result is null when both are.
xmbs::XMBS_TraceLog* DataLog(xmbs::XMBS_TraceLog* host_log) {
  return host_log != nullptr ? host_log : xmbs::g_main_log;
}

}  // namespace legacy::devices
