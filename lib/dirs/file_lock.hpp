// Keeping the rewrites of a shared file from interleaving between processes:
// an advisory lock on a sibling lock file, and a check that the file can be
// replaced before anything is staked on it. One implementation per system.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "lib/report/report.hpp"

namespace qm::dirs {

// An exclusive advisory lock on a file, held from acquire to destruction.
// Programs that take no lock are not held back by it.
class FileLock {
 public:
  // Creates the lock file when missing (mode 0600) and takes its lock,
  // trying again until `patience` has passed; then fails with "timed out
  // after {} ms waiting for the lock on {}". Other handles, in this process
  // or another, exclude each other.
  static Result<FileLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds patience);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = NONE; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  static constexpr std::intptr_t NONE = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the open lock file, the system's handle
};

// Fails with the I/O error that replace_file would meet for `target`: a
// probe file created and removed again in its folder (the folder of the
// file a symbolic link names), and `target`, when it exists, opened for
// writing. Nothing is left behind.
Result<void> check_replaceable(const std::filesystem::path& target);

}  // namespace qm::dirs
