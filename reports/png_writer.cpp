/*
 * Turns a Cairo image surface into a complete PNG held in a string. The pixels are filtered and
 * deflated row by row into one zlib stream; then the signature and the chunks IHDR, pHYs, IDAT and
 * IEND are appended in that order. Compression comes first because a chunk opens with its length,
 * so the size of IDAT must be known before it is written.
 */
#include "reports/png_writer.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace rvlt {
namespace {

// Most significant byte first, as PNG requires on any host: 2835 (0x0B13) is appended as 00 00 0B
// 13.
void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The CRC covers the type and the data but not the length, so `start` is taken after the length is
// written.
void put_chunk(std::string& out, const char type[4], const unsigned char* data, std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), size);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(size + 4));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::string encode_png_rgb(cairo_surface_t* image, double dpi) {
  // Pending drawing must reach the pixel memory before it is read directly.
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* pixels = cairo_image_surface_get_data(image);
  if (!pixels || width <= 0 || height <= 0) throw std::runtime_error("PNG encoding: empty image");

  // Scanlines with the Sub filter (each byte minus the byte one pixel to
  // the left), compressed row by row so no whole-image buffer is needed.
  z_stream stream{};
  // Positive window bits (15) select the zlib wrapper that PNG needs; negative ones would give raw
  // deflate.
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("PNG encoding: zlib initialisation failed");
  std::string compressed;
  std::vector<unsigned char> row(1 + static_cast<std::size_t>(width) * 3);
  std::vector<unsigned char> buffer(1 << 16);
  int status = Z_OK;
  for (int y = 0; y < height && status == Z_OK; ++y) {
    // Cairo may pad rows, so they are located by stride, not width * 4.
    const auto* src = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::size_t>(y) * stride);
    unsigned char* dst = row.data();
    *dst++ = 1;
    // Reset for each row, since Sub counts the pixel before the first as zero. Differences wrap
    // modulo 256: 4 after 250 is stored as 10, and 250 + 10 wraps back to 4.
    unsigned char pr = 0, pg = 0, pb = 0;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = src[x];  // native-endian 0xXXRRGGBB
      const auto r = static_cast<unsigned char>(p >> 16), g = static_cast<unsigned char>(p >> 8),
                 b = static_cast<unsigned char>(p);
      *dst++ = static_cast<unsigned char>(r - pr);
      *dst++ = static_cast<unsigned char>(g - pg);
      *dst++ = static_cast<unsigned char>(b - pb);
      pr = r, pg = g, pb = b;
    }
    stream.next_in = row.data();
    stream.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer means more output may be waiting, so deflate runs again until it leaves room.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&stream, flush);
      compressed.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0 && (status == Z_OK || status == Z_BUF_ERROR));
    if (status == Z_BUF_ERROR) status = Z_OK;  // no progress possible: all input taken
  }
  // Comes before the status check so that the throw does not leak zlib's state.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("PNG encoding: compression failed");

  std::string out("\x89PNG\r\n\x1a\n", 8);
  unsigned char header[13];
  const std::uint32_t w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<unsigned char>(w >> (24 - 8 * i));
    header[4 + i] = static_cast<unsigned char>(h >> (24 - 8 * i));
  }
  header[8] = 8;   // bit depth
  header[9] = 2;   // truecolour RGB
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering
  header[12] = 0;  // no interlace
  put_chunk(out, "IHDR", header, sizeof header);
  // Readers size an image without a stated resolution at their own default.
  const auto per_metre = static_cast<std::uint32_t>(dpi / 0.0254 + 0.5);
  unsigned char physical[9];
  // Both axes get the same density: 72 dpi gives 2834.6, rounded to 2835 pixels per metre.
  for (int i = 0; i < 4; ++i)
    physical[i] = physical[4 + i] = static_cast<unsigned char>(per_metre >> (24 - 8 * i));
  physical[8] = 1;  // unit: metre
  put_chunk(out, "pHYs", physical, sizeof physical);
  put_chunk(out, "IDAT", reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size());
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace rvlt
