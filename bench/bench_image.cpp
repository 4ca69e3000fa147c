// bench_image.cpp: writes the generated benchmark image (fixtures.h) to a
// file, so the Python comparisons and the command-line measurements run on
// exactly the pixels the C++ benchmarks use.
//
//   bench_image HEIGHT WIDTH OUT.f64   raw row-major little-endian doubles
//   bench_image HEIGHT WIDTH OUT.png   8-bit gray PNG (values rounded, clipped to 0..255)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "io_png.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HEIGHT WIDTH OUT.f64|OUT.png\n", argv[0]);
    return 2;
  }
  const int h = std::atoi(argv[1]), w = std::atoi(argv[2]);
  const std::string out = argv[3];
  if (h < benchfix::kPatch || w < benchfix::kPatch) {
    std::fprintf(stderr, "bench_image: expected HEIGHT and WIDTH >= %d, got %s and %s\n",
                 benchfix::kPatch, argv[1], argv[2]);
    return 2;
  }
  const std::vector<double> img = benchfix::make_image(h, w);
  const std::string tmp = out + ".partial";
  bool ok = false;
  if (out.size() > 4 && out.compare(out.size() - 4, 4, ".png") == 0) {
    std::vector<unsigned char> px(img.size());
    for (size_t i = 0; i < img.size(); ++i)
      px[i] = static_cast<unsigned char>(std::lround(std::fmin(255.0, std::fmax(0.0, img[i]))));
    ok = write_png_u8(tmp.c_str(), px.data(), static_cast<size_t>(w), static_cast<size_t>(h), 1) == 0;
  } else if (out.size() > 4 && out.compare(out.size() - 4, 4, ".f64") == 0) {
    if (FILE *f = std::fopen(tmp.c_str(), "wb")) {
      ok = std::fwrite(img.data(), sizeof(double), img.size(), f) == img.size();
      ok = (std::fclose(f) == 0) && ok;
    }
  } else {
    std::fprintf(stderr, "bench_image: expected OUT ending in .f64 or .png, got %s\n", out.c_str());
    return 2;
  }
  if (!ok || std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "bench_image: could not write %s; check the folder exists and is writable\n",
                 out.c_str());
    return 1;
  }
  return 0;
}
