// Kept apart because tk.h brings in Xlib, whose macros (None, Status, ...)
// collide with names in the rest of the program.
#include "app/dependencies.h"

#ifdef ORVANE_HAVE_DESKTOP
#include <tk.h>
#endif

namespace orvane::app {

std::string toolkit_patch_level() {
#ifdef ORVANE_HAVE_DESKTOP
    return TK_PATCH_LEVEL;
#else
    return "";
#endif
}

}  // namespace orvane::app
