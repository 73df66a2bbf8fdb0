#pragma once
// The tray's pictures: the images of an icon file, and the warning variant made from them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva {

// Straight (not premultiplied) ARGB, one 32-bit value a pixel, rows from the top.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
};

// The 32-bit images of an .ico file's bytes (other depths and PNG entries are left out; a
// broken directory or entry gives what came before it).
std::vector<IconImage> decode_icon(std::string_view bytes);
// The images of the icon file at a path (at most 1 MiB); none when it cannot be read.
std::vector<IconImage> read_icon_file(const std::string& path);
// The same picture in the amber of a warning, with a mark in its lower right corner.
IconImage warning_variant(const IconImage& image);

}  // namespace qorva
