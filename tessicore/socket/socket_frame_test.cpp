#include "tessicore/socket/socket_frame.h"

#include <gtest/gtest.h>

namespace tessicore::socket {
namespace {

std::string Header(std::string magic, uint32_t length) {
  std::string h = std::move(magic);
  for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<char>(length >> shift));
  return h;
}

const std::string kMagic = "\xAA\x1B\x1B\x1B";

TEST(DecodeSocketFrameTest, Errors) {
  const struct {
    const char* name;
    std::string frame;
    std::string error;
  } cases[] = {
      {"empty", "", "frame_too_short"},
      {"header only", Header(kMagic, 1), "frame_too_short"},
      {"bad magic", Header(std::string(4, '\0'), 1) + "x", "invalid_magic"},
      {"zero length", Header(kMagic, 0) + "x", "invalid_body_length"},
      {"length short of bytes", Header(kMagic, 1) + "xy", "invalid_body_length"},
      {"length beyond bytes", Header(kMagic, 5) + "xy", "invalid_body_length"},
      {"length above bound", Header(kMagic, 0x2000001) + "x", "invalid_body_length"},
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeSocketFrame(c.frame);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
    const auto in_place = DecodeSocketFrameInPlace(std::string(c.frame));
    ASSERT_FALSE(in_place) << c.name;
    EXPECT_EQ(in_place.error().text(), c.error) << c.name;
  }
  // Above the bound even when every announced byte is there.
  std::string full = Header(kMagic, 0x2000001) + std::string(0x2000001, 'x');
  EXPECT_EQ(DecodeSocketFrameInPlace(std::move(full)).error().text(), "invalid_body_length");
}

// The listener's path: the payload keeps the frame's buffer, the reply goes out as its
// head and then its body; the bytes are those of the copying forms.
TEST(SocketFrameTest, InPlaceDecodingAndSeparateHead) {
  std::string frame = EncodeSocketFrame(0x5F, R"({"cmd":"list_skills"})");
  const char* buffer = frame.data();
  auto decoded = DecodeSocketFrameInPlace(std::move(frame));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->code, 0x5F);
  EXPECT_EQ(decoded->payload, R"({"cmd":"list_skills"})");
  EXPECT_EQ(decoded->payload.data(), buffer);
  for (const std::string& payload : {std::string(), std::string("{}"), std::string(70000, 'p')}) {
    EXPECT_EQ(EncodeSocketFrameHead(0x180, payload.size()) + payload, EncodeSocketFrame(0x180, payload));
  }
}

TEST(SocketFrameTest, EncodeDecodeRoundTrip) {
  const std::string wire = EncodeSocketFrame(0x180, R"({"cmd":"x"})");
  EXPECT_EQ(wire, Header(kMagic, 12) + "\x80" + R"({"cmd":"x"})");
  auto decoded = DecodeSocketFrame(wire);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->code, 0x80);
  EXPECT_EQ(decoded->payload, R"({"cmd":"x"})");
  decoded = DecodeSocketFrame(EncodeSocketFrame(0x5F, ""));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->code, 0x5F);
  EXPECT_EQ(decoded->payload, "");
}

}  // namespace
}  // namespace tessicore::socket
