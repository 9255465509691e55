// Token data kept between runs in a state folder: one file per token (by
// its place in the tokens list), mode 0600 since it holds PINs and keys.
#pragma once

#include <string>

#include "token_core.h"

namespace qksim::state_store {

bool prepare_dir(const std::string &dir, std::string &error);
// false when there is no file; error is set when one exists but is unusable.
bool load(const std::string &dir, int index, TokenData &data, std::string &error);
bool save(const std::string &dir, int index, const TokenData &data, std::string &error);

}  // namespace qksim::state_store
