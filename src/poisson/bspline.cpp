/*
 * Names each boundary type for messages; a value outside the enum gives "".
 */
#include "poisson/bspline.h"

namespace poisson {

const char* BoundaryName(BoundaryType bType) {
    switch (bType) {
        case BOUNDARY_FREE: return "free";
        case BOUNDARY_DIRICHLET: return "Dirichlet";
        case BOUNDARY_NEUMANN: return "Neumann";
    }
    return "";
}

}  // namespace poisson
