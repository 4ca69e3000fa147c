// image_free.cpp: release of the double arrays the C interface hands out
// (they are allocated with malloc).
#include <cstdlib>

#include "patchclass.h"

extern "C" void patchclass_image_free(double *image) { std::free(image); }
