// The JSON-RPC error: the failure answer of every MCP request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json/value.hpp"

namespace qm::mcp {

struct ErrorData {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // never set by this server

  static constexpr std::int32_t PARSE_ERROR = -32700;
  static constexpr std::int32_t INVALID_REQUEST = -32600;
  static constexpr std::int32_t METHOD_NOT_FOUND = -32601;
  static constexpr std::int32_t INVALID_PARAMS = -32602;
  static constexpr std::int32_t INTERNAL_ERROR = -32603;

  static ErrorData internal(std::string message) { return {INTERNAL_ERROR, std::move(message), {}}; }
  static ErrorData invalid_params(std::string message) { return {INVALID_PARAMS, std::move(message), {}}; }
  static ErrorData method_not_found(std::string method) { return {METHOD_NOT_FOUND, std::move(method), {}}; }
};

}  // namespace qm::mcp
