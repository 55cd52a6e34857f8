#include "tessicore/socket/socket_frame.h"

#include <algorithm>
#include <iterator>

#include "veskcore/internal/socketipc/frame/frame.h"

namespace tessicore::socket {

namespace ipc = veskcore::socketipc;

base::Result<SocketFrame> DecodeSocketFrame(std::string_view frame) {
  const auto fail = [](std::string_view code) { return base::Fail(code); };
  if (frame.size() < ipc::kFrameHeaderSize + 1) return fail("frame_too_short");
  if (!std::equal(std::begin(ipc::kFrameMagic), std::end(ipc::kFrameMagic), frame.begin(),
                  [](unsigned char m, char c) { return m == static_cast<unsigned char>(c); })) {
    return fail("invalid_magic");
  }
  // The announced length is checked against the bytes at hand first: the shared decoder
  // sizes its buffer from the announcement, up to 32 MiB, before it reads a body byte.
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(frame[i])); };
  const uint32_t length = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
  if (length == 0 || ipc::kFrameHeaderSize + size_t{length} != frame.size())
    return fail("invalid_body_length");
  ipc::StringReader reader(frame);
  auto decoded = ipc::DecodeFrame(reader);
  if (!decoded) {
    return fail(decoded.error().text() == ipc::kErrInvalidFrameMagic ? "invalid_magic"
                                                                     : "invalid_body_length");
  }
  // The frame must be exactly header plus announced length, nothing after it.
  if (ipc::kFrameHeaderSize + 1 + decoded->payload.size() != frame.size()) return fail("invalid_body_length");
  return SocketFrame{decoded->packet_type, std::move(decoded->payload)};
}

base::Result<SocketFrame> DecodeSocketFrameInPlace(std::string&& frame) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(frame[i])); };
  const bool whole =
      frame.size() >= ipc::kFrameHeaderSize + 1 &&
      std::equal(std::begin(ipc::kFrameMagic), std::end(ipc::kFrameMagic), frame.begin(),
                 [](unsigned char m, char c) { return m == static_cast<unsigned char>(c); }) &&
      ipc::kFrameHeaderSize + size_t{(byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7)} ==
          frame.size() &&
      frame.size() <= ipc::kFrameHeaderSize + ipc::kMaxFrameBody;
  // Anything amiss is answered exactly as the copying decoder answers it.
  if (!whole) return DecodeSocketFrame(frame);
  const int32_t code = static_cast<unsigned char>(frame[ipc::kFrameHeaderSize]);
  frame.erase(0, ipc::kFrameHeaderSize + 1);
  return SocketFrame{code, std::move(frame)};
}

std::string EncodeSocketFrame(int32_t code, std::string_view payload) {
  return ipc::EncodeFrame(static_cast<uint8_t>(code & 0xFF), payload);
}

std::string EncodeSocketFrameHead(int32_t code, size_t payload_size) {
  std::string head(std::begin(ipc::kFrameMagic), std::end(ipc::kFrameMagic));
  const auto length = static_cast<uint32_t>(payload_size + 1);
  for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>(length >> shift));
  head.push_back(static_cast<char>(code & 0xFF));
  return head;
}

}  // namespace tessicore::socket
