// What qksim-ctl prints of tokens and frames. PINs, keys, the session key
// and the data area are never printed; in the frame log the bytes that
// carry a PIN or a key are left out.
#pragma once

#include <cstdio>
#include <vector>

#include "../common/token_records.h"

namespace qksim::ctl {

// One line per token.
void print_list(const std::vector<TokenState> &tokens, std::FILE *out);
// key=value lines, for scripts.
void print_state(const TokenState &s, std::FILE *out);
// The instance's pause counters as key=value lines.
void print_pauses(const PauseCounts &c, std::FILE *out);
// One line per frame: the clear bytes (wire: the bytes on the wire).
void print_frames(const std::vector<FrameRecord> &frames, bool wire, std::FILE *out);

}  // namespace qksim::ctl
