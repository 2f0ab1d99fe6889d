/*
 * Installs the logger, its filter read from QUILLMERE_LOG.
 */
#include "src/logging.hpp"

#include "lib/log/log.hpp"

namespace qm {

void setup_logging() { log::install("QUILLMERE_LOG"); }

}  // namespace qm
