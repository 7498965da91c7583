#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kavora::base {

// The log's file sink: appends whole lines or nothing. A write the system
// cuts short (a full disk) is taken back, so the file never holds a torn
// line; every later line is tried again, so a freed disk gets lines again
// from then on. Not thread-safe: the Logger serialises the calls.
class LogFile {
 public:
  // The write(2) the file uses; tests put a failing one in its place.
  using WriteCall = std::function<ssize_t(int fd, const char* data, std::size_t size)>;

  // Opens for appending, creating the file; an open that fails is retried
  // by Append.
  explicit LogFile(std::string path, WriteCall write = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Empty on success; otherwise why the line is not in the file.
  std::error_code Append(std::string_view line);

  const std::string& Path() const { return path_; }

 private:
  std::error_code Open();

  std::string path_;
  WriteCall write_;
  int fd_ = -1;
};

}  // namespace kavora::base
