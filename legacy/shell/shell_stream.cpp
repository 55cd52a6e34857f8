/*
 * Splits one connection's bytes into shell frames and device bytes. Feed first completes a body
 * left open by an earlier call, appends what follows to the device buffer and lets Scan take whole
 * frames out of it. NextDeviceFrame then hands the remaining bytes to the packet engine. A frame
 * cut by a read lives on in in_frame_, type_, need_ and body_, and the device buffer is empty
 * while it does. After a result other than kOk the caller has to stop feeding.
 */
#include "legacy/shell/shell_stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "veskcore/internal/socketipc/frame/frame.h"

namespace legacy::shell {
namespace {

using veskcore::socketipc::kFrameHeaderSize;
using veskcore::socketipc::kFrameMagic;
using veskcore::socketipc::kMaxFrameBody;

// Returns the index of the first whole magic, or npos. The memchr length stops at the last place
// where four bytes still fit: of 10 bytes it looks at indexes 0 to 6.
size_t FindMagic(const std::vector<uint8_t>& b) {
  if (b.size() < 4) return std::string::npos;
  for (size_t i = 0; i + 4 <= b.size(); ++i) {
    const void* at = std::memchr(b.data() + i, kFrameMagic[0], b.size() - 3 - i);
    if (at == nullptr) return std::string::npos;
    i = static_cast<const uint8_t*>(at) - b.data();
    if (std::memcmp(b.data() + i, kFrameMagic, 4) == 0) return i;
  }
  return std::string::npos;
}

// What a browser sends first; the shell opens with a frame, a device with its own bytes.
bool OpensAnHttpRequest(const uint8_t* data, size_t n) {
  const std::string_view head(reinterpret_cast<const char*>(data), n);
  for (std::string_view method : {"GET ", "HEAD ", "POST ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "})
    if (head.starts_with(method)) return true;
  return false;
}

}  // namespace

FeedResult ShellStream::Feed(const uint8_t* data, size_t n, std::vector<ShellFrame>* frames) {
  if (!fed_ && n > 0) {
    fed_ = true;
    if (OpensAnHttpRequest(data, n)) return FeedResult::kHttpRequest;
  }
  size_t i = 0;
  if (in_frame_) {
    const size_t take = std::min<size_t>(need_, n);
    // Doubling as bytes arrive, but never past the frame's own length: a body is held in
    // at most its size, not the next power of two.
    if (body_.capacity() < body_.size() + take) {
      // With 1000 bytes held in a capacity of 1000, 5000 still needed and 200 arriving, whole is
      // 6000 and the reserve is max(1200, 2000) = 2000.
      const size_t whole = body_.size() + need_;
      body_.reserve(std::min(whole, std::max(body_.size() + take, 2 * body_.capacity())));
    }
    body_.append(reinterpret_cast<const char*>(data), take);
    need_ -= static_cast<uint32_t>(take);
    i = take;
    if (need_ == 0) {
      in_frame_ = false;
      frames->push_back(ShellFrame{type_, std::move(body_)});
      body_.clear();
    }
  }
  if (i < n) devices::AppendToStream(device_, data + i, n - i);
  return in_frame_ ? FeedResult::kOk : Scan(frames);
}

FeedResult ShellStream::Scan(std::vector<ShellFrame>* frames) {
  std::vector<uint8_t>& b = device_.buffer;
  for (;;) {
    const size_t at = FindMagic(b);
    if (at == std::string::npos) return FeedResult::kOk;
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
    if (b.size() < kFrameHeaderSize + 1) return FeedResult::kOk;  // header still on its way
    const uint32_t length = (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
    // The length counts the type byte, so a body of 2 bytes has length 3. Zero must be refused
    // here, or length - 1 below would wrap around to a huge body.
    if (length == 0 || length > kMaxFrameBody) return FeedResult::kFrameTooLarge;
    type_ = b[8];
    const size_t body_len = length - 1;
    const size_t have = std::min(body_len, b.size() - kFrameHeaderSize - 1);
    body_.assign(reinterpret_cast<const char*>(b.data()) + kFrameHeaderSize + 1, have);
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize + 1 + have));
    if (have < body_len) {
      in_frame_ = true;
      need_ = static_cast<uint32_t>(body_len - have);
      return FeedResult::kOk;
    }
    frames->push_back(ShellFrame{type_, std::move(body_)});
    body_.clear();
  }
}

bool ShellStream::NextDeviceFrame(devices::RxMatchResult* result, std::vector<uint8_t>* frame) {
  std::vector<uint8_t>& b = device_.buffer;
  if (device_.candidates.empty() || b.empty() || in_frame_) return false;
  auto magic_prefix = [&](size_t at, size_t k) { return std::memcmp(b.data() + at, kFrameMagic, k) == 0; };
  // Scan leaves a magic only at the front of the buffer, so this test is enough. A lone first byte
  // of AA already counts as a possible start.
  if (magic_prefix(0, std::min<size_t>(4, b.size()))) return false;  // a header on its way
  // A frame start cut by the read stays out of the matcher's reach until it completes.
  size_t tail = 0;
  // The longest match is tried first: a buffer ending in AA 1B 1B gives tail 3. The tail is never
  // the whole buffer, since the test above has returned by then.
  for (size_t k = std::min<size_t>(3, b.size()); k > 0 && tail == 0; --k)
    if (magic_prefix(b.size() - k, k)) tail = k;
  uint8_t held[3];
  std::memcpy(held, b.data() + b.size() - tail, tail);
  b.resize(b.size() - tail);
  const bool cut = devices::StreamMatchFrame(device_, result, frame);
  // The held bytes go back whether or not a frame was cut, so the next Feed can complete the
  // magic.
  b.insert(b.end(), held, held + tail);
  return cut;
}

}  // namespace legacy::shell
