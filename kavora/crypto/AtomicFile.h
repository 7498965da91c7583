#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kavora::crypto {

// Files that must be whole after a crash (the signing key and its public
// half, the admin token, the bans): the bytes go to a new file beside the
// target, made with O_EXCL by mkstemp (no link is followed), are synced,
// and the file is renamed onto the target; then the directory is synced, so
// that the rename itself survives. A crash leaves the old file or the whole
// new one, never an empty or torn one.
namespace atomic_file {

// "cannot be written: <message>" and the like, without the path.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `bytes` to `path` with `mode`. With `replace` false an existing
// `path` is kept and false returned. Throws Error.
bool Write(const std::filesystem::path& path, const std::string& bytes, mode_t mode, bool replace);

}  // namespace atomic_file

}  // namespace kavora::crypto
