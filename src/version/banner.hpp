// What the version commands print: the running build's banner and their
// result lines.
#pragma once

#include <string>
#include <string_view>

namespace qm::version {

// Writes one result line (with its line break) to standard output.
void print(std::string_view line);

// "quillmere {banner}" and a line break: what `show` and `--version` print.
std::string banner_line();

void show();

}  // namespace qm::version
