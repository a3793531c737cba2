// A plain RGBA image, as icons are compiled into the program.
#ifndef QUILLFEN_PLATFORM_IMAGE_H
#define QUILLFEN_PLATFORM_IMAGE_H

#include <cstdint>
#include <vector>

namespace quillfen::platform {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, row by row
};

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_IMAGE_H
