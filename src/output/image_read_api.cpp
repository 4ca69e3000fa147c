// image_read_api.cpp: the C entry points patchclass_read_gray and
// patchclass_read_samples over read_image (image_read.h). No exception
// leaves them: a refusal becomes NULL and the thread's last-error message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/last_error.h"
#include "output/image_read.h"
#include "patchclass.h"

namespace {

void fill_info(const patchclass::DecodedImage &img, patchclass_image_info *info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  info->height = img.height;
  info->width = img.width;
  info->channels = img.channels;
  info->bit_depth = img.info.bit_depth;
  std::snprintf(info->format, sizeof info->format, "%s", img.info.format.c_str());
  std::snprintf(info->colour, sizeof info->colour, "%s", img.info.colour.c_str());
}

// A new malloc'd array of n doubles (released by patchclass_image_free).
double *new_values(size_t n) {
  auto *out = static_cast<double *>(std::malloc(n * sizeof(double)));
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

// `who` (the entry's name) starts the messages of the path's own refusals.
template <typename F>
double *guarded(const char *who, const char *path, patchclass_image_info *info, F &&pick) {
  patchclass::clear_last_error();
  if (path == nullptr || *path == '\0') {
    patchclass::set_last_error(std::string(who) +
                               (path == nullptr ? ": path is NULL" : ": path is empty"));
    return nullptr;
  }
  const std::string p(path);
  try {
    const patchclass::DecodedImage img =
        patchclass::read_image(p, p == "-" ? std::string("standard input") : p);
    double *out = pick(img);  // written straight into the caller's array
    fill_info(img, info);
    return out;
  } catch (const patchclass::ImageReadError &e) {
    patchclass::set_last_error(e.what());
  } catch (const std::bad_alloc &) {
    patchclass::set_last_error(patchclass::one_line("out of memory while reading " + p));
  } catch (const std::exception &e) {
    patchclass::set_last_error(patchclass::one_line("cannot read " + p + ": " + e.what()));
  }
  return nullptr;
}

}  // namespace

extern "C" double *patchclass_read_gray(const char *path, patchclass_image_info *info) {
  return guarded("patchclass_read_gray", path, info, [](const patchclass::DecodedImage &img) {
    double *out = new_values(static_cast<size_t>(img.width) * img.height);
    patchclass::gray_levels(img, out);
    return out;
  });
}

extern "C" double *patchclass_read_samples(const char *path, patchclass_image_info *info) {
  return guarded("patchclass_read_samples", path, info, [](const patchclass::DecodedImage &img) {
    double *out = new_values(img.samples.size());
    std::memcpy(out, img.samples.data(), img.samples.size() * sizeof(double));
    return out;
  });
}
