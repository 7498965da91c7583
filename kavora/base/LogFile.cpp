#include <kavora/base/LogFile.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace kavora::base {

LogFile::LogFile(std::string path, WriteCall write) : path_(std::move(path)), write_(std::move(write)) {
  if (!write_) write_ = [](int fd, const char* data, std::size_t size) { return ::write(fd, data, size); };
  Open();
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code LogFile::Open() {
  // Appended to, never truncated: two starts within one second share the
  // file instead of one wiping the other's log.
  // Readable by the owner and its group only: the log holds players' chat.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd_ < 0) return {errno, std::generic_category()};
  return {};
}

std::error_code LogFile::Append(std::string_view line) {
  if (fd_ < 0) {
    if (auto error = Open()) return error;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = write_(fd_, line.data() + done, line.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    const std::error_code error = wrote < 0 ? std::error_code(errno, std::generic_category())
                                            : std::make_error_code(std::errc::no_space_on_device);
    if (done > 0) {
      // Take the torn start back: appends go to the end, so it is the
      // file's last `done` bytes (unless a second server sharing the file,
      // started within the same second, appended in between).
      struct stat status {};
      if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) &&
          status.st_size >= static_cast<off_t>(done)) {
        if (::ftruncate(fd_, status.st_size - static_cast<off_t>(done)) != 0) {
          // Nothing more can be done about the torn bytes.
        }
      }
    }
    return error;
  }
  return {};
}

}  // namespace kavora::base
