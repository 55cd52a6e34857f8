// XMBS_FrameCutter: cuts XMBS frames out of a byte stream held in a fixed buffer. A
// frame starts with "FST" and a length of at least 12 and below the buffer size, and
// ends with "FND" at length - 4; bytes that start no frame go three at a time.
//   cutter.Commit(Receive(cutter.FreeSpace(), cutter.FreeSize()));
//   cutter.Cut([&](const uint8_t* f, uint32_t len) { return Dispatch(f, len); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace legacy::xmbs {

class XMBS_FrameCutter {
 public:
  // Called for each whole frame; false (the frame could not be read) empties the buffer.
  using FrameSink = std::function<bool(const uint8_t* frame, uint32_t length)>;

  explicit XMBS_FrameCutter(uint32_t capacity);

  uint8_t* FreeSpace() { return buffer_.get() + fill_; }
  uint32_t FreeSize() const { return capacity_ - fill_; }
  void Commit(uint32_t n) { fill_ = n > FreeSize() ? capacity_ : fill_ + n; }
  uint32_t Fill() const { return fill_; }
  void Clear() { fill_ = 0; }

  // Hands on every whole frame at the front of the buffer, in order; keeps a frame
  // still arriving; drops bytes that start none.
  void Cut(const FrameSink& sink);

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t capacity_;
  uint32_t fill_ = 0;
};

}  // namespace legacy::xmbs
