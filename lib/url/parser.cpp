// The URL Standard's basic URL parser: a state machine over the bytes of
// the input, filling a record of components that is then serialized once.
// Non-ASCII bytes are always percent-encoded or handed to the host parser,
// so working on UTF-8 bytes gives the same result as on code points.
#include <cstdint>
#include <algorithm>
#include <limits>

#include "lib/text/ascii.hpp"
#include "lib/text/utf8.hpp"
#include "lib/url/host.hpp"
#include "lib/url/percent.hpp"
#include "lib/url/scheme.hpp"
#include "lib/url/url.hpp"

namespace qm::url {

namespace {

constexpr int eof = -1;

// Letters are ASCII only; the bytes of a UTF-8 sequence are 0x80 and above, so they never count as
// scheme or drive letters.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Segments are compared as buffered, so "%2e" in any case (".%2E", "%2E%2e") counts as a dot;
// "..." or "%2e%2e%2e" do not.
bool is_single_dot(std::string_view s) { return s == "." || text::ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
         text::ascii_iequals(s, "%2e%2e");
}

// Accepts "c:" and "c|"; only the ':' form is normalized, and the path state turns '|' into ':'
// for the first segment of a file path.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// A drive letter must end the text or be followed by a separator, query or fragment: "c:/x" and
// "c:" qualify, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

// The components of a URL while it is being parsed or changed. The path is
// held serialized: each segment preceded by "/" (so "" is the empty list and
// "/" the list holding one empty segment), or the opaque path itself.
struct Record {
  std::string scheme;
  // Assigning `scheme` directly would leave this stale; set_scheme keeps the two in step.
  bool is_special = false;  // follows `scheme`, asked for at every byte
  std::string username;
  std::string password;
  bool has_host = false;
  HostKind host_kind = HostKind::none;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool opaque_path = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  void set_scheme(std::string_view s) {
    scheme = s;
    is_special = is_special_scheme(scheme);
  }
  bool special() const { return is_special; }
  bool includes_credentials() const { return !username.empty() || !password.empty(); }

  // Skips the leading '/' and stops at the next one, so "/c:/a" gives "c:" and "" gives an empty
  // view.
  std::string_view first_segment() const {
    if (path.empty()) return {};
    std::string_view p = std::string_view(path).substr(1);
    return p.substr(0, p.find('/'));
  }
  bool path_has_one_segment() const { return !path.empty() && path.find('/', 1) == std::string::npos; }
  // Drops the last segment: "/a/b" becomes "/a" and "/a" becomes "". A file path whose only
  // segment is a normalized drive letter ("/c:") is kept, so ".." cannot climb above the drive.
  void shorten_path() {
    if (scheme == "file" && path_has_one_segment() && is_normalized_windows_drive_letter(first_segment())) return;
    if (!path.empty()) path.erase(path.rfind('/'));
  }
  void copy_host(const Record& b) {
    has_host = b.has_host;
    host_kind = b.host_kind;
    host = b.host;
  }
  // File URLs take only the host from a base (copy_host), because they carry no credentials or
  // port.
  void copy_authority(const Record& b) {
    username = b.username;
    password = b.password;
    copy_host(b);
    port = b.port;
  }
  void copy_path_and_query(const Record& b) {
    path = b.path;
    has_query = b.has_query;
    query = b.query;
  }
  void drop_query() {
    has_query = false;
    query.clear();
  }
  void set_host(ParsedHost h) {
    has_host = true;
    host_kind = h.kind;
    host = std::move(h.text);
  }
  // An empty domain host: it serializes as "//" with nothing after it, unlike a URL with no host
  // at all.
  void set_empty_host() {
    has_host = true;
    host_kind = HostKind::domain;
    host.clear();
  }
};

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

class Parser {
 public:
  // Whole-URL parse.
  static std::expected<Url, ParseError> parse(std::string_view input, const Url* base);
  // Host or hostname setter on `url`.
  static std::expected<void, ParseError> set_host(Url& url, std::string_view input, State override_state);

 private:
  // Holds `url` by reference and writes into it as it goes; the Record and the input text must
  // outlive the Parser.
  Parser(std::string_view input, const Record* base, Record& url, std::optional<State> stateoverride)
      : s_(input), base_(base), url_(url), override_(stateoverride) {}

