// The four commands answered at once on the UI thread.
#include "lib.hpp"

namespace app {

void register_sync_commands(commands::CommandTable&) {}

}  // namespace app
