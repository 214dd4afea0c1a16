// A fresh directory for one test, removed with everything in it when the test ends.
//
// Header-only and built on the standard library alone, so that the tests of every library, the
// lowest included, can use it without linking the test helpers' library above them.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvra::testing {

class TempDir {
 public:
  // A new directory "<prefix>-XXXXXX" under the system's temporary directory, in canonical form
  // so that paths the code under test canonicalises compare equal to it.
  explicit TempDir(std::string_view prefix = "kelvra-test")
      : TempDir(std::filesystem::temp_directory_path(), prefix) {}

  // As above, but in memory (/dev/shm) where the system has it there: for tests that write and
  // flush many small files to show something other than what survives a crash. A flush to a disk
  // the machine is busy with takes milliseconds, one to memory nothing.
  static TempDir in_memory(std::string_view prefix = "kelvra-test") {
    std::error_code ec;
    const std::filesystem::path shm("/dev/shm");
    const bool there = std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0;
    return TempDir(there ? shm : std::filesystem::temp_directory_path(), prefix);
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken its own rights away to provoke a failure; give them back first.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir(const std::filesystem::path& base, std::string_view prefix) {
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::filesystem::canonical(tmpl);
  }

  std::filesystem::path path_;
};

// Sets the process's file-mode creation mask for one scope (0022, the usual one, unless told),
// so that a test of the modes files are made with does not depend on the mask it was started with.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask = 022) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of what `path` names (07777 of its mode), or -1 when it cannot be read.
inline int permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace kelvra::testing