  static Record to_record(const Url& url);
  static std::expected<Url, ParseError> serialize(const Record& r);

  // Any position before the start or at or past the end reads as eof. Bytes come back as 0 to 255,
  // so a non-ASCII byte cannot be mistaken for eof.
  int at(std::int64_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < s_.size() ? static_cast<unsigned char>(s_[i]) : eof;
  }
  // The bytes after the pointer. With the pointer at -1, after a restart, this is the whole input.
  std::string_view remaining() const {
    std::size_t from = static_cast<std::size_t>(p_ + 1);
    return from <= s_.size() ? s_.substr(from) : std::string_view{};
  }
  std::string_view from_pointer() const {
    std::size_t from = static_cast<std::size_t>(p_);
    return from <= s_.size() ? s_.substr(from) : std::string_view{};
  }

  // The bytes from the pointer up to the next of `stops` (at least the one
  // at the pointer); the pointer is left on the last of them.
  std::string_view run_until(std::string_view stops) {
    // The search starts one past the pointer, so the byte at the pointer is taken even when it is
    // itself a stop. For "ab@c" with the pointer on 'a' and stop "@", it returns "ab" and leaves
    // the pointer on 'b', so run's ++p_ lands on '@'.
    std::size_t from = static_cast<std::size_t>(p_);
    std::size_t end = std::min(s_.find_first_of(stops, from + 1), s_.size());
    p_ = static_cast<std::int64_t>(end) - 1;
    return s_.substr(from, end - from);
  }

  // At "?" or "#": starts the query or the fragment and switches to its state.
  bool enter_query_or_fragment(int c, State& state) {
    // Clearing drops any query or fragment copied from a base, so "?x" against a base with a query
    // replaces it rather than appending.
    if (c == '?') {
      url_.has_query = true;
      url_.query.clear();
      state = State::query;
      return true;
    }
    if (c == '#') {
      url_.has_fragment = true;
      url_.fragment.clear();
      state = State::fragment;
      return true;
    }
    return false;
  }

  // Runs the state machine; an empty success also stands for the setters'
  // early "return".
  std::expected<void, ParseError> run(State state);

  // What a state does with the byte `c` at the pointer: go on with the next
  // byte, stop (a setter's early "return") or fail with `error_`. One
  // function per group of states.
  enum class Step { go_on, stop, failed };
  Step fail(ParseError e) {
    error_ = e;
    return Step::failed;
  }
  Step step(int c, State& state);
  Step scheme_step(int c, State& state);
  Step relative_step(int c, State& state);
  Step authority_step(int c, State& state);
  Step host_step(int c, State& state);
  Step port_step(int c, State& state);
  Step file_step(int c, State& state);
  Step path_step(int c, State& state);
  Step query_step(int c, State& state);
  Step fragment_step(int c);

