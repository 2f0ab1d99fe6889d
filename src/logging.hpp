// Logging set-up for `serve`: the filter from QUILLMERE_LOG and the colour
// choice from NO_COLOR, read once; lines go to standard error.
#pragma once

namespace qm {

void setup_logging();

}  // namespace qm
