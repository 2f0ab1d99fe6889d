/*
 * Tests for the encoding library, each independent of the others. Labels are looked up with
 * for_label, checked against a JSON data file and against hand-made edge cases. decode turns bytes
 * in a named encoding into UTF-8, honouring byte-order marks and putting a replacement for each
 * error. utf8_lossy and charset_parameter are checked on their own inputs. The parametrized Decode
 * suite takes each test's name from the case's `what` field.
 */
#include "lib/encoding/encoding.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/encoding/media_type.hpp"
#include "lib/json/parse.hpp"

namespace qm::encoding {
namespace {

using namespace std::string_literals;

TEST(ForLabel, EveryLabelOfTheStandardNamesItsEncoding) {
  // The file is opened in binary mode and read whole, so no newline translation alters what
  // json::parse sees.
  std::ifstream in(QM_TESTDATA_DIR "/encoding/encodings.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto groups = json::parse(text.str());
  ASSERT_TRUE(groups) << groups.error().message();
  int seen = 0;
  // The data nests as groups, then encodings, then labels. Every label must resolve to the name of
  // the encoding that lists it, and the ASSERT stops at the first label that does not resolve.
  for (const auto& group : groups->as_array()) {
    for (const auto& enc : group.as_object().at("encodings").as_array()) {
      const std::string& name = enc.as_object().at("name").as_string();
      for (const auto& label : enc.as_object().at("labels").as_array()) {
        auto found = for_label(label.as_string());
        ASSERT_TRUE(found) << label.as_string();
        EXPECT_EQ(found->name, name) << label.as_string();
        ++seen;
      }
    }
  }
  EXPECT_GT(seen, 0);  // the data was read at all
}

// Trimming removes only leading and trailing ASCII white space, and case is ignored. A space
// inside the label or an extra trailing letter makes the lookup fail rather than match a prefix.
TEST(ForLabel, IgnoresCaseAndAsciiWhiteSpaceOnly) {
  EXPECT_EQ(for_label(" \tUTF-8\r\n\f"), UTF_8);
  EXPECT_EQ(for_label("Latin1")->name, "windows-1252");
  EXPECT_EQ(for_label("UTF-16")->name, "UTF-16LE");
  EXPECT_FALSE(for_label("\xC2\xA0utf-8"));  // NO-BREAK SPACE is not ASCII white space
  EXPECT_FALSE(for_label("utf 8"));
  EXPECT_FALSE(for_label(""));
  EXPECT_FALSE(for_label("utf-8x"));
}

// `what` becomes the generated test name. `encoding` is a canonical name placed directly into
// Encoding, not a label resolved through for_label.
struct DecodeCase {
  const char* what;
  std::string bytes;
  std::string_view encoding;
  std::string text;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Yields) {
  const auto& c = GetParam();
  EXPECT_EQ(decode(c.bytes, Encoding{c.encoding}), c.text);
}

// The expected output for each decoding error; as a std::string it can be joined with literals, as
// in "a" + FFFD.
const std::string FFFD = "\xEF\xBF\xBD";

// Inputs with embedded NUL bytes use the s suffix so their length is not cut at the first NUL.
// Adjacent literals are split so that a hex escape does not swallow a following letter. A BOM
// overrides the given encoding. A truncated sequence counts as one error, while surrogate bytes
// count one error per byte. A bad continuation byte is reread as its own character.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    testing::Values(DecodeCase{"utf8_plain", "caf\xC3\xA9", "UTF-8", "caf\xC3\xA9"},
                    DecodeCase{"utf8_bom_dropped", "\xEF\xBB\xBFok", "UTF-8", "ok"},
                    DecodeCase{"utf8_bom_overrides_label", "\xEF\xBB\xBF\xC3\xA9", "windows-1252", "\xC3\xA9"},
                    DecodeCase{"utf8_truncated_sequence_is_one_error", "a\xE2\x82", "UTF-8", "a" + FFFD},
                    DecodeCase{"utf8_bad_continuation_reread", "\xE2\x41", "UTF-8", FFFD + "A"},
                    DecodeCase{"utf8_surrogate_bytes", "\xED\xA0\x80", "UTF-8", FFFD + FFFD + FFFD},
                    DecodeCase{"utf16le_bom_overrides_utf8",
                               "\xFF\xFE"
                               "a\0b\0"s,
                               "UTF-8", "ab"},
                    DecodeCase{"utf16be_bom", "\xFE\xFF\0a\0b"s, "UTF-8", "ab"},
                    DecodeCase{"utf16le_without_bom", "a\0\xE9\0"s, "UTF-16LE", "a\xC3\xA9"},
                    DecodeCase{"utf16le_pair", "\x3D\xD8\x00\xDE"s, "UTF-16LE", "\xF0\x9F\x98\x80"},
                    DecodeCase{"utf16le_lone_lead_then_letter",
                               "\x3D\xD8"
                               "a\0"s,
                               "UTF-16LE", FFFD + "a"},
                    DecodeCase{"utf16le_lone_trail",
                               "\x00\xDE"
                               "a\0"s,
                               "UTF-16LE", FFFD + "a"},
                    DecodeCase{"utf16le_odd_byte_at_end", "a\0b"s, "UTF-16LE", "a" + FFFD},
                    DecodeCase{"utf16le_lead_at_end", "a\0\x3D\xD8"s, "UTF-16LE", "a" + FFFD},
                    DecodeCase{"windows1252_euro_and_c1_gap", "\x80\x81\xE9", "windows-1252",
                               "\xE2\x82\xAC\xC2\x81\xC3\xA9"},
                    DecodeCase{"x_user_defined", "a\x80\xFF", "x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"},
                    DecodeCase{"replacement_nonempty", "abc", "replacement", FFFD},
                    DecodeCase{"replacement_empty", "", "replacement", ""},
                    DecodeCase{"legacy_without_table_keeps_ascii", "ab\x82\xA0", "Shift_JIS", "ab" + FFFD + FFFD}),
    [](const auto& instance) { return std::string(instance.param.what); });

// koi8-r, a legacy encoding, is reported as not fully decoded, unlike UTF-8 and whatever encoding
// the label iso-8859-1 resolves to.
TEST(FullyDecoded, NamesTheEncodingsWithTables) {
  EXPECT_TRUE(fully_decoded(UTF_8));
  EXPECT_TRUE(fully_decoded(*for_label("iso-8859-1")));
  EXPECT_FALSE(fully_decoded(*for_label("koi8-r")));
}

// Unlike decode, which drops a UTF-8 BOM, utf8_lossy keeps it and replaces only the invalid
// trailing byte.
TEST(Utf8Lossy, KeepsALeadingBom) { EXPECT_EQ(utf8_lossy("\xEF\xBB\xBFx\xFF"), "\xEF\xBB\xBFx" + FFFD); }

// Only the first charset of a well-formed media type is returned. Type and subtype must both be
// non-empty, and the ";" must be present. The parameter name matches in any case. A quoted value
// has its backslash escapes removed. A missing or empty value, or an unterminated quote, gives
// nullopt.
TEST(CharsetParameter, ReadsValidMediaTypesOnly) {
  struct Case {
    std::string_view content_type;
    std::optional<std::string> charset;
  };
  const Case cases[] = {
      {"text/plain; charset=utf-16", "utf-16"},
      {"text/plain;charset=\"windows-1252\"", "windows-1252"},
      {"text/plain ; CharSet = x", std::nullopt},  // no white space around "="
      {"text/plain; format=flowed; CHARSET=latin1", "latin1"},
      {"text/plain; charset=a; charset=b", "a"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain;", std::nullopt},
      {"text/plain", std::nullopt},
      {"text", std::nullopt},
      {"text/", std::nullopt},
      {"/plain; charset=utf-8", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text/plain; charset=\"open", std::nullopt},
      {"text/plain charset=utf-8", std::nullopt},
      {"", std::nullopt},
  };
  // The content type is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(charset_parameter(c.content_type), c.charset) << c.content_type;
}

}  // namespace
}  // namespace qm::encoding
