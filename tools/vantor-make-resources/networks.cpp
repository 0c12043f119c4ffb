#include "networks.h"

#include "kit_tree.h"

namespace kit {

void writeNetworks(KitWriter& /*writer*/, const KitContents& /*contents*/) {}

}  // namespace kit
