/*
 * Turns the bytes of an icon file into ARGB pixel arrays and recolours such an array for the
 * warning state. A size-capped file load feeds the directory parser, which checks offsets and
 * lengths against the buffer before it reads pixels. The recolouring works on a copy, so the
 * caller keeps the normal picture. Bad input shows as an empty or shorter list, not as an error
 * value.
 */
#include "host/tray_icon_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/file_chunks.h"

namespace qorva {

namespace {

constexpr size_t MAX_ICON_FILE = 1 << 20;
constexpr uint32_t AMBER = 0xC77700;
constexpr uint32_t RED = 0xD13438;

// Callers check that at + 1 lies inside b. The cast to uint8_t keeps a byte such as 0xFF from
// being sign-extended over the other one.
uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}
uint32_t le32(std::string_view b, size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

}  // namespace

std::vector<IconImage> decode_icon(std::string_view b) {
  std::vector<IconImage> images;
  if (b.size() < 6 || le16(b, 0) != 0 || le16(b, 2) != 1) return images;
  const size_t count = le16(b, 4);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16 * i;
    if (entry + 16 > b.size()) break;
    const size_t length = le32(b, entry + 8), offset = le32(b, entry + 12);
    // The offset is compared first, so b.size() - offset cannot wrap. The minimum of 40 bytes
    // covers the fixed header reads below.
    if (offset > b.size() || length > b.size() - offset || length < 40) break;
    std::string_view bmp = b.substr(offset, length);
    if (le32(bmp, 0) < 40) continue;  // a PNG entry, or no BITMAPINFOHEADER
    const int32_t width = static_cast<int32_t>(le32(bmp, 4));
    // A stored height of 64 gives 32 rows. A negative one (rows from the top) ends at zero or
    // below and is skipped.
    const int32_t height = static_cast<int32_t>(le32(bmp, 8)) / 2;  // the mask's half too
    const uint32_t bits = le16(bmp, 14), compression = le32(bmp, 16);
    if (bits != 32 || compression != 0 || width <= 0 || height <= 0 || width > 256 ||
        height > 256) {
      continue;
    }
    const size_t header = le32(bmp, 0);
    const size_t row = static_cast<size_t>(width) * 4;
    // With sides of at most 256, row * height is at most 262144 and cannot overflow.
    if (header > bmp.size() || row * height > bmp.size() - header) continue;
    IconImage image{width, height, std::vector<uint32_t>(static_cast<size_t>(width) * height)};
    for (int y = 0; y < height; ++y) {
      // Rows are stored bottom-up, each pixel as B, G, R, A.
      const size_t from = header + row * (height - 1 - y);
      for (int x = 0; x < width; ++x) {
        const size_t p = from + 4 * static_cast<size_t>(x);
        auto byte = [&](size_t k) {
          return static_cast<uint32_t>(static_cast<uint8_t>(bmp[p + k]));
        };
        image.argb[static_cast<size_t>(y) * width + x] =
            byte(3) << 24 | byte(2) << 16 | byte(1) << 8 | byte(0);
      }
    }
    images.push_back(std::move(image));
  }
  return images;
}

std::vector<IconImage> read_icon_file(const std::string& path) {
  std::string bytes;
  bool too_large = false;
  bool read = read_file_chunks(path, 64 * 1024, [&](const uint8_t* data, size_t size) {
    // A chunk that would pass the cap is dropped, and the flag then empties the result, so a
    // cut-off file is not decoded.
    if (bytes.size() + size > MAX_ICON_FILE) {
      too_large = true;
      return;
    }
    bytes.append(reinterpret_cast<const char*>(data), size);
  });
  if (!read || too_large) return {};
  return decode_icon(bytes);
}

IconImage warning_variant(const IconImage& image) {
  IconImage out = image;
  auto channel = [](uint32_t c, int shift) { return (c >> shift) & 0xFF; };
  // The picture's own light parts (a mark on it) stay light; its colour becomes amber.
  for (uint32_t& px : out.argb) {
    const uint32_t r = channel(px, 16), g = channel(px, 8), b = channel(px, 0);
    // The smallest channel says how near to white a pixel is: 0 gives pure AMBER, 255 white. At
    // 128, red goes from 199 to 199 + 56 * 128 / 255 = 227.
    const uint32_t light = std::min({r, g, b});
    uint32_t mixed = 0;
    for (int shift : {16, 8, 0}) {
      const uint32_t a = channel(AMBER, shift);
      mixed |= (a + (255 - a) * light / 255) << shift;
    }
    px = (px & 0xFF000000u) | mixed;
  }
  // A red dot with a white rim in the lower right corner.
  const double cx = out.width * 0.74, cy = out.height * 0.74;
  // A 16-pixel icon gets a radius of 4.16 around 11.84, which just reaches the edge.
  const double radius = std::max(2.5, out.width * 0.26);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (d > radius) continue;
      uint32_t& px = out.argb[static_cast<size_t>(y) * out.width + x];
      // Full alpha makes the dot show even over a transparent corner.
      px = 0xFF000000u | (d > radius - std::max(1.0, radius * 0.25) ? 0xFFFFFFu : RED);
    }
  }
  return out;
}

}  // namespace qorva
