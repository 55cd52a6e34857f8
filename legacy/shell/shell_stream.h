// The receive side of one shell-channel connection: the desktop shell's frames (AA 1B 1B
// 1B, big-endian length = type byte + body, type byte, body) are taken out of the byte
// stream first, bytes in front of a frame start dropped; what is left is the device
// stream the packet engine cuts frames from.
//   ShellStream in;
//   if (in.Feed(bytes, n, &frames) == FeedResult::kFrameTooLarge) close();
//   while (in.NextDeviceFrame(&r, &frame)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "legacy/devices/packet_engine.h"

namespace legacy::shell {

struct ShellFrame {
  uint8_t type = 0;
  std::string body;
};

enum class FeedResult {
  kOk,
  kFrameTooLarge,  // a length field of 0 or above the frame limit: the peer is closed
  // The connection opened with an HTTP request line: a web page's request to the port,
  // whose body could carry a frame. The peer is closed.
  kHttpRequest,
};

class ShellStream {
 public:
  // Takes in received bytes; every shell frame completed by them is appended to frames.
  // A frame's body grows with the bytes that arrive, never ahead of them.
  FeedResult Feed(const uint8_t* data, size_t n, std::vector<ShellFrame>* frames);
  // Cuts the next device frame from the bytes that are no shell frame's start; false when
  // none is complete, or a shell frame's start (whole or cut by the read) is waiting.
  bool NextDeviceFrame(devices::RxMatchResult* result, std::vector<uint8_t>* frame);
  // The bytes that are not shell frames, with the connection's candidates.
  devices::StreamState& device() { return device_; }
  // Bytes held now: the device buffer and the body of a frame under way.
  size_t Held() const { return device_.buffer.size() + body_.size(); }

 private:
  FeedResult Scan(std::vector<ShellFrame>* frames);

  devices::StreamState device_;
  bool fed_ = false;  // a first byte has arrived
  bool in_frame_ = false;
  uint8_t type_ = 0;
  uint32_t need_ = 0;
  std::string body_;
};

}  // namespace legacy::shell
