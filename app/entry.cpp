#include "app/entry.h"

namespace orvane::app {

int run_main(int, char**) { return 0; }

}  // namespace orvane::app