  std::string_view s_;
  const Record* base_;
  Record& url_;
  std::optional<State> override_;
  std::int64_t p_ = 0;
  std::string buffer_;
  ParseError error_ = ParseError::empty_host;  // meaningful after Step::failed
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// Each pass hands the byte at the pointer to the current state. A state that steps the pointer
// back at eof gets eof again in its new state, because p_ drops below n. A stop returns success
// with the record as far as it got.
std::expected<void, ParseError> Parser::run(State state) {
  const auto n = static_cast<std::int64_t>(s_.size());
  for (;; ++p_) {
    const Step done = step(at(p_), state);
    if (done == Step::failed) return std::unexpected(error_);
    // The loop ends only after the byte at position n, the eof, has been handled, so every state
    // sees an end of input.
    if (done == Step::stop || p_ >= n) return {};
  }
}

// The groups are forced inline and share run()'s `state`, so that the loop
// over the bytes keeps the state in a register and the group switches fold
// into the one in step().
[[gnu::always_inline]] inline Parser::Step Parser::step(int c, State& state) {
  // Dispatches by state group. Each group gets `state` by reference and may change it for the next
  // byte.
  switch (state) {
    case State::scheme_start:
    case State::scheme:
    case State::no_scheme: return scheme_step(c, state);
    case State::special_relative_or_authority:
    case State::path_or_authority:
    case State::relative:
    case State::relative_slash: return relative_step(c, state);
    case State::special_authority_slashes:
    case State::special_authority_ignore_slashes:
    case State::authority: return authority_step(c, state);
    case State::host:
    case State::hostname: return host_step(c, state);
    case State::port: return port_step(c, state);
    case State::file:
    case State::file_slash:
    case State::file_host: return file_step(c, state);
    case State::path_start:
    case State::path:
    case State::opaque_path: return path_step(c, state);
    case State::query: return query_step(c, state);
    case State::fragment: return fragment_step(c);
  }
  return Step::stop;  // not reached: every state is handled above
}

// scheme start, scheme and no scheme.
[[gnu::always_inline]] inline Parser::Step Parser::scheme_step(int c, State& state) {
  // A first byte that is not a letter means no scheme. The pointer steps back so no_scheme sees
  // that same byte.
  switch (state) {
    case State::scheme_start:
      if (is_alpha(c)) {
        buffer_.push_back(text::ascii_lower(static_cast<char>(c)));
        state = State::scheme;
      } else {
        state = State::no_scheme;
        --p_;
      }
      break;

    case State::scheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(text::ascii_lower(static_cast<char>(c)));
      } else if (c == ':') {
        // From here on the scheme decides the route: file, then special with a base of the same
        // scheme, then other special, then non-special followed by "/" (that slash is consumed),
        // and else an opaque path.
        url_.set_scheme(buffer_);
        buffer_.clear();
        if (url_.scheme == "file") {
          state = State::file;
        } else if (url_.special() && base_ && base_->scheme == url_.scheme) {
          state = State::special_relative_or_authority;
        } else if (url_.special()) {
          state = State::special_authority_slashes;
        } else if (remaining().starts_with('/')) {
          state = State::path_or_authority;
          ++p_;
        } else {
          url_.opaque_path = true;
          url_.path.clear();
          state = State::opaque_path;
        }
      } else {
        // Not a scheme after all, for example "ab/c" or "abc" with no colon. The whole input is
        // read again from its first byte as a relative reference, since p_ = -1 becomes 0 after
        // the loop's increment.
        buffer_.clear();
        state = State::no_scheme;
        p_ = -1;
      }
      break;

    default:  // no scheme
      // With a base whose path is opaque, only a fragment ("#x") can resolve. It keeps the base's
      // scheme, path and query and starts a new fragment.
      if (!base_) return fail(ParseError::relative_url_without_base);
      if (base_->opaque_path && c != '#') return fail(ParseError::relative_url_with_cannot_be_a_base_base);
      if (base_->opaque_path) {
        url_.set_scheme(base_->scheme);
        url_.path = base_->path;
        url_.opaque_path = true;
        url_.has_query = base_->has_query;
        url_.query = base_->query;
        url_.has_fragment = true;
        url_.fragment.clear();
        state = State::fragment;
      } else if (base_->scheme != "file") {
        state = State::relative;
        --p_;
      } else {
        state = State::file;
        --p_;
      }
      break;
  }
  return Step::go_on;
}

// special relative or authority, path or authority, relative and relative
// slash: whether an authority follows or the base's is taken.
[[gnu::always_inline]] inline Parser::Step Parser::relative_step(int c, State& state) {
  switch (state) {
    case State::special_relative_or_authority:
      // "//" after a scheme that matches the base starts a new authority. Anything else resolves
      // against the base in the relative state.
      if (c == '/' && remaining().starts_with('/')) {
        state = State::special_authority_ignore_slashes;
        ++p_;
      } else {
        state = State::relative;
        --p_;
      }
      break;

    case State::path_or_authority:
      // The scheme state already consumed the first '/', so a second one means an authority;
      // otherwise the byte is read again as part of the path.
      if (c == '/') {
        state = State::authority;
      } else {
        state = State::path;
        --p_;
      }
      break;

    case State::relative:
      url_.set_scheme(base_->scheme);
      if (c == '/' || (url_.special() && c == '\\')) {
        state = State::relative_slash;
      } else {
        url_.copy_authority(*base_);
        url_.copy_path_and_query(*base_);
        if (!enter_query_or_fragment(c, state) && c != eof) {
          url_.drop_query();
          url_.shorten_path();
          state = State::path;
          --p_;
        }
      }
      break;

    default:  // relative slash
      if (url_.special() && (c == '/' || c == '\\')) {
        state = State::special_authority_ignore_slashes;
      } else if (c == '/') {
        state = State::authority;
      } else {
        url_.copy_authority(*base_);
        state = State::path;
        --p_;
      }
      break;
  }
  return Step::go_on;
}

// special authority slashes, special authority ignore slashes and
// authority: the user information up to the host.
[[gnu::always_inline]] inline Parser::Step Parser::authority_step(int c, State& state) {
  switch (state) {
    case State::special_authority_slashes:
      // Two slashes are skipped at once. Otherwise the byte is read again by the ignore-slashes
      // state, which skips any run of '/' and '\'.
      state = State::special_authority_ignore_slashes;
      if (c == '/' && remaining().starts_with('/')) ++p_;
      else --p_;
      break;

    case State::special_authority_ignore_slashes:
      if (c != '/' && c != '\\') {
        state = State::authority;
        --p_;
      }
      break;

    default:  // authority
      if (c == '@') {
        // A later '@' means the earlier one belonged to the user information, so it goes in as
        // "%40" ahead of the bytes buffered since.
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        // password_token_seen_ persists across '@'s, so only the first ':' in all the user
        // information splits username from password; later colons are encoded into the password.
        for (char b : buffer_) {
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(b),
                         userinfo_set);
        }
        buffer_.clear();
      } else if (c == eof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
        // The pointer goes back over the buffered raw bytes and one more, so the host state
        // re-reads them from their first byte. In "user@h/" at '/' (index 6) with buffer "h" it
        // moves to 4, and the next pass reads 'h' at 5. Without an '@', the whole authority is
        // re-read as the host.
        if (at_sign_seen_ && buffer_.empty()) return fail(ParseError::empty_host);
        p_ -= static_cast<std::int64_t>(buffer_.size()) + 1;
        buffer_.clear();
        state = State::host;
      } else {
        buffer_.append(run_until(url_.special() ? "@/?#\\" : "@/?#"));
      }
      break;
  }
  return Step::go_on;
}

// host and hostname.
[[gnu::always_inline]] inline Parser::Step Parser::host_step(int c, State& state) {
  // A setter on a file URL hands its input to the file host state, which applies the file rules
  // (such as "localhost").
  if (override_ && url_.scheme == "file") {
    --p_;
    state = State::file_host;
  } else if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return fail(ParseError::empty_host);
    // The hostname setter takes no port, so a ':' outside brackets fails it.
    if (override_ == State::hostname) return fail(ParseError::invalid_port);
    auto host = parse_host(buffer_, url_.special());
    if (!host) return fail(host.error());
    url_.set_host(std::move(*host));
    buffer_.clear();
    state = State::port;
  } else if (c == eof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
    --p_;
    // The pointer is stepped back so path_start sees the terminator. Special schemes need a
    // non-empty host. A setter also refuses to empty the host of a URL that has credentials or a
    // port.
    if (url_.special() && buffer_.empty()) return fail(ParseError::empty_host);
    if (override_ && buffer_.empty() && (url_.includes_credentials() || url_.port)) return fail(ParseError::empty_host);
    auto host = parse_host(buffer_, url_.special());
    if (!host) return fail(host.error());
    url_.set_host(std::move(*host));
    buffer_.clear();
    state = State::path_start;
    if (override_) return Step::stop;
  } else if (c == '[' || c == ']') {
    // Brackets are kept in the text for parse_host. Between them, colons belong to an IPv6 address
    // and do not start a port.
    inside_brackets_ = c == '[';
    buffer_.push_back(static_cast<char>(c));
  } else {
    buffer_.append(run_until(url_.special() ? ":[]/?#\\" : ":[]/?#"));
  }
  return Step::go_on;
}

