#include <kavora/harness/ServerProcess.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavora::harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Start-up generates a 3072-bit signing key; under the sanitizers that can take seconds.
constexpr auto StartTimeout = 60s;
constexpr int PortAttempts = 5;
// How long Stop waits for the server to end before it kills it.
constexpr auto StopGrace = 5s;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ServerProcess::ServerProcess(std::string binary) : binary_(std::move(binary)), owned_(true) {
  std::string pattern = (fs::temp_directory_path() / "kavora-server-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = pattern;
}

ServerProcess ServerProcess::Attach(uint16_t port, pid_t pid, std::string logFile) {
  ServerProcess server;
  server.port_ = port;
  server.pid_ = pid;
  server.logFile_ = std::move(logFile);
  return server;
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : binary_(std::move(other.binary_)),
      dir_(std::move(other.dir_)),
      logFile_(std::move(other.logFile_)),
      pid_(other.pid_),
      port_(other.port_),
      owned_(other.owned_),
      keep_(other.keep_),
      exitCode_(other.exitCode_) {
  other.dir_.clear();
  other.pid_ = -1;
  other.owned_ = false;
}

ServerProcess::~ServerProcess() {
  if (!owned_) return;
  Kill();
  if (!keep_ && !dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

uint16_t ServerProcess::FreePort() {
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 100; ++attempt) {
    boost::asio::ip::tcp::acceptor tcp(io, {boost::asio::ip::tcp::v4(), 0});
    uint16_t port = tcp.local_endpoint().port();
    boost::system::error_code error;
    boost::asio::ip::udp::socket udp(io);
    udp.open(boost::asio::ip::udp::v4(), error);
    udp.bind({boost::asio::ip::udp::v4(), port}, error);
    if (!error) {
      return port;
    }
  }
  throw std::runtime_error("no free port");
}

std::optional<std::string> ServerProcess::QueryStatus(uint16_t port, std::chrono::milliseconds timeout,
                                                      uint8_t firstByte) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::udp::v4(), 0});
  boost::asio::ip::udp::endpoint server(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  const char query = static_cast<char>(firstByte);
  socket.send_to(boost::asio::buffer(&query, 1), server);
  pollfd fd{socket.native_handle(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
    return std::nullopt;
  }
  std::array<char, 4096> reply;
  boost::asio::ip::udp::endpoint from;
  boost::system::error_code error;
  std::size_t n = socket.receive_from(boost::asio::buffer(reply), from, 0, error);
  if (error) {
    return std::nullopt;
  }
  return std::string(reply.data(), n);
}

void ServerProcess::WriteConfig(const std::string& configJson) const {
  std::ofstream(dir_ / "config.json", std::ios::binary | std::ios::trunc) << configJson;
}

void ServerProcess::Signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

void ServerProcess::Launch(const std::string& configJson, const std::vector<std::string>& arguments) {
  Kill();
  WriteConfig(configJson);
  const std::string console = (dir_ / "console.txt").string();
  const std::string binary = fs::absolute(binary_).string();
  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    if (chdir(dir_.c_str()) != 0) {
      _exit(126);
    }
    int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      close(out);
    }
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  pid_ = pid;
  exitCode_.reset();
}

void ServerProcess::Start(const std::function<std::string(uint16_t port)>& configFor) {
  // What the directory held before: a start that found its port taken leaves
  // nothing behind (a log, a key file made now) for the next attempt to find.
  std::set<fs::path> before;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) before.insert(entry.path());
  for (int attempt = 0; attempt < PortAttempts; ++attempt) {
    port_ = FreePort();
    Launch(configFor(port_));
    if (WaitUntilAnswering(port_, StartTimeout)) {
      return;
    }
    // Another process may have taken the port between the check and the bind
    // ("ERROR: bind: Address already in use (game TCP socket ...)").
    const bool portTaken = LogText().find("ERROR: bind") != std::string::npos;
    Kill();
    if (!portTaken) {
      throw std::runtime_error("the server did not start; log:\n" + LogText() + "\nconsole:\n" + ConsoleText());
    }
    std::vector<fs::path> made;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (!before.contains(entry.path())) made.push_back(entry.path());
    }
    for (const auto& path : made) fs::remove_all(path);
  }
  throw std::runtime_error("no port could be bound");
}

bool ServerProcess::WaitUntilAnswering(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!Running()) {
      return false;
    }
    if (QueryStatus(port, 200ms)) {
      return true;
    }
  }
  return false;
}

bool ServerProcess::Running() {
  if (pid_ < 0) {
    return false;
  }
  if (!owned_) {
    return ::kill(pid_, 0) == 0;
  }
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) {
    return true;
  }
  if (done == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  pid_ = -1;
  return false;
}

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  return exitCode_;
}

void ServerProcess::Kill() {
  if (owned_ && Running()) {
    // A stand-alone server has no way to stop by itself; it is ended from outside.
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

int ServerProcess::Stop() {
  if (!owned_ || pid_ < 0) {
    return 0;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + StopGrace;
  while (Clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::string ServerProcess::LogText() const {
  if (!owned_) {
    return logFile_.empty() ? std::string() : ReadFile(logFile_);
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir_ / "log", error)) {
    if (entry.is_regular_file()) {
      return ReadFile(entry.path());
    }
  }
  return {};
}

uint64_t ServerProcess::LogBytes() const {
  std::error_code error;
  if (!owned_) {
    const auto size = logFile_.empty() ? 0 : fs::file_size(logFile_, error);
    return error ? 0 : size;
  }
  for (const auto& entry : fs::directory_iterator(dir_ / "log", error)) {
    if (entry.is_regular_file()) {
      const auto size = fs::file_size(entry.path(), error);
      return error ? 0 : size;
    }
  }
  return 0;
}

bool ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  do {
    if (LogText().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return false;
}

std::vector<std::string> ServerProcess::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream text(LogText());
  std::string line;
  while (std::getline(text, line)) {
    lines.push_back(line);
  }
  return lines;
}

std::string ServerProcess::ConsoleText() const { return dir_.empty() ? std::string() : ReadFile(dir_ / "console.txt"); }

int ServerProcess::SocketCount() const {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

long ServerProcess::RssKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace kavora::harness
