// The version commands' pure pieces: URLs, dates, digests, names, the smoke
// test of a new build.
#include <gtest/gtest.h>

#include <filesystem>

#include "build_info.hpp"
#include "src/version/asset.hpp"
#include "src/version/checksum.hpp"
#include "src/version/freshness.hpp"
#include "src/version/spawn.hpp"
#include "src/version/update.hpp"
#include "tests/support/temp_home.hpp"

namespace qm::version {
namespace {

namespace fs = std::filesystem;

TEST(BuildDownloadUrl, DropsEveryTrailingSlashOnly) {
  struct Case {
    std::string_view base, url;
  };
  const Case cases[] = {
      {"https://r.example/api/packages/o/generic/p", "https://r.example/api/packages/o/generic/p/latest/a"},
      {"https://r.example/p//", "https://r.example/p/latest/a"},
      {" https://r.example/p/ ", " https://r.example/p/ /latest/a"},
      {"", "/latest/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_download_url(c.base, "a"), c.url) << c.base;
}

TEST(AssetName, NamesTheLinuxBuild) { EXPECT_EQ(asset_name().value(), "quillmere-linux-x86_64"); }

TEST(CompareBuildDates, ComparesInstants) {
  struct Case {
    std::string_view remote, local;
    std::optional<bool> newer;
  };
  const Case cases[] = {
      {"Sun, 07 Jun 2026 23:32:02 GMT", "2026-06-07T23:32:02Z", false},
      {"Sun, 07 Jun 2026 23:32:03 GMT", "2026-06-07T23:32:02Z", true},
      {"Sun, 07 Jun 2026 23:32:01 GMT", "2026-06-07T23:32:02Z", false},
      {"Mon, 08 Jun 2026 01:32:03 +0200", "2026-06-07T23:32:02Z", true},  // 23:32:03Z
      {"Mon, 08 Jun 2026 01:32:02 +0200", "2026-06-07T23:32:02Z", false},
      {"08 Jun 2026 01:32:03 EDT", "2026-06-08T05:32:02Z", true},
      {"Sun, 07 Jun 2026 23:32:03", "2026-06-07T23:32:02Z", std::nullopt},  // no zone
      {"Sun, 07 Jun 2026 23:32:03 GMT trailing", "2026-06-07T23:32:02Z", std::nullopt},
      {"Sun, 07 Jun 2026 23:32:03 GMT", "2026-06-07 23:32:02", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_build_dates(c.remote, c.local), c.newer) << c.remote;
}

const std::string DIGEST = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // of "abc"

TEST(Sha256Hex, IsTheLowerCaseDigest) {
  EXPECT_EQ(sha256_hex("abc").value(), DIGEST);
  EXPECT_EQ(sha256_hex("").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FirstHex64, TakesTheFirstTokenWhenItIsADigest) {
  std::string upper = DIGEST;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string text;
    std::optional<std::string> digest;
  };
  // Upper case is returned lower-cased, and the leading byte sequence in the third case is
  // skipped. 63 or 65 hex digits, a non-hex digit, or a digest that is not the first token give no
  // match.
  const Case cases[] = {
      {DIGEST, DIGEST},
      {upper, DIGEST},
      {"\xE3\x80\x80" + DIGEST + "\tfile", DIGEST},
      {DIGEST.substr(1), std::nullopt},
      {DIGEST + "0", std::nullopt},
      {DIGEST.substr(1) + "g", std::nullopt},
      {"file " + DIGEST, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_hex_64(c.text), c.digest) << c.text;
}

TEST(ParseSha256Sidecar, AcceptsTheCommonForms) {
  const std::string other(64, 'e');
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> digest;
  };
  const Case cases[] = {
      {"sha256sum form", DIGEST + "  quillmere-linux-x86_64\n", DIGEST},
      {"bsd form", "SHA256 (quillmere-linux-x86_64) = " + DIGEST + "\n", DIGEST},
      {"after the last equals sign", "SHA256 (a=b) = " + DIGEST, DIGEST},
      {"equals sign in a file name falls back to lines", DIGEST + "  name=odd\r\n", DIGEST},
      {"second line", "# digest of the build\r\n" + DIGEST + " *file\r\n", DIGEST},
      {"first qualifying line wins", "x\n" + other + "\n" + DIGEST + "\n", other},
      {"last line without line break", "x\n" + DIGEST, DIGEST},
      {"empty", "", std::nullopt},
      {"blank", " \n\t\n", std::nullopt},
      {"no digest", "not found\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sha256_sidecar(c.text), c.digest) << c.what;
}

TEST(UpdateNames, ProbeAndSibling) {
  EXPECT_EQ(update::probe_file_name(4242, 1'780'000'000'123'456'789),
            ".quillmere-update-probe-4242-1780000000123456789");
  EXPECT_EQ(update::probe_file_name(0, 0), ".quillmere-update-probe-0-0");
  // 2^64 does not fit in 64 bits, so Nanoseconds must be wider and be printed in decimal without
  // wrapping.
  update::Nanoseconds big = static_cast<update::Nanoseconds>(1) << 64;
  EXPECT_EQ(update::probe_file_name(1, big), ".quillmere-update-probe-1-18446744073709551616");

  // Only the last extension is replaced by ".new", or ".new" is added when there is none.
  EXPECT_EQ(update::sibling_path("/opt/q/quillmere.exe"), fs::path("/opt/q/quillmere.new"));
  EXPECT_EQ(update::sibling_path("/opt/q/quillmere"), fs::path("/opt/q/quillmere.new"));
  EXPECT_EQ(update::sibling_path("/opt/q/quillmere.tar.gz"), fs::path("/opt/q/quillmere.tar.new"));
}

TEST(UpdateBaseUrl, BlankUrlMeansTheBuiltInBase) {
  struct Case {
    std::optional<std::string> url;
    std::string base;
  };
  const Case cases[] = {
      {std::nullopt, build::UPDATE_BASE_URL}, {"", build::UPDATE_BASE_URL}, {" \t\xC2\xA0", build::UPDATE_BASE_URL},
      {" http://h/p/ ", " http://h/p/ "},     {"http://h/p", "http://h/p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::chosen_base_url(c.url), c.base) << c.url.value_or("(none)");
  }
}

TEST(NewVersionText, StripsTheExactProgramPrefix) {
  // Only the exact, case-sensitive prefix "quillmere " with its space is stripped.
  EXPECT_EQ(update::new_version_text("quillmere 0.2.0 (abc, built x)"), "0.2.0 (abc, built x)");
  EXPECT_EQ(update::new_version_text("Quillmere 0.2.0"), "Quillmere 0.2.0");
  EXPECT_EQ(update::new_version_text("quillmere-x 1"), "quillmere-x 1");
}

class SmokeTest : public testing::Test {
 protected:
  fs::path script(const std::string& body) const {
    fs::path p = dir_.root() / "quillmere";
    test::write_file(p, "#!/bin/sh\n" + body);
    // Makes the script executable for its owner so it can be run directly.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  test::TempHome dir_;
};

TEST_F(SmokeTest, GivesTheTrimmedOutputOfVersion) {
  auto p = script(
      "[ \"$1\" = --version ] && [ $# = 1 ] || exit 9\nread x && exit 8\nprintf ' quillmere 1\\nsecond \\377\\n\\n'\n");
  EXPECT_EQ(update::verify_installed_binary(p).value(), "quillmere 1\nsecond \xEF\xBF\xBD");
}

TEST_F(SmokeTest, ReportsEveryFailure) {
  struct Case {
    const char* body;
    std::string message;  // after the path
  };
  const Case cases[] = {
      {"exit 3\n", " --version exited with exit code: 3: no stderr"},
      {"echo ' bad thing \xFF ' >&2; exit 1\n", " --version exited with exit code: 1: bad thing \xEF\xBF\xBD"},
      {"kill -9 $$\n", " --version exited with signal: 9 (SIGKILL): no stderr"},
      {"echo '  '\n", " --version produced no output (expected the version banner)"},
  };
  for (const auto& c : cases) {
    auto p = script(c.body);
    auto r = update::verify_installed_binary(p);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), p.string() + c.message);
    EXPECT_TRUE(r.error().causes().empty());
  }
}

TEST_F(SmokeTest, ProgramThatCannotStart) {
  auto r = update::verify_installed_binary(dir_.root() / "missing");
  ASSERT_FALSE(r);
  // A program that cannot be started is reported as a failed spawn, with the OS error as its one
  // cause.
  EXPECT_EQ(r.error().message(), "spawn " + (dir_.root() / "missing").string() + " --version");
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0], "No such file or directory (os error 2)");
}

TEST(ExitStatusText, HexadecimalWhenBit31IsSet) {
  EXPECT_EQ((Captured{.exited = true, .code = 3}).status_text(), "exit code: 3");
  // A code with bit 31 set is negative as an int. It is shown as hexadecimal instead of a negative
  // decimal.
  EXPECT_EQ((Captured{.exited = true, .code = static_cast<int>(0xC0000005u)}).status_text(), "exit code: 0xc0000005");
}

TEST(CheckWritable, CreatesAndRemovesTheProbe) {
  test::TempHome dir;
  ASSERT_TRUE(update::check_writable(dir.root()));
  // The probe is created and removed again, so the folder is left empty.
  EXPECT_TRUE(fs::is_empty(dir.root()));

  auto missing = update::check_writable(dir.root() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "probe write access for " + (dir.root() / "absent").string());
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

}  // namespace
}  // namespace qm::version