// port.
[[gnu::always_inline]] inline Parser::Step Parser::port_step(int c, State& state) {
  // The digits collect in the buffer. A setter stops at any non-digit and keeps the digits before
  // it, while a whole-URL parse fails on one.
  if (is_digit(c)) {
    buffer_.push_back(static_cast<char>(c));
  } else if (c == eof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\') || override_) {
    if (!buffer_.empty()) {
      // The bound is checked after each digit, so a long run of digits fails early: "65536" fails
      // on its last digit. A port equal to default_port for the scheme is cleared.
      std::uint32_t port = 0;
      for (char d : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        if (port > 65535) return fail(ParseError::invalid_port);
      }
      auto fallback = default_port(url_.scheme);
      if (fallback && *fallback == port) url_.port.reset();
      else url_.port = static_cast<std::uint16_t>(port);
      buffer_.clear();
      if (override_) return Step::stop;
    }
    // A setter with no digits after ':' fails here. The host it set before stays in the record.
    if (override_) return fail(ParseError::invalid_port);
    state = State::path_start;
    --p_;
  } else {
    return fail(ParseError::invalid_port);
  }
  return Step::go_on;
}

// file, file slash and file host.
[[gnu::always_inline]] inline Parser::Step Parser::file_step(int c, State& state) {
  switch (state) {
    case State::file:
      // Every route into the file state starts with an empty host, which a base or an authority
      // may replace.
      url_.set_scheme("file");
      url_.set_empty_host();
      if (c == '/' || c == '\\') {
        state = State::file_slash;
      } else if (base_ && base_->scheme == "file") {
        url_.copy_host(*base_);
        url_.copy_path_and_query(*base_);
        if (!enter_query_or_fragment(c, state) && c != eof) {
          url_.drop_query();
          if (!starts_with_windows_drive_letter(from_pointer())) url_.shorten_path();
          else url_.path.clear();
          state = State::path;
          --p_;
        }
      } else {
        state = State::path;
        --p_;
      }
      break;

    case State::file_slash:
      if (c == '/' || c == '\\') {
        state = State::file_host;
      } else {
        if (base_ && base_->scheme == "file") {
          url_.copy_host(*base_);
          if (!starts_with_windows_drive_letter(from_pointer()) &&
              is_normalized_windows_drive_letter(base_->first_segment())) {
            url_.path.push_back('/');
            url_.path += base_->first_segment();
          }
        }
        state = State::path;
        --p_;
      }
      break;

    default:  // file host
      if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        if (!override_ && is_windows_drive_letter(buffer_)) {
          // The drive letter quirk: the buffer becomes the first segment.
          state = State::path;
        } else if (buffer_.empty()) {
          url_.set_empty_host();
          if (override_) return Step::stop;
          state = State::path_start;
        } else {
          auto host = parse_host(buffer_, url_.special());
          if (!host) return fail(host.error());
          // "localhost" is stored as the empty host.
          if (host->text == "localhost") host->text.clear();
          url_.set_host(std::move(*host));
          if (override_) return Step::stop;
          buffer_.clear();
          state = State::path_start;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      break;
  }
  return Step::go_on;
}

// path start, path and opaque path.
[[gnu::always_inline]] inline Parser::Step Parser::path_step(int c, State& state) {
  switch (state) {
    case State::path_start:
      // Special schemes consume one leading '/' or '\' here, since the path state writes the '/'
      // before each segment.
      if (url_.special()) {
        state = State::path;
        if (c != '/' && c != '\\') --p_;
      } else if (!override_ && (c == '?' || c == '#')) {
        enter_query_or_fragment(c, state);
      } else if (c != eof) {
        state = State::path;
        if (c != '/') --p_;
      } else if (override_ && !url_.has_host) {
        url_.path.push_back('/');
      }
      break;

    case State::path: {
      const bool slash = c == '/' || (url_.special() && c == '\\');
      if (c == eof || slash || (!override_ && (c == '?' || c == '#'))) {
        // "/a/.." at eof becomes "" and then "/", and "/a/../b" becomes "/b". A single dot at the
        // end leaves an empty last segment ("/a/." gives "/a/"), while one before a slash adds
        // nothing.
        if (is_double_dot(buffer_)) {
          url_.shorten_path();
          if (!slash) url_.path.push_back('/');
        } else if (is_single_dot(buffer_) && !slash) {
          url_.path.push_back('/');
        } else if (!is_single_dot(buffer_)) {
          // Only the first segment of a file path is normalized from "c|" to "c:".
          if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
          url_.path.push_back('/');
          url_.path += buffer_;
        }
        buffer_.clear();
        enter_query_or_fragment(c, state);
      } else {
        // The rest of the segment in one step.
        std::size_t end = static_cast<std::size_t>(p_) + 1;
        while (end < s_.size()) {
          char d = s_[end];
          if (d == '/' || (url_.special() && d == '\\') || (!override_ && (d == '?' || d == '#'))) break;
          ++end;
        }
        append_encoded(buffer_, s_.substr(p_, end - p_), path_set);
        p_ = static_cast<std::int64_t>(end) - 1;
      }
      break;
    }

    default:  // opaque path
      if (enter_query_or_fragment(c, state)) break;
      // A space right before '?' or '#' becomes "%20", so it is not left as the last byte of the
      // path. Other spaces stay as they are.
      if (c == ' ') {
        int next = at(p_ + 1);
        if (next == '?' || next == '#') url_.path += "%20";
        else url_.path.push_back(' ');
      } else if (c != eof) {
        append_encoded(url_.path, static_cast<unsigned char>(c), c0_control_set);
      }
      break;
  }
  return Step::go_on;
}

[[gnu::always_inline]] inline Parser::Step Parser::query_step(int c, State& state) {
  // The raw query is buffered up to '#' (or the end for a setter) and encoded with one set, chosen
  // by whether the scheme is special, when '#' or eof arrives.
  if ((!override_ && c == '#') || c == eof) {
    append_encoded(url_.query, buffer_, url_.special() ? special_query_set : query_set);
    buffer_.clear();
    if (c == '#') enter_query_or_fragment(c, state);
  } else {
    std::size_t end = override_ ? s_.size() : std::min(s_.find('#', p_), s_.size());
    buffer_.append(s_.substr(p_, end - p_));
    p_ = static_cast<std::int64_t>(end) - 1;
  }
  return Step::go_on;
}

[[gnu::always_inline]] inline Parser::Step Parser::fragment_step(int c) {
  // The fragment is the rest of the input, encoded at once. The pointer moves to the last byte, so
  // the next pass sees eof.
  if (c != eof) {
    append_encoded(url_.fragment, s_.substr(p_), fragment_set);
    p_ = static_cast<std::int64_t>(s_.size()) - 1;
  }
  return Step::go_on;
}

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Drops tabs and newlines (and, for a whole URL, leading and trailing C0
// controls and spaces), and makes the text valid UTF-8. Copies only when
// something changes.
std::string_view clean_input(std::string_view input, bool trim, std::string& storage) {
  // Only whole URLs are trimmed. The setters keep their leading and trailing bytes, apart from
  // tabs and newlines.
  if (trim) {
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  }
  // A first pass only checks, so input without tabs or newlines is never copied.
  bool needs_copy = false;
  for (char c : input) needs_copy = needs_copy || is_tab_or_newline(c);
  if (needs_copy) {
    storage.reserve(input.size());
    for (char c : input)
      if (!is_tab_or_newline(c)) storage.push_back(c);
    input = storage;
  }
  // Input that is not valid UTF-8 is replaced by text::replace_invalid_utf8's result. The bytes
  // then stay valid UTF-8 for parse_host.
  if (!text::valid_utf8(input)) {
    storage = text::replace_invalid_utf8(input);
    input = storage;
  }
  return input;
}

}  // namespace

std::expected<Url, ParseError> Parser::parse(std::string_view input, const Url* base) {
  // The Url keeps component offsets as 32-bit values, so longer input is refused before any work.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ParseError::overflow);
  std::string storage;
  input = clean_input(input, true, storage);
  std::optional<Record> base_record;
  // The base is taken apart into a Record so that the states can copy its fields.
  if (base) base_record = to_record(*base);
  Record url;
  Parser parser(input, base_record ? &*base_record : nullptr, url, std::nullopt);
  // The buffer never needs more than the cleaned input, so one reservation covers it.
  parser.buffer_.reserve(input.size());
  auto done = parser.run(State::scheme_start);
  if (!done) return std::unexpected(done.error());
  return serialize(url);
}

std::expected<void, ParseError> Parser::set_host(Url& url, std::string_view input, State override_state) {
  // A URL with an opaque path takes no host.
  if (url.cannot_be_a_base()) return std::unexpected(ParseError::set_host_on_cannot_be_a_base_url);
  std::string storage;
  input = clean_input(input, false, storage);
  Record record = to_record(url);
  Parser parser(input, nullptr, record, override_state);
  auto done = parser.run(override_state);
  // Like the URL Standard's setters, a failing port keeps the host already set.
  auto serialized = serialize(record);
  if (!serialized) return std::unexpected(serialized.error());
  url = std::move(*serialized);
  return done;
}

// A URL without a password gives an empty one, so includes_credentials works on both strings
// alike.
Record Parser::to_record(const Url& url) {
  Record r;
  r.set_scheme(url.scheme());
  r.username = url.username();
  r.password = url.password().value_or("");
  if (auto host = url.host_str()) {
    r.has_host = true;
    r.host_kind = url.host();
    r.host = *host;
  }
  r.port = url.port();
  r.path = url.path();
  r.opaque_path = url.cannot_be_a_base();
  if (auto q = url.query()) {
    r.has_query = true;
    r.query = *q;
  }
  if (auto f = url.fragment()) {
    r.has_fragment = true;
    r.fragment = *f;
  }
  return r;
}

std::expected<Url, ParseError> Parser::serialize(const Record& r) {
  // The 16 bytes cover the separators and up to five port digits. The check keeps every offset
  // below the 32-bit limit.
  std::size_t size = r.scheme.size() + r.username.size() + r.password.size() + r.host.size() + r.path.size() +
                     r.query.size() + r.fragment.size() + 16;
  if (size > std::numeric_limits<std::uint32_t>::max() - 1) return std::unexpected(ParseError::overflow);
  Url u;
  std::string& t = u.text_;
  t.reserve(size);
  t += r.scheme;
  u.scheme_end_ = static_cast<std::uint32_t>(t.size());
  t.push_back(':');
  if (r.has_host) {
    u.has_authority_ = true;
    t += "//";
    t += r.username;
    // The username ends where the password or '@' would start. '@' is written only when there are
    // credentials.
    u.username_end_ = static_cast<std::uint32_t>(t.size());
    if (!r.password.empty()) {
      t.push_back(':');
      t += r.password;
    }
    if (r.includes_credentials()) t.push_back('@');
    u.host_start_ = static_cast<std::uint32_t>(t.size());
    t += r.host;
    u.host_end_ = static_cast<std::uint32_t>(t.size());
    u.host_kind_ = r.host_kind;
    if (r.port) {
      t.push_back(':');
      t += std::to_string(*r.port);
    }
    u.port_ = r.port;
  } else {
    // Without a host, the username end and host offsets sit at the same point after "scheme:", so
    // those components read as empty.
    u.username_end_ = static_cast<std::uint32_t>(t.size());
    // "/." keeps a path starting with "//" from reading as an authority.
    if (!r.opaque_path && r.path.starts_with("//")) t += "/.";
    // The host offsets come after any "/.", so "/." is part of neither host nor path: "s:" with
    // path "//x" becomes "s:/.//x".
    u.host_start_ = u.host_end_ = static_cast<std::uint32_t>(t.size());
  }
  u.path_start_ = static_cast<std::uint32_t>(t.size());
  t += r.path;
  u.opaque_path_ = r.opaque_path;
  if (r.has_query) {
    // The query and fragment offsets point at their '?' and '#' markers.
    u.query_start_ = static_cast<std::uint32_t>(t.size());
    t.push_back('?');
    t += r.query;
  }
  if (r.has_fragment) {
    u.fragment_start_ = static_cast<std::uint32_t>(t.size());
    t.push_back('#');
    t += r.fragment;
  }
  return u;
}

// A parse without a base: a reference with no scheme fails with relative_url_without_base.
std::expected<Url, ParseError> parse(std::string_view input) { return Parser::parse(input, nullptr); }

std::expected<Url, ParseError> parse(std::string_view input, const Url& base) { return Parser::parse(input, &base); }

// The host state lets an optional port follow the host.
std::expected<void, ParseError> Url::set_host(std::string_view host) {
  return Parser::set_host(*this, host, State::host);
}

// The hostname state fails on a ':' outside brackets, so no port can be set this way.
std::expected<void, ParseError> Url::set_hostname(std::string_view hostname) {
  return Parser::set_host(*this, hostname, State::hostname);
}

}  // namespace qm::url
