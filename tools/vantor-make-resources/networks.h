// Network files of the kit (engine-format and module-format networks, the yaw model).
//
// The designed networks are built by their own writers; until those exist this unit
// writes none of them, and a kit runs only the stages that need no network file.
#pragma once

#include "kit_writer.h"

namespace kit {

struct KitContents;

// Writes the shared network files that `contents` asks for.
void writeNetworks(KitWriter& writer, const KitContents& contents);

}  // namespace kit
