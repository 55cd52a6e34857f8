#include "veskcore/internal/socketipc/frame/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace veskcore::socketipc {
namespace {

std::string Header(std::uint32_t length) {
  std::string h(reinterpret_cast<const char*>(kFrameMagic), 4);
  h.push_back(static_cast<char>(length >> 24));
  h.push_back(static_cast<char>(length >> 16));
  h.push_back(static_cast<char>(length >> 8));
  h.push_back(static_cast<char>(length));
  return h;
}

// Counts how many bytes the decoder consumed, to prove it stops at the header.
class CountingReader final : public ByteReader {
 public:
  // Owns its bytes: callers pass temporaries.
  explicit CountingReader(std::string data) : data_(std::move(data)), inner_(data_) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = inner_.Read(buf, n);
    if (got) consumed_ += *got;
    return got;
  }
  std::size_t consumed_ = 0;

 private:
  std::string data_;
  StringReader inner_;
};

class FailingReader final : public ByteReader {
 public:
  base::Result<std::size_t> Read(char*, std::size_t) override {
    return base::Fail(base::Error::FromErrno(ECONNRESET));
  }
};

TEST(EncodeFrame, WritesMagicBigEndianLengthTypeAndBody) {
  std::string bytes = EncodeFrame(kResponseType, R"({"a":1})");
  EXPECT_EQ(bytes, Header(8) + "\x5F" + R"({"a":1})");
  EXPECT_EQ(EncodeFrame(kDefaultPacketType, ""), Header(1) + "\x80");
  EXPECT_EQ(EncodeFrame(0x80, std::string(0x010203, 'x')).substr(4, 4), std::string("\x00\x01\x02\x04", 4));
}

TEST(DecodeFrame, RoundTripsTypeAndPayload) {
  std::string bytes = EncodeFrame(kDefaultPacketType, R"({"cmd":"health"})");
  StringReader in(bytes);
  auto frame = DecodeFrame(in);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->packet_type, kDefaultPacketType);
  EXPECT_EQ(frame->payload, R"({"cmd":"health"})");
}

TEST(DecodeFrame, LengthOneCarriesAnEmptyBody) {
  std::string bytes = Header(1) + "\x5F";
  StringReader in(bytes);
  auto frame = DecodeFrame(in);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->packet_type, kResponseType);
  EXPECT_TRUE(frame->payload.empty());
}

TEST(DecodeFrame, AcceptsTheMaximumLength) {
  std::string bytes = Header(kMaxFrameBody) + "\x80" + std::string(kMaxFrameBody - 1, 'b');
  StringReader in(bytes);
  auto frame = DecodeFrame(in);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->payload.size(), kMaxFrameBody - 1);
}

TEST(DecodeFrame, RefusesBadLengthsWithoutReadingTheBody) {
  for (std::uint32_t length : {0u, kMaxFrameBody + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    CountingReader in(Header(length) + "\x80{}");
    auto frame = DecodeFrame(in);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), kErrInvalidFrameLength);
    EXPECT_EQ(in.consumed_, kFrameHeaderSize);
  }
}

TEST(DecodeFrame, ReportsEachWayTheStreamCanGoWrong) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view error;
  } cases[] = {
      {"empty stream", "", kErrEOF},
      {"bad magic", std::string("\xAA\x1B\x1B\x1A\x00\x00\x00\x01\x80", 9), kErrInvalidFrameMagic},
      {"magic only from another protocol", "GET / HTTP/1.1\r\n", kErrInvalidFrameMagic},
      {"ends inside the magic", "\xAA\x1B", kErrUnexpectedEOF},
      {"ends inside the length", Header(5).substr(0, 6), kErrUnexpectedEOF},
      {"ends after the header", Header(5), kErrUnexpectedEOF},
      {"ends inside the body", Header(5) + "\x80{}", kErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader in(c.bytes);
    auto frame = DecodeFrame(in);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), c.error);
  }
}

TEST(DecodeFrame, PassesReadErrorsThrough) {
  FailingReader in;
  auto frame = DecodeFrame(in);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().SystemErrno(), ECONNRESET);
}

TEST(DecodeFrame, ReadsFramesFromASocketInPieces) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string bytes = EncodeFrame(kDefaultPacketType, std::string(100000, 'z')) + EncodeFrame(0x80, "{}");
  std::thread writer([&] {
    // Dribble the bytes so the decoder sees short reads.
    for (std::size_t i = 0; i < bytes.size(); i += 4093) {
      ASSERT_TRUE(WriteAll(fds[1], std::string_view(bytes).substr(i, 4093)));
    }
    ::close(fds[1]);
  });
  FdReader in(fds[0]);
  auto first = DecodeFrame(in);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->payload.size(), 100000u);
  auto second = DecodeFrame(in);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->payload, "{}");
  auto end = DecodeFrame(in);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), kErrEOF);
  writer.join();
  ::close(fds[0]);
}

// Remembers the largest read it was asked for: the decoder's buffer is never larger
// than what arrived plus one such read.
class WidestReadReader final : public ByteReader {
 public:
  explicit WidestReadReader(std::string data, std::size_t piece)
      : data_(std::move(data)), inner_(data_), piece_(piece) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    widest_ = std::max(widest_, n);
    return inner_.Read(buf, std::min(n, piece_));
  }
  std::size_t widest_ = 0;

 private:
  std::string data_;
  StringReader inner_;
  std::size_t piece_;
};

TEST(DecodeFrame, BufferGrowsWithTheBytesThatArrive) {
  // A header announcing the largest frame, then a few bytes and the end.
  WidestReadReader stalled(Header(kMaxFrameBody) + "\x80{\"cmd\"", 1 << 20);
  auto frame = DecodeFrame(stalled);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), kErrUnexpectedEOF);
  EXPECT_LE(stalled.widest_, std::size_t{64} << 10);
  // A whole large frame still decodes, whatever size its pieces arrive in.
  const std::string body(300'000, 'b');
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4093}, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    WidestReadReader in(EncodeFrame(0x80, body) + EncodeFrame(0x5F, "x"), piece);
    auto first = DecodeFrame(in);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->payload, body);
    auto second = DecodeFrame(in);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, "x");
  }
}

TEST(FdReader, OneDeadlineBoundsTheWholeFrame) {
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"inside the header", Header(10).substr(0, 5)},
      {"inside the body", Header(10) + "\x80{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_TRUE(WriteAll(fds[0], c.sent));
    FdReader in(fds[1], std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    auto frame = DecodeFrame(in);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), kErrFrameReadTimeout);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Within the deadline a frame reads as without one; the end of the stream stays "EOF".
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_TRUE(WriteAll(fds[0], EncodeFrame(0x80, "{}")));
  ::shutdown(fds[0], SHUT_WR);
  FdReader in(fds[1], std::chrono::steady_clock::now() + std::chrono::seconds(30));
  auto frame = DecodeFrame(in);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->payload, "{}");
  EXPECT_EQ(DecodeFrame(in).error().text(), kErrEOF);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WriteAll, ReportsAGonePeerInsteadOfRaisingSigpipe) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[0]);
  auto st = WriteAll(fds[1], EncodeFrame(kResponseType, "{}"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().SystemErrno(), EPIPE);
  ::close(fds[1]);
}

TEST(WriteAll, WritesToNonSocketDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(WriteAll(fds[1], "abc"));
  ::close(fds[1]);
  FdReader in(fds[0]);
  char buf[3];
  ASSERT_TRUE(ReadFull(in, buf, 3));
  EXPECT_EQ(std::string(buf, 3), "abc");
  ::close(fds[0]);
}

}  // namespace
}  // namespace veskcore::socketipc
