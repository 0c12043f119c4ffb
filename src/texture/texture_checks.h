// Checks whose condition text names OpenCV's type macros expanded, as in
// "texture.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))" (module-internal).
#pragma once

#include "core/check.h"

// The extra macro level expands CV_8UC3 and friends before CHECK stringises them.
#define TEXTURE_CHECK(condition) CHECK(condition)
