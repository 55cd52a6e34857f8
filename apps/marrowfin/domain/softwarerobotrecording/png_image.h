// PNG files of recording screenshots on libpng: opaque 8-bit RGB images written to a
// file, and PNG bytes from outside decoded in full to learn their real size.
//   auto st = WriteRGB(fd, width, height, rgb);      // rgb: width*height*3 bytes
//   auto size = DecodePNGSize(bytes);                // fails unless every row decodes
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace apps::marrowfin::domain::softwarerobotrecording {

inline constexpr std::string_view kPNGEncodeFailed = "png_encode_failed";
inline constexpr std::string_view kPNGDecodeFailed = "png_decode_failed";

// Encodes rgb (rows top first, 3 bytes a pixel) as PNG into the open file fd; the
// caller keeps and closes fd. An empty image is refused by the encoder.
[[nodiscard]] base::Status WriteRGB(int fd, uint32_t width, uint32_t height, std::string_view rgb);

struct PNGSize {
  uint32_t width = 0, height = 0;
};
// Decodes the whole image (signature, header, every row, the end) without keeping the
// pixels; a side above max_side is refused before any row is read.
[[nodiscard]] base::Result<PNGSize> DecodePNGSize(std::string_view bytes, uint32_t max_side);

}  // namespace apps::marrowfin::domain::softwarerobotrecording
