// last_error_api.cpp: the C entry point patchclass_last_error over the
// per-thread store of last_error.h.
#include "core/last_error.h"
#include "patchclass.h"

extern "C" const char *patchclass_last_error(void) { return patchclass::last_error_text(); }
