/*
 * Checks the splitting of shell frames from other bytes by feeding ShellStream strings cut into
 * chunks, as a socket would. FeedIn gathers the frames and the last result of one run, and the
 * tests compare these with tables of cases. They cover cut frames, length limits, connections
 * opened by HTTP and the bound on bytes held.
 */
#include "legacy/shell/shell_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veskcore/internal/socketipc/frame/frame.h"

namespace legacy::shell {
namespace {

std::string Frame(uint8_t type, const std::string& body) {
  return veskcore::socketipc::EncodeFrame(type, body);
}

// Builds only the magic and the big-endian length, so a test can announce a length without sending
// such a body.
std::string Header(uint32_t length) {
  std::string h = "\xAA\x1B\x1B\x1B";
  for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  return h;
}

struct Fed {
  std::vector<ShellFrame> frames;
  FeedResult last = FeedResult::kOk;
};

// Feeds bytes in chunks of at most chunk bytes, as receives would deliver them.
Fed FeedIn(ShellStream& in, const std::string& bytes, size_t chunk) {
  Fed out;
  // Stops at the first refusal, as the receive loop does, so out.last is the result that ended the
  // run.
  for (size_t at = 0; at < bytes.size() && out.last == FeedResult::kOk; at += chunk) {
    const size_t n = std::min(chunk, bytes.size() - at);
    out.last = in.Feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), n, &out.frames);
  }
  return out;
}

TEST(ShellStream, FramesComeOutWhateverTheReadsCutThem) {
  // Three frames back to back with length fields 12, 3 and 1; the last has a type byte and no
  // body.
  const std::string two = Frame(0x80, R"({"cmd":"a"})") + Frame(73, "{}") + Frame(0x5F, "");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<uint8_t, std::string>> want;
    size_t device_left;
  };
  const Case cases[] = {
      {"three frames", two, {{0x80, R"({"cmd":"a"})"}, {73, "{}"}, {0x5F, ""}}, 0},
      {"bytes in front of a frame start are dropped", "\x01\x02garbage" + Frame(84, "{}"), {{84, "{}"}}, 0},
      {"a magic without a frame stays until more comes", Frame(85, "x") + "\xAA\x1B\x1B", {{85, "x"}}, 3},
      {"device bytes without a frame stay for the matcher", std::string("\x68\x04\x12", 3), {}, 3},
      {"a body holding the magic is taken whole",
       Frame(0x80, "\xAA\x1B\x1B\x1B inside"),
       {{0x80, "\xAA\x1B\x1B\x1B inside"}},
       0},
  };
  for (const Case& c : cases) {
    // Chunks of 1 cut inside the magic, the length and the body, chunks of 3 shift the cuts, and
    // 2048 delivers each case in one Feed.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{2048}}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      ShellStream in;
      Fed fed = FeedIn(in, c.bytes, chunk);
      EXPECT_EQ(fed.last, FeedResult::kOk);
      ASSERT_EQ(fed.frames.size(), c.want.size());
      for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(fed.frames[i].type, c.want[i].first);
        EXPECT_EQ(fed.frames[i].body, c.want[i].second);
      }
      EXPECT_EQ(in.device().buffer.size(), c.device_left);
    }
  }
}

TEST(ShellStream, LengthsOutsideTheLimitAreRefusedBeforeAnyBody) {
  struct Case {
    const char* name;
    uint32_t length;
    FeedResult want;
  };
  const Case cases[] = {
      {"zero: not even a type byte", 0, FeedResult::kFrameTooLarge},
      {"one over the limit", veskcore::socketipc::kMaxFrameBody + 1, FeedResult::kFrameTooLarge},
      {"largest 32-bit length", 0xFFFFFFFFu, FeedResult::kFrameTooLarge},
      {"the limit itself is waited for", veskcore::socketipc::kMaxFrameBody, FeedResult::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellStream in;
    const Fed fed = FeedIn(in, Header(c.length) + "\x80{", 2048);
    EXPECT_EQ(fed.last, c.want);
    EXPECT_TRUE(fed.frames.empty());
    // For the accepted length only the one body byte "{" is held. A refused header stays in the
    // device buffer with the two bytes behind it, 10 in all.
    EXPECT_LT(in.Held(), 64u) << "nothing is set aside for a body that has not arrived";
  }
}

TEST(ShellStream, AConnectionThatOpensWithAnHttpRequestIsRefused) {
  const std::string frame = Frame(0x80, R"({"cmd":"run_skill"})");
  struct Case {
    const char* name;
    std::string bytes;
    FeedResult want;
    size_t frames;
  };
  const Case cases[] = {
      {"a page's post carrying a frame", "POST / HTTP/1.1\r\nContent-Length: 30\r\n\r\n" + frame,
       FeedResult::kHttpRequest, 0},
      {"a get", "GET /x HTTP/1.1\r\n\r\n", FeedResult::kHttpRequest, 0},
      {"a preflight", "OPTIONS / HTTP/1.1\r\n\r\n", FeedResult::kHttpRequest, 0},
      {"the shell's frame first, then the same text", frame + "GET / HTTP/1.1\r\n" + frame, FeedResult::kOk,
       2},
      {"device bytes that only look alike", "GETX 1\r\n" + frame, FeedResult::kOk, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellStream in;
    // Each case fits in one chunk, so the request line is seen whole by the first Feed, the only
    // one that looks for it. In the case that opens with a frame, the HTTP text between the frames
    // is dropped as bytes in front of a frame start.
    const Fed fed = FeedIn(in, c.bytes, 2048);
    EXPECT_EQ(fed.last, c.want);
    EXPECT_EQ(fed.frames.size(), c.frames);
  }
}

TEST(ShellStream, BytesThatAreNoFramesStayBounded) {
  ShellStream in;
  // 1 MiB in 512 reads without a single AA, so Scan finds no magic and drops nothing; the bound
  // has to come from the append to the device stream.
  const std::string noise(1 << 20, '\x55');
  const Fed fed = FeedIn(in, noise, 2048);
  EXPECT_EQ(fed.last, FeedResult::kOk);
  EXPECT_LE(in.Held(), devices::kStreamBufferCap);
  // A frame after the noise still comes out.
  const Fed after = FeedIn(in, Frame(0x80, R"({"cmd":"x"})"), 7);
  // Reads of 7 bytes end the first one inside the length field, with the noise still in front of
  // the magic.
  ASSERT_EQ(after.frames.size(), 1u);
  EXPECT_EQ(after.frames[0].body, R"({"cmd":"x"})");
}

}  // namespace
}  // namespace legacy::shell
