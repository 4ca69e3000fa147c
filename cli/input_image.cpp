// input_image.cpp: reads the input picture of both commands (see
// input_image.h).
#include "input_image.h"

#include <limits>

#include "palette.h"

namespace patchcli {

// Matches the library's wording exactly and replaces only the first occurrence; a message without
// that phrase comes back unchanged, so rewording it in the library silently disables the
// translation.
std::string in_cli_terms(std::string library_message) {
  static const std::string advice = "give sigma explicitly";
  const size_t at = library_message.find(advice);
  if (at != std::string::npos)
    library_message.replace(at, advice.size(), "give the noise level with --sigma S");
  return library_message;
}

patchclass::DecodedImage read_input(const std::string &path, const std::string &shown) {
  patchclass::DecodedImage decoded;
  try {
    decoded = patchclass::read_image(path, shown);
  } catch (const patchclass::ImageReadError &e) {
    // Only ImageReadError becomes a UserError here; other exceptions pass through as they are.
    throw UserError(e.what());
  }
  // Checked before the patch positions are counted, so both factors of that product are at least
  // 1.
  if (decoded.width < kPatchSide || decoded.height < kPatchSide)
    throw UserError(shown + " is " + std::to_string(decoded.width) + " x " +
                    std::to_string(decoded.height) +
                    " pixels (width x height); the picture must be at least 7 x 7");
  // The pipeline forms the label picture's sample count (3 per patch
  // position) as int.
  const long long rc = static_cast<long long>(decoded.width - kPatchSide + 1) *
                       (decoded.height - kPatchSide + 1);
  // Multiplied in long long so the test itself cannot wrap: 715,827,882 positions give
  // 2,147,483,646 samples and pass, one more is refused.
  if (rc * 3 > std::numeric_limits<int>::max())
    throw UserError(shown + " is " + std::to_string(decoded.width) + " x " +
                    std::to_string(decoded.height) + " pixels, too large to process; crop it");
  return decoded;
}

GrayImage read_gray_input(const std::string &path, const std::string &shown) {
  const patchclass::DecodedImage decoded = read_input(path, shown);
  GrayImage img;
  img.width = decoded.width;
  img.height = decoded.height;
  img.pixels = patchclass::gray_levels(decoded);
  // Still describes the picture as decoded, even when its colour was reduced to gray above.
  img.info = decoded.info;
  return img;
}

}  // namespace patchcli
