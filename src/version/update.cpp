/*
 * Carries out the self-update. run picks the base URL and the asset name, checks that the
 * executable's folder can be written, and, unless --force is given, asks the registry whether the
 * remote build is newer. It then downloads the asset, checks its digest, writes it beside the
 * executable with the extension "new", swaps it into place, removes the leftover, and runs the new
 * binary with --version as a smoke test. Each failure is returned with context that names the step
 * and the path or the password-hidden URL. A dry run stops after the writability check and the
 * "Updating from" line.
 */
#include "src/version/update.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "build_info.hpp"
#include "lib/encoding/encoding.hpp"
#include "lib/log/log.hpp"
#include "lib/selfreplace/selfreplace.hpp"
#include "lib/sys/sys.hpp"
#include "lib/text/white_space.hpp"
#include "lib/url/redact.hpp"
#include "src/version/asset.hpp"
#include "src/version/banner.hpp"
#include "src/version/checksum.hpp"
#include "src/version/freshness.hpp"
#include "src/version/registry.hpp"
#include "src/version/spawn.hpp"

namespace qm::version::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "quillmere::version::update";

// Joins the report's message and each cause with ": ", so a single debug line carries the whole
// chain.
std::string message_chain(const Report& report) {
  std::string text = report.message();
  for (const auto& cause : report.causes()) text += ": " + cause;
  return text;
}

Nanoseconds nanoseconds_since_1970() {
  auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count. It is clamped to 0 rather than wrapped into a
  // huge unsigned value.
  return since < 0 ? 0 : static_cast<Nanoseconds>(since);
}

// Creates the file (or truncates it) and writes all of `bytes`.
Result<void> write_whole_file(const fs::path& path, std::string_view bytes) {
  FILE* f = sys::open_file(path, "wb");
  if (!f) return fail(sys::errno_text(errno));
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // errno is saved straight after fwrite so that fclose cannot overwrite the cause of a short
  // write. fclose's errno is used only when the write itself succeeded.
  int code = errno;
  if (std::fclose(f) != 0 && written) {
    written = false;
    code = errno;
  }
  if (!written) return fail(sys::errno_text(code));
  return {};
}

}  // namespace

std::string chosen_base_url(const std::optional<std::string>& url) {
  if (url && !text::trim_white_space(*url).empty()) return *url;
  return build::UPDATE_BASE_URL;
}

std::string probe_file_name(std::uint32_t pid, Nanoseconds nanoseconds) {
  // fmt has no 128-bit decimal in every build; split at 10^19.
  constexpr std::uint64_t TEN_19 = 10'000'000'000'000'000'000ull;
  // Two examples. 1700000000123456789 is below 10^19, so high is 0 and only the low part is
  // written. 2*10^19+5 gives high 2 and low 5, written as 2 followed by 0000000000000000005.
  auto high = static_cast<std::uint64_t>(nanoseconds / TEN_19);
  auto low = static_cast<std::uint64_t>(nanoseconds % TEN_19);
  std::string digits = high ? fmt::format("{}{:019}", high, low) : fmt::format("{}", low);
  return fmt::format(".quillmere-update-probe-{}-{}", pid, digits);
}

fs::path sibling_path(const fs::path& executable) {
  fs::path sibling = executable;
  // Only the last extension is replaced, so quillmere.exe becomes quillmere.new and a name without
  // an extension gains .new.
  sibling.replace_extension("new");
  return sibling;
}

Result<void> check_writable(const fs::path& folder) {
  // The process id and the nanosecond time together make the probe name unlikely to clash with an
  // existing file or with a concurrent run.
  QM_TRY(fs::path probe_name, sys::path_of_utf8(probe_file_name(sys::process_id(), nanoseconds_since_1970())));
  fs::path probe = folder / probe_name;
  auto denied = [&] {
    return fail(
        fmt::format("permission denied: cannot write to {}. Re-run from an Administrator prompt, or move the "
                    "binary to a directory you own (e.g. `%USERPROFILE%\\bin\\quillmere.exe`).",
                    sys::shown_path(folder)));
  };
  if (auto failure = sys::create_and_remove(probe)) {
    // Access denied gets its own advice. Any other failure carries the system's error text as its
    // cause.
    if (sys::is_access_denied(*failure)) return denied();
    return fail(Report(fmt::format("probe write access for {}", sys::shown_path(folder)), {sys::error_text(*failure)}));
  }
  return {};
}

