// The login marks: one machine-wide flag per USB address, set while a login
// of our programs is in flight on the token there (see programs.h).
#pragma once

namespace qk::programs {

// The mark of the token at bus 1..63, device 1..127.
int mark_index(unsigned bus, unsigned device);

// Whether the mark is set (false while the set does not exist). Returns 0
// or -errno.
int read_mark(int index, bool *set);

// Sets or clears the mark; setting makes the set when missing. Returns 0 or
// -errno.
int set_mark(int index);
int clear_mark(int index);

}  // namespace qk::programs
