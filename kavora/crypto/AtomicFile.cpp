/*
 * Writes a file through a temporary name in the target's directory, then renames it into place.
 * Once the temporary file exists, a failed system call up to and including the rename goes through
 * one lambda that removes it and throws. The mode is set before the first byte is written, and
 * data is synced before the rename makes it visible.
 */
#include <kavora/crypto/AtomicFile.h>

#include <kavora/crypto/FileDescriptor.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kavora::crypto::atomic_file {

bool Write(const std::filesystem::path& path, const std::string& bytes, mode_t mode, bool replace) {
  std::string temporary = path.string() + ".tmp-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  FileDescriptor file{::mkstemp(name.data())};  // made with mode 0600
  if (file.fd < 0) throw Error("cannot be written: " + SystemText(errno));
  temporary.assign(name.data());
  auto failWith = [&](const std::string& what) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    throw Error(what + ": " + SystemText(error));
  };
  if (::fchmod(file.fd, mode) != 0) failWith("cannot set its mode");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failWith("cannot be written");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0) failWith("cannot be written");
  if (::close(file.fd) != 0) {
    // The descriptor is given up even when close fails, so the destructor must not close it again.
    file.fd = -1;
    failWith("cannot be written");
  }
  file.fd = -1;
  // With RENAME_NOREPLACE the kernel checks and renames in one step, so a target created meanwhile
  // is kept.
  const unsigned int flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
    if (errno == EEXIST && !replace) {
      ::unlink(temporary.c_str());
      return false;
    }
    failWith("cannot be written");
  }
  // The rename itself lasts only once the directory is on disk too.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  FileDescriptor directory{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // A directory that cannot be opened is skipped; a failed sync throws though the new file is
  // already in place.
  if (directory.fd >= 0 && ::fsync(directory.fd) != 0) throw Error("cannot be written: " + SystemText(errno));
  return true;
}

}  // namespace kavora::crypto::atomic_file
