// ping and stream_test: exercise the road to the sidecar by hand.
#include "lib.hpp"

namespace app {

void register_diagnostics(commands::CommandTable&) {}

}  // namespace app
