/*
 * Answers questions about a Value from its variant: its kind, conversions between the two integer
 * storages and double, object member lookup, and equality that compares integers by value, not by
 * storage.
 */
#include "lib/json/value.hpp"

#include <limits>

namespace qm::json {

Kind Value::kind() const {
  // The case numbers follow the order of the alternatives in Storage. Both int64 and uint64 report
  // as integer.
  switch (v_.index()) {
    case 0: return Kind::null;
    case 1: return Kind::boolean;
    case 2:
    case 3: return Kind::integer;
    case 4: return Kind::number;
    case 5: return Kind::string;
    case 6: return Kind::array;
    default: return Kind::object;
  }
}

double Value::as_double() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::get<double>(v_);
}

bool Value::get_i64(std::int64_t& out) const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    out = *i;
    return true;
  }
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    // A uint64 above the int64 maximum does not fit; for example, 2^63 gives false and leaves
    // `out` untouched.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(*u);
    return true;
  }
  return false;
}

bool Value::get_u64(std::uint64_t& out) const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    out = *u;
    return true;
  }
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    // A negative int64 has no uint64 view, so -1 gives false.
    if (*i < 0) return false;
    out = static_cast<std::uint64_t>(*i);
    return true;
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  auto* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  // Object's std::less<> comparator lets the string_view key be looked up without building a
  // std::string.
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) {
  // Integers stored differently can still be equal: int64 3 and uint64 3 match through get_i64.
  // For -1 against 2^63, both views fail, so the result is false.
  if (a.is_integer() && b.is_integer()) {
    std::int64_t x, y;
    std::uint64_t ux, uy;
    if (a.get_i64(x) && b.get_i64(y)) return x == y;
    if (a.get_u64(ux) && b.get_u64(uy)) return ux == uy;
    return false;
  }
  // Every other pair compares by variant alternative and content, so integer 1 and double 1.0 are
  // unequal.
  return a.v_ == b.v_;
}

}  // namespace qm::json