Result<std::string> verify_installed_binary(const fs::path& executable) {
  auto captured = run_captured(executable, {"--version"});
  if (!captured) {
    return fail(std::move(captured.error()).context(fmt::format("spawn {} --version", sys::shown_path(executable))));
  }
  if (!captured->success()) {
    // Decoded lossily so that invalid UTF-8 from the child cannot fail the report, then trimmed.
    // An empty stderr is shown as "no stderr".
    std::string err(text::trim_white_space(encoding::utf8_lossy(captured->err)));
    return fail(fmt::format("{} --version exited with {}: {}", sys::shown_path(executable), captured->status_text(),
                            err.empty() ? "no stderr" : err));
  }
  std::string out(text::trim_white_space(encoding::utf8_lossy(captured->out)));
  if (out.empty()) {
    return fail(
        fmt::format("{} --version produced no output (expected the version banner)", sys::shown_path(executable)));
  }
  return out;
}

std::string_view new_version_text(std::string_view output) {
  // Strips exactly "quillmere " (10 characters); any other output is returned whole.
  if (output.starts_with("quillmere ")) output.remove_prefix(10);
  return output;
}

boost::asio::awaitable<Result<void>> run(UpdateArgs args) {
  std::string base = chosen_base_url(args.url);
  QM_CO_TRY(auto asset,
            with_context(asset_name(), fmt::format("no prebuilt binary published for the current platform at {}",
                                                   url::hide_password(base))));
  std::string url = build_download_url(base, asset);

  auto located = selfreplace::current_executable();
  if (!located) co_return fail(std::move(located.error()).context("locate current binary"));
  fs::path executable = std::move(*located);
  fs::path folder = executable.parent_path();
  // A bare file name has no folder to probe or to write the sibling into, so it is refused before
  // any network traffic.
  if (folder.empty()) co_return fail(fmt::format("current binary {} has no parent dir", sys::shown_path(executable)));
  QM_CO_TRY_VOID(check_writable(folder));

  // Printed after the writability check, so a dry run still fails for a folder it could not write.
  print(fmt::format("Updating from {}\n", url::hide_password(url)));
  if (args.dry_run) {
    print("(dry-run) would download and replace the running binary\n");
    co_return Result<void>{};
  }

  // A failed freshness check is only logged at debug level, and the download goes ahead. The run
  // stops early only when a remote build was found and it is not newer.
  if (!args.force) {
    auto checked = fetch_remote_freshness(url);
    auto freshness = co_await std::move(checked);
    if (!freshness) {
      QM_LOG(debug, LOG_TARGET,
             "freshness check failed, continuing with download: " + message_chain(freshness.error()));
    } else if (freshness->remote && !freshness->newer) {
      print(
          fmt::format("Already up to date (built {}). Pass `--force` to reinstall anyway.\n", build::BUILD_TIMESTAMP));
      co_return Result<void>{};
    }
  }

  auto downloading = fetch("GET", url);
  QM_CO_TRY(auto response, co_await std::move(downloading));
  // A 4xx or 5xx answer stops here, before any digest is computed over an error body.
  if (auto failure = status_failure(response)) {
    co_return fail(Report(fmt::format("download {}", url::hide_password(url)), {std::move(*failure)}));
  }
  // The digest is checked before anything is written, so a body that does not match never reaches
  // the disk.
  auto verifying = verify_checksum(url, response.body);
  QM_CO_TRY_VOID(co_await std::move(verifying));

  fs::path sibling = sibling_path(executable);
  if (auto written = write_whole_file(sibling, response.body); !written) {
    co_return fail(std::move(written.error()).context(fmt::format("write {}", sys::shown_path(sibling))));
  }
  if (auto swapped = selfreplace::replace_executable(executable, sibling); !swapped) {
    co_return fail(
        std::move(swapped.error())
            .context(fmt::format("swap {} into place at {}", sys::shown_path(sibling), sys::shown_path(executable))));
  }
  // Removal of the leftover is best effort. Its error is ignored because the swap has already
  // happened.
  std::error_code ignored;
  fs::remove(sibling, ignored);

  // Runs after the swap. If it fails, the error says so, but the new binary stays in place.
  auto answer = verify_installed_binary(executable);
  if (!answer) {
    co_return fail(std::move(answer.error())
                       .context(fmt::format("swap succeeded but smoke test of the new binary at {} failed",
                                            sys::shown_path(executable))));
  }
  print(fmt::format("Updated {}\n", sys::shown_path(executable)));
  print(fmt::format("  from: {}\n", build::VERSION_BANNER));
  print(fmt::format("  to:   {}\n", new_version_text(*answer)));
  co_return Result<void>{};
}

}  // namespace qm::version::update
