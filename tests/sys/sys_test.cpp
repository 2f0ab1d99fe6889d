/*
 * Tests the `qm::sys` layer: UTF-16 and UTF-8 conversion, reading environment variables as text or
 * raw values, file names that are not ASCII, error messages and queries about the own process.
 * `Variable` and `TempFolder` set up state and remove it when a test ends, even after a failed
 * assertion. Platform branches give each test the form the system stores: UTF-16 on Windows, bytes
 * elsewhere.
 */
#include "lib/sys/sys.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "lib/text/utf8.hpp"

#ifdef _WIN32
#include <windows.h>

#include "lib/sys/windows.hpp"
#else
#include <stdlib.h>
#endif

namespace {

namespace fs = std::filesystem;
using qm::sys::utf16_of_utf8;
using qm::sys::utf8_of_utf16;

struct Utf16Case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

TEST(Utf16, ConvertsBothWaysAndKeepsLoneSurrogates) {
  // Lone surrogates map to three-byte forms in both directions, so a value that is not valid
  // UTF-16 still survives a round trip.
  const Utf16Case cases[] = {
      {"ascii", u"keys.json", "keys.json"},
      {"latin", u"J\u00fcrgen", "J\xc3\xbcrgen"},
      {"greek", u"\u0391\u03b8\u03ae\u03bd\u03b1", "\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1"},
      {"cjk", u"\u6771\u4eac", "\xe6\x9d\xb1\xe4\xba\xac"},
      {"pair", u"\U0001F600x\U0001D608", "\xf0\x9f\x98\x80x\xf0\x9d\x98\x88"},
      {"lone high at the end", u"a\xd83d", "a\xed\xa0\xbd"},
      {"lone low", u"\xde00z", "\xed\xb8\x80z"},
      {"low before high", u"\xde00\xd83d", "\xed\xb8\x80\xed\xa0\xbd"},
      {"empty", u"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_of_utf16(c.utf16), c.utf8);
    // `utf16_of_utf8` returns an optional, which is compared here against the expected string.
    EXPECT_EQ(utf16_of_utf8(c.utf8), c.utf16);
  }
  // A lone surrogate is not text: the check downstream refuses it.
  EXPECT_FALSE(qm::text::valid_utf8(utf8_of_utf16(u"t\xd800k")));
}

TEST(Utf16, RefusesBytesThatAreNotText) {
  const char* cases[] = {
      "\xff",              // no lead byte
      "\x80",              // a continuation alone
      "\xc3",              // cut short
      "\xc3x",             // continuation missing
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong '/'
      "\xf4\x90\x80\x80",  // above U+10FFFF
      // A surrogate pair spelled as two three-byte forms: a second spelling
      // of U+1F600 that would compare unequal to the first.
      "\xed\xa0\xbd\xed\xb8\x80",
  };
  // Each of these byte strings must give no value at all; a substitution would not pass.
  for (const char* bytes : cases) EXPECT_FALSE(utf16_of_utf8(bytes).has_value()) << bytes;
}

// Sets a variable for one test and removes it afterwards.
class Variable {
 public:
  // Only the pointer is kept, so the name must outlive the object; string literals are used. The
  // destructor removes the variable even when `set` never ran.
  explicit Variable(const char* name) : name_(name) {}
  ~Variable() {
#ifdef _WIN32
    SetEnvironmentVariableW(qm::sys::wide_of_utf8(name_)->c_str(), nullptr);
#else
    ::unsetenv(name_);
#endif
  }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

#ifdef _WIN32
  void set(const std::u16string& value) const {
    // On Windows `wchar_t` is 16 bits, so each unit is copied as it is, lone surrogates included.
    std::wstring wide(value.begin(), value.end());
    // In a `void` function the assertion returns from `set` alone, and the calling test is marked
    // failed.
    ASSERT_TRUE(SetEnvironmentVariableW(qm::sys::wide_of_utf8(name_)->c_str(), wide.c_str()));
  }
#else
  void set(const std::string& bytes) const { ASSERT_EQ(::setenv(name_, bytes.c_str(), 1), 0); }
#endif

 private:
  const char* name_;
};

// The value as the system would hold it: UTF-16 on Windows, bytes elsewhere.
#ifdef _WIN32
std::u16string system_form(const std::u16string& utf16, const std::string&) { return utf16; }
#else
// Chooses the platform's case value, so one table of cases serves both systems.
std::string system_form(const std::u16string&, const std::string& bytes) { return bytes; }
#endif

TEST(Environment, ReadsValuesAsUtf8AndRefusesWhatIsNotText) {
  constexpr const char* NAME = "QM_SYS_TEST_VARIABLE";
  struct Case {
    const char* name;
    std::u16string utf16;  // what Windows holds
    std::string bytes;     // what Linux holds
    std::optional<std::string> text;
  };
  // In the last case each platform holds an invalid value in its own form, which `env_text` must
  // refuse.
  const Case cases[] = {
      {"non-ASCII", u"t\u00f6k\u00e9n", "t\xc3\xb6k\xc3\xa9n", "t\xc3\xb6k\xc3\xa9n"},
      {"outside the code pages", u"http://\U0001F600x\U0001D608/", "http://\xf0\x9f\x98\x80x\xf0\x9d\x98\x88/",
       "http://\xf0\x9f\x98\x80x\xf0\x9d\x98\x88/"},
      {"blanks kept", u" a b ", " a b ", " a b "},
      {"not text", u"t\xd800k", "t\xffk", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Variable variable(NAME);
    variable.set(system_form(c.utf16, c.bytes));
    EXPECT_EQ(qm::sys::env_text(NAME), c.text);
    // The raw value is there even when it is not text, never changed into
    // other text.
    auto raw = qm::sys::env_value(NAME);
    ASSERT_TRUE(raw.has_value());
    // A valid value reads the same raw as text; an invalid one stays invalid instead of being
    // changed into text.
    if (c.text) EXPECT_EQ(*raw, *c.text);
    else EXPECT_FALSE(qm::text::valid_utf8(*raw));
  }
  // Each loop pass destroys its `Variable`, so by now the variable is gone and all three readers
  // give `nullopt`.
  EXPECT_EQ(qm::sys::env_value(NAME), std::nullopt);
  EXPECT_EQ(qm::sys::env_text(NAME), std::nullopt);
  EXPECT_EQ(qm::sys::env_path(NAME), std::nullopt);
}

TEST(Environment, LongValueIsReadWhole) {
  constexpr const char* NAME = "QM_SYS_TEST_LONG";
  Variable variable(NAME);
  std::string expected;
  std::u16string wide;
  // 2000 bytes, or 1000 UTF-16 units, must come back whole.
  for (int i = 0; i < 1000; ++i) expected += "\xc3\xbc", wide += u'\u00fc';
  variable.set(system_form(wide, expected));
  EXPECT_EQ(qm::sys::env_text(NAME), expected);
}

// A fresh folder below the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  explicit TempFolder(std::string_view utf8_name) {
    std::random_device random;
    // The random number keeps runs from sharing a folder. `value()` throws if the name is not a
    // path.
    auto name = std::string(utf8_name) + "-" + std::to_string(random());
    path_ = fs::temp_directory_path() / qm::sys::path_of_utf8(name).value();
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_whole(const fs::path& path) {
  // A failure comes back as text in the result, so an `EXPECT_EQ` shows the system's reason.
  std::FILE* f = qm::sys::open_file(path, "rb");
  if (f == nullptr) return "<cannot open: " + qm::sys::error_text(qm::sys::errno_error(errno)) + ">";
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  std::fclose(f);
  return out;
}

TEST(Paths, FilesInFoldersWithNonAsciiNamesAreCreatedRenamedAndRead) {
  const char* names[] = {"J\xc3\xbcrgen", "\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1",
                         "\xe6\x9d\xb1\xe4\xba\xac-\xf0\x9f\x98\x80"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TempFolder folder(name);
    const fs::path file = folder.path() / qm::sys::path_of_utf8(std::string(name) + ".tmp").value();
    std::FILE* f = qm::sys::open_file(file, "wb");
    ASSERT_NE(f, nullptr) << qm::sys::error_text(qm::sys::errno_error(errno));
    ASSERT_GE(std::fputs("content", f), 0);
    std::fclose(f);
    const fs::path renamed = folder.path() / qm::sys::path_of_utf8(name).value();
    // The rename drops the `.tmp` suffix, so the folder ends up holding only the bare name.
    fs::rename(file, renamed);
    EXPECT_EQ(read_whole(renamed), "content");

    // The names come back as the same UTF-8, from a listing as from a path.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder.path()))
      listed.push_back(qm::sys::utf8_of_path(entry.path().filename()));
    // Exactly one entry, whose name converts back to the same UTF-8.
    EXPECT_EQ(listed, std::vector<std::string>{name});
    EXPECT_TRUE(qm::sys::shown_path(renamed).ends_with(name)) << qm::sys::shown_path(renamed);
    EXPECT_EQ(qm::sys::path_of_utf8(qm::sys::utf8_of_path(renamed)).value(), renamed);
  }
}

TEST(Paths, CreateAndRemoveProbesAFolder) {
  TempFolder folder("J\xc3\xbcrgen");
  const fs::path probe = folder.path() / qm::sys::path_of_utf8("\xce\xb8.probe").value();
  // `nullopt` means success, and the probe file must not stay behind.
  EXPECT_EQ(qm::sys::create_and_remove(probe), std::nullopt);
  EXPECT_FALSE(fs::exists(probe));
  // An existing file is a failure, not an overwrite.
  std::FILE* f = qm::sys::open_file(probe, "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto existing = qm::sys::create_and_remove(probe);
  ASSERT_TRUE(existing.has_value());
  // An existing file is an error, but not one of access.
  EXPECT_FALSE(qm::sys::is_access_denied(*existing));
  EXPECT_TRUE(fs::exists(probe));
  // A missing parent folder is also a failure, and also not one of access.
  auto missing = qm::sys::create_and_remove(folder.path() / "no such folder" / "probe");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(qm::sys::is_access_denied(*missing));
}

TEST(Paths, TextThatIsNotUtf8) {
#ifdef _WIN32
  // A Windows path is UTF-16: bytes that are not text name no path, and
  // the error shows them.
  auto path = qm::sys::path_of_utf8("C:\\J\xfcrgen");
  ASSERT_FALSE(path.has_value());
  // The error message quotes the path in a form that can be shown.
  EXPECT_EQ(path.error().message(), "path `C:\\J\xef\xbf\xbdrgen` is not valid UTF-8 text");
#else
  // A Linux path is bytes: any name the system has is a path.
  auto path = qm::sys::path_of_utf8("/tmp/J\xfcrgen");
  ASSERT_TRUE(path.has_value());
  // `utf8_of_path` returns the bytes unchanged; only `shown_path`, meant for display, changes the
  // invalid byte.
  EXPECT_EQ(qm::sys::utf8_of_path(*path), "/tmp/J\xfcrgen");
  EXPECT_EQ(qm::sys::shown_path(*path), "/tmp/J\xef\xbf\xbdrgen");
#endif
}

TEST(Errors, TextIsTheMessageAndTheNumber) {
  std::string text = qm::sys::error_text(qm::sys::errno_error(ENOENT));
  // The format is the system's message followed by the number in parentheses.
  EXPECT_EQ(text, "No such file or directory (os error 2)");
#ifdef _WIN32
  // The system's own codes, with the system's message in UTF-8.
  std::string missing = qm::sys::error_text(qm::sys::windows_error(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(missing.ends_with(" (os error 2)")) << missing;
  // The system's message is trimmed: no leading blank, no carriage return, and it is valid UTF-8.
  EXPECT_FALSE(missing.starts_with(" ")) << missing;
  EXPECT_EQ(missing.find('\r'), std::string::npos) << missing;
  EXPECT_TRUE(qm::text::valid_utf8(missing)) << missing;
  EXPECT_TRUE(qm::sys::is_access_denied(qm::sys::windows_error(ERROR_ACCESS_DENIED)));
  EXPECT_FALSE(qm::sys::is_access_denied(qm::sys::windows_error(ERROR_FILE_EXISTS)));
#else
  // On POSIX `error_kind` gives the symbolic name of the errno value.
  EXPECT_EQ(qm::sys::error_kind(qm::sys::errno_error(EAGAIN)), "EAGAIN");
  EXPECT_TRUE(qm::sys::is_access_denied(qm::sys::errno_error(EACCES)));
  EXPECT_FALSE(qm::sys::is_access_denied(qm::sys::errno_error(EEXIST)));
#endif
}

TEST(Process, OwnProcessIsNotGone) {
  // The own id is never 0 and is never reported gone; at least one processor is always counted.
  EXPECT_NE(qm::sys::process_id(), 0u);
  EXPECT_FALSE(qm::sys::process_is_gone(qm::sys::process_id()));
  EXPECT_GE(qm::sys::available_processors(), 1u);
}

}  // namespace
