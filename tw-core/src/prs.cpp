/*
 * Reads commit-status JSON into CommitStatusLenient and CombinedStatusLenient through tables that
 * pair JSON names with member pointers. read_record accepts either an object, with members in any
 * order, unknown ones skipped and duplicates refused, or an array whose elements fill members by
 * position. Each member goes through read_member, where null empties the optional, and then to the
 * read_item overload for its type. A nested list reads its elements back through read_value, and
 * so through read_record. read_document reads one record and requires the input to end after it;
 * from_response adds the empty-body and structure-error cases.
 */
#include "tw-core/src/prs.hpp"

#include <bitset>
#include <tuple>

#include "lib/forgejo/record.hpp"
#include "lib/json/reader.hpp"

namespace qm::forgejo::record {

// The order of entries here also fixes each member's position in the array form.
template <>
struct Table<core::CommitStatusLenient> {
  using R = core::CommitStatusLenient;
  static constexpr std::string_view expected = "struct CommitStatusLenient";
  static constexpr auto members = std::tuple{
      member("context", &R::context),
      member("description", &R::description),
      member("status", &R::status),
      member("target_url", &R::target_url),
  };
};

template <>
struct Table<core::CombinedStatusLenient> {
  using R = core::CombinedStatusLenient;
  static constexpr std::string_view expected = "struct CombinedStatusLenient";
  static constexpr auto members = std::tuple{member("statuses", &R::statuses)};
};

}  // namespace qm::forgejo::record

namespace qm::core {

namespace {

using forgejo::CommitStatusState;
using forgejo::record::EnumNames;
using forgejo::record::Table;

Result<void> read_item(json::Reader& r, std::string& out) {
  QM_TRY(out, r.read_string());
  return {};
}

// Index i in EnumNames becomes enumerator i, so the names must be listed in the enumerators'
// order.
Result<void> read_item(json::Reader& r, CommitStatusState& out) {
  QM_TRY(auto token, r.peek_value());
  if (token != json::Token::string) return fail(r.invalid_type("enum CommitStatusState"));
  QM_TRY(const std::string name, r.read_string());
  const auto& names = EnumNames<CommitStatusState>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      out = static_cast<CommitStatusState>(i);
      return {};
    }
  }
  // The report gives the unknown text and the table's first five names as the expected ones.
  return fail(r.error(json::unknown_variant(name, {names[0], names[1], names[2], names[3], names[4]})));
}

// Each element is appended default-constructed and then filled in place by read_value.
Result<void> read_item(json::Reader& r, std::vector<CommitStatusLenient>& out) {
  QM_TRY_VOID(r.begin_array("a sequence"));
  while (true) {
    QM_TRY(const bool more, r.next_element());
    if (!more) break;
    QM_TRY_VOID(read_value(r, out.emplace_back()));
  }
  return r.end_array();
}

// Null or nothing leaves the member absent.
template <class T>
Result<void> read_member(json::Reader& r, std::optional<T>& out) {
  // Any token other than null is read into a newly engaged optional by the matching read_item.
  QM_TRY(auto token, r.peek_value());
  if (token == json::Token::null) {
    out.reset();
    return r.skip_value();
  }
  return read_item(r, out.emplace());
}

template <class R>
Result<void> read_record(json::Reader& r, R& out) {
  constexpr auto& members = Table<R>::members;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(members)>>;
  QM_TRY(auto token, r.peek_value());
  if (token == json::Token::object) {
    QM_TRY_VOID(r.begin_object(Table<R>::expected));
    // One bit per table entry, indexed by the entry's position in the tuple.
    std::bitset<count> seen;
    while (true) {
      QM_TRY(auto key, r.next_key());
      if (!key) break;
      std::optional<Result<void>> read;
      std::size_t index = 0;
      // Runs once per entry through the fold below; index counts entries so that it matches each
      // entry's position, and only the first name match sets read.
      auto try_member = [&](const auto& entry) {
        if (!read && entry.name == *key) {
          if (seen[index]) {
            read = fail(r.fail_in_object(json::duplicate_field(entry.name)));
          } else {
            seen.set(index);
            auto colon = r.colon();
            // A failed colon becomes the result, and the member's value is not read.
            read = colon ? read_member(r, out.*entry.ptr) : std::move(colon);
          }
        }
        ++index;
      };
      std::apply([&](const auto&... entry) { (try_member(entry), ...); }, members);
      // No entry matched, so the key is unknown and its value is skipped.
      if (!read) {
        QM_TRY_VOID(r.colon());
        read = r.skip_value();
      }
      // A duplicate, a bad colon or a bad member value stops the whole record.
      QM_TRY_VOID(std::move(*read));
    }
    return r.end_object();
  }
  if (token == json::Token::array) {
    QM_TRY_VOID(r.begin_array(Table<R>::expected));
    bool more = true;
    // Once next_element reports the end, the remaining entries are left alone, so a short array
    // leaves its trailing members as they were.
    auto next_member = [&](const auto& entry) -> Result<void> {
      if (!more) return {};
      QM_TRY(more, r.next_element());
      if (!more) return {};
      return read_member(r, out.*entry.ptr);
    };
    std::optional<Report> failure;
    // A fold cannot return early, so step ignores every entry after the first failure.
    auto step = [&](const auto& entry) {
      if (failure) return;
      if (auto read = next_member(entry); !read) failure = std::move(read.error());
    };
    std::apply([&](const auto&... entry) { (step(entry), ...); }, members);
    if (failure) return fail(std::move(*failure));
    return r.end_array();
  }
  // Neither object nor array: the type mismatch names the record's expected description.
  return fail(r.invalid_type(Table<R>::expected));
}

template <class R>
Result<R> read_document(std::string_view document) {
  json::Reader r(document);
  // Default-constructed, so any member that is never read keeps its default.
  R out;
  QM_TRY_VOID(read_value(r, out));
  // Any content after the record fails the read.
  QM_TRY_VOID(r.end());
  return out;
}

}  // namespace

Result<void> read_value(json::Reader& r, CommitStatusLenient& out) { return read_record(r, out); }
Result<void> read_value(json::Reader& r, CombinedStatusLenient& out) { return read_record(r, out); }

Result<CommitStatusLenient> CommitStatusLenient::from_json(std::string_view document) {
  return read_document<CommitStatusLenient>(document);
}

Result<CombinedStatusLenient> CombinedStatusLenient::from_json(std::string_view document) {
  return read_document<CombinedStatusLenient>(document);
}

std::expected<CombinedStatusLenient, forgejo::StructureError> CombinedStatusLenient::from_response(
    httpclient::Response response, bool has_body) {
  // A missing body is reported as an empty response, not as a JSON error.
  if (!has_body) return std::unexpected(forgejo::StructureError::empty_response());
  auto read = from_json(response.body);
  // The structure error keeps both the parse message and the raw body, moved out of the response
  // this function owns.
  if (!read) return std::unexpected(forgejo::StructureError::json(read.error().message(), std::move(response.body)));
  return std::move(*read);
}

// Checks at compile time that the type satisfies forgejo::FromResponse.
static_assert(forgejo::FromResponse<CombinedStatusLenient>);

}  // namespace qm::core
