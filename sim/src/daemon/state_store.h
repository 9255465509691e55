// Token data kept between runs in a state folder: one file per token (by its
// place in the tokens list), mode 0600 since it holds PINs and keys. A file
// holds a short header and the token's TokenData as the daemon keeps it.
#pragma once

#include <string>

#include "../common/private_file.h"
#include "token_core.h"

namespace qksim::state_store {

// false when there is no file; error is set when one exists but is unusable.
bool load(PrivateFolder &dir, int index, TokenData &data, std::string &error);
bool save(PrivateFolder &dir, int index, const TokenData &data, std::string &error);

}  // namespace qksim::state_store
