// The native core's view of the shared shell socket frame: its own error texts and
// bounds on top of the one codec (veskcore/internal/socketipc/frame).
//   auto frame = DecodeSocketFrame(bytes);
//   if (!frame) ... frame.error().text() ...  // "invalid_magic", ...
//   std::string wire = EncodeSocketFrame(0x80, R"({"cmd":"list_skills"})");
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessicore::socket {

inline constexpr int32_t kRunSkillFrameCode = 0x80;
inline constexpr int32_t kReplyFrameCode = 0x5F;

struct SocketFrame {
  int32_t code = 0;  // the type byte
  std::string payload;
};

// Checks a complete frame (header and body): "frame_too_short" below 9 bytes,
// "invalid_magic", "invalid_body_length" when the length is 0 or does not match the
// byte count.
[[nodiscard]] base::Result<SocketFrame> DecodeSocketFrame(std::string_view frame);

// As DecodeSocketFrame, but the payload keeps the frame's own buffer (the 9 head bytes
// are cut off in place), so a large frame is not copied.
[[nodiscard]] base::Result<SocketFrame> DecodeSocketFrameInPlace(std::string&& frame);

// Magic, payload length + 1 (big-endian), the low 8 bits of the code, the payload.
std::string EncodeSocketFrame(int32_t code, std::string_view payload);
// The 9 bytes EncodeSocketFrame writes before a payload of that size: a reply goes out as
// this head and then its payload, without copying the payload next to its head.
std::string EncodeSocketFrameHead(int32_t code, size_t payload_size);

}  // namespace tessicore::socket
