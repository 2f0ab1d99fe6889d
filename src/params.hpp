// The argument records of the tools that take arguments, their decoders from
// a call's "arguments" object, and their input schemas.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "lib/json/value.hpp"

namespace qm {

// Decoders visit the object's members in byte order of their keys; the first
// member that fails decides the message, then missing fields are reported in
// declaration order. Unknown members are skipped.
// Schemas are generated once per thread and shared read-only.

struct RepoParams {
  std::string owner;
  std::string repo;

  static std::expected<RepoParams, std::string> decode(const json::Object& arguments);
  static std::shared_ptr<const json::Object> input_schema();
};

struct ListIssuesParams {
  std::string owner;
  std::string repo;
  std::optional<std::string> state;

  static std::expected<ListIssuesParams, std::string> decode(const json::Object& arguments);
  static std::shared_ptr<const json::Object> input_schema();
};

struct IssueParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;

  static std::expected<IssueParams, std::string> decode(const json::Object& arguments);
  static std::shared_ptr<const json::Object> input_schema();
};

}  // namespace qm
