// last_error.cpp: thread-local storage behind last_error.h.
#include "core/last_error.h"

namespace patchclass {
namespace {
thread_local std::string last_error;
}  // namespace

void set_last_error(const std::string &message) { last_error = message; }

void clear_last_error() { last_error.clear(); }

const char *last_error_text() { return last_error.c_str(); }

}  // namespace patchclass
