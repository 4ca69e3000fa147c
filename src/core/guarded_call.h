// guarded_call.h: the exception boundary of a C entry point. The body's
// refusal or failure becomes the calling thread's last error (last_error.h)
// and the entry point returns its failure value; no exception leaves it.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "core/last_error.h"

namespace patchclass {

// Clears the last error, runs body and returns its result; on an exception
// stores its message ("NAME: out of memory", the exception's own text, or
// "NAME: unexpected failure") and returns `failed`.
template <class T, class Body>
T guarded_call(const char *name, T failed, Body &&body) {
  clear_last_error();
  try {
    return body();
  } catch (const std::bad_alloc &) {
    set_last_error(std::string(name) + ": out of memory");
  } catch (const std::exception &e) {
    set_last_error(e.what());
  } catch (...) {
    set_last_error(std::string(name) + ": unexpected failure");
  }
  return failed;
}

}  // namespace patchclass
