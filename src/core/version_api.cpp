// version_api.cpp: the C entry point patchclass_version.
#include "patchclass.h"

#ifndef PATCHCLASS_VERSION_STRING
#define PATCHCLASS_VERSION_STRING "0.1.0"
#endif

extern "C" const char *patchclass_version(void) { return PATCHCLASS_VERSION_STRING; }
