// last_error.h: the per-thread message of the last refused call of the C
// interfaces (patchclass_last_error). Each thread has its own text, so
// calls on different threads never see each other's messages.
#pragma once

#include <string>

namespace patchclass {

// Stores message as the calling thread's last error.
void set_last_error(const std::string &message);
// Clears the calling thread's last error (at the start of every call).
void clear_last_error();
// The calling thread's last error; valid until the next call on this thread.
const char *last_error_text();

}  // namespace patchclass
