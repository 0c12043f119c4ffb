// The program's built-in landmark tables as the generator uses them.
#pragma once

#include <vector>

#include "head_mesh.h"

namespace kit {

std::vector<TableRow> nicpRows();
std::vector<TableRow> mobileRows();
std::vector<TableRow> legacyRows();

}  // namespace kit
