// The table of entry points handed out by C_GetFunctionList.
#pragma once

#include "p11.h"

namespace qkp11 {
CK_FUNCTION_LIST &function_list();
}
