// Byte sources and sinks for streamed artifacts: a reader that says where its input ends
// and a writer that takes bytes as they are produced, over strings (tests, small
// payloads) and file descriptors (downloads and uploads on disk).
//   application::FdSource in(fd);  application::StringSink out;
//   auto st = application::ReadFull(in, buf.data(), 4);   // "end_of_input" before any byte
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace application {

// The source ended before the first byte of a read that needed some.
inline constexpr std::string_view kEndOfInput = "end_of_input";
// The source ended after part of a read that needed all of its bytes.
inline constexpr std::string_view kUnexpectedEndOfInput = "unexpected_end_of_input";
inline constexpr std::string_view kStreamReadFailed = "stream_read_failed";
inline constexpr std::string_view kStreamWriteFailed = "stream_write_failed";

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf (n > 0); 0 means the source has ended.
  [[nodiscard]] virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of bytes or fails.
  [[nodiscard]] virtual base::Status Write(std::string_view bytes) = 0;
};

// Reads exactly n bytes: kEndOfInput when the source ends before the first byte,
// kUnexpectedEndOfInput when it ends after some; other read errors as they are.
[[nodiscard]] base::Status ReadFull(ByteSource& source, char* buf, size_t n);
// Reads until buf holds n bytes or the source ends; returns the count.
[[nodiscard]] base::Result<size_t> ReadUpTo(ByteSource& source, char* buf, size_t n);

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t at_ = 0;
};

class StringSink : public ByteSink {
 public:
  base::Status Write(std::string_view bytes) override {
    data_.append(bytes);
    return base::Ok();
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Over a descriptor the caller owns and closes.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Status Write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace application
