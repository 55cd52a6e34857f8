#include "apps/marrowfin/domain/softwarerobotrecording/png_image.h"

#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace apps::marrowfin::domain::softwarerobotrecording {
namespace {

// libpng reports errors by longjmp; nothing with a destructor may live in the frames it
// jumps over, so the decoder below keeps to plain C state.
struct ReadState {
  const unsigned char* data;
  size_t size, offset;
  char message[128];
};

void OnReadError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<ReadState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<ReadState*>(png_get_io_ptr(png));
  if (n > st->size - st->offset) png_error(png, "truncated image");
  std::memcpy(out, st->data + st->offset, n);
  st->offset += n;
}

// 0 on success; the message is left in st.
int DecodeC(ReadState* st, uint32_t max_side, uint32_t* width, uint32_t* height) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, OnReadError, OnWarning);
  if (!png) return std::snprintf(st->message, sizeof st->message, "out of memory"), 1;
  png_infop info = png_create_info_struct(png);
  png_bytep volatile row = nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    std::free(row);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!info) std::snprintf(st->message, sizeof st->message, "out of memory");
    return 1;
  }
  png_set_read_fn(png, st, ReadFromMemory);
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  if (*width == 0 || *height == 0 || *width > max_side || *height > max_side)
    png_error(png, "image size out of range");
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row = static_cast<png_bytep>(std::malloc(png_get_rowbytes(png, info)));
  if (!row) png_error(png, "out of memory");
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < *height; ++y) png_read_row(png, row, nullptr);
  }
  png_read_end(png, nullptr);
  std::free(row);
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

}  // namespace

base::Status WriteRGB(int fd, uint32_t width, uint32_t height, std::string_view rgb) {
  const int dup_fd = ::dup(fd);
  if (dup_fd < 0) return base::Fail(base::Error::FromErrno(std::string(kPNGEncodeFailed), errno));
  FILE* file = ::fdopen(dup_fd, "wb");
  if (!file) {
    const int err = errno;
    ::close(dup_fd);
    return base::Fail(base::Error::FromErrno(std::string(kPNGEncodeFailed), err));
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  const int ok = png_image_write_to_stdio(&image, file, 0, rgb.data(), 0, nullptr);
  const std::string message = image.message;
  png_image_free(&image);
  const bool flushed = std::fflush(file) == 0;
  const int close_err = std::fclose(file) == 0 ? 0 : errno;
  if (!ok)
    return base::Fail(kPNGEncodeFailed, base::Error(message.empty() ? "encoder refused the image" : message));
  if (!flushed || close_err)
    return base::Fail(base::Error::FromErrno(std::string(kPNGEncodeFailed), close_err ? close_err : EIO));
  return base::Ok();
}

base::Result<PNGSize> DecodePNGSize(std::string_view bytes, uint32_t max_side) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    return base::Fail(kPNGDecodeFailed, base::Error("not a PNG signature"));
  }
  ReadState st{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {}};
  PNGSize size;
  if (DecodeC(&st, max_side, &size.width, &size.height) != 0) {
    return base::Fail(kPNGDecodeFailed, base::Error(st.message));
  }
  return size;
}

}  // namespace apps::marrowfin::domain::softwarerobotrecording
