// Handing memory the allocator no longer uses back to the system.
#pragma once

namespace qm::mcp {

// Returns the free pages of every allocator arena to the system, so that a
// server whose sessions have ended does not stay at its peak. Does nothing
// where the C library offers no such call.
void return_free_memory();

}  // namespace qm::mcp
