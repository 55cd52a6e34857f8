#include "legacy/xmbs/frame_cutter.h"

#include <cstring>

namespace legacy::xmbs {

XMBS_FrameCutter::XMBS_FrameCutter(uint32_t capacity)
    : buffer_(std::make_unique<uint8_t[]>(capacity)), capacity_(capacity) {}

void XMBS_FrameCutter::Cut(const FrameSink& sink) {
  uint8_t* buf = buffer_.get();
  while (fill_ > 0) {
    // The start of a frame whose length field has not arrived yet: wait for it rather
    // than test bytes that were never received.
    if (fill_ < 8 && std::memcmp(buf, "FST", fill_ < 3 ? fill_ : 3) == 0) return;
    bool header = fill_ >= 8 && std::memcmp(buf, "FST", 3) == 0;
    uint32_t length = 0;
    if (header) {
      length = uint32_t(buf[4]) | uint32_t(buf[5]) << 8 | uint32_t(buf[6]) << 16 | uint32_t(buf[7]) << 24;
      header = length >= 12 && length < capacity_;
    }
    if (header && fill_ < length) return;  // the rest of the frame is still coming
    if (header && std::memcmp(buf + length - 4, "FND", 3) == 0) {
      if (!sink(buf, length)) {
        fill_ = 0;
        return;
      }
      if (length == fill_) {
        fill_ = 0;
        return;
      }
      std::memmove(buf, buf + length, fill_ - length);
      fill_ -= length;
      continue;
    }
    if (fill_ < 3) {
      fill_ = 0;
      return;
    }
    std::memmove(buf, buf + 3, fill_ - 3);
    fill_ -= 3;
  }
}

}  // namespace legacy::xmbs
