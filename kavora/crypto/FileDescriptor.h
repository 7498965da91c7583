#pragma once

#include <unistd.h>

#include <string>
#include <system_error>

namespace kavora::crypto {

// What the key and token files' system calls share: a descriptor that one
// scope owns and closes on every way out of it (set fd to -1 once it is
// closed by hand), and the system's text for an errno value, as in
// "Permission denied".
struct FileDescriptor {
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int fd;
};

inline std::string SystemText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace kavora::crypto
