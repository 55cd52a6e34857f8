// Request bodies read piece by piece while they are sent, so that a large upload never
// sits in memory whole. Client::Do reads the source from its first byte, and again after
// Rewind when libcurl must send the body once more (a retry on a fresh connection, a
// 307/308 redirect).
//   auto body = base::http::FileBody(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!body) return base::Fail("upload_failed", body.error());
//   auto rs = client.Do(ctx, {.method = "POST", .url = url, .body_source = *body});
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace base::http {

// Error texts of FileBody's reads (under "http_body_source_failed:" from Client::Do).
inline constexpr std::string_view kErrBodyFileUnreadable = "http_body_file_unreadable";
inline constexpr std::string_view kErrBodyFileChanged = "http_body_file_changed";

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills up to out.size() bytes and says how many; 0 at the end of the body. An error
  // ends the call with "http_body_source_failed:<its text>".
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> out) = 0;
  // Starts over from the first byte.
  [[nodiscard]] virtual Status Rewind() = 0;
  // The length to declare, when known before sending; none sends the body chunked.
  [[nodiscard]] virtual std::optional<std::uint64_t> Length() const = 0;
};

// The regular file open at fd (the source owns and closes it). Its size when the source
// is made is the declared length, and exactly those bytes are sent: a file that shrinks
// or grows while it is sent fails the read with "http_body_file_changed" rather than
// going out cut or mixed. fd < 0, a failed fstat or a file that is not regular fail with
// "http_body_file_unreadable".
[[nodiscard]] Result<std::shared_ptr<BodySource>> FileBody(int fd);

}  // namespace base::http
