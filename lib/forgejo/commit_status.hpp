// The state of a commit status, as the forge names it.
#pragma once

#include <array>
#include <string_view>

namespace qm::forgejo {

enum class CommitStatusState { pending, success, error, failure, warning };

namespace record {
template <class E>
struct EnumNames;

template <>
struct EnumNames<CommitStatusState> {
  static constexpr std::array<std::string_view, 5> names{"pending", "success", "error", "failure", "warning"};
};
}  // namespace record

}  // namespace qm::forgejo
