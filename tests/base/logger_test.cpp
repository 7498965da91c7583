#include <kavora/base/Logger.h>

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace kavora::base;

namespace {

// "0000-00-00T00:00:00" with digits in place of the zeros.
bool IsTimeText(std::string_view text) {
  constexpr std::string_view shape = "0000-00-00T00:00:00";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// Time, ">  ", a prefix, the message and one line feed at the very end.
bool HasLineShape(const std::string& line) {
  if (line.size() < 19 || !IsTimeText(std::string_view(line).substr(0, 19))) return false;
  const std::string_view rest = std::string_view(line).substr(19);
  if (!rest.starts_with(">  INFO: ") && !rest.starts_with(">  ERROR: ")) return false;
  return rest.find('\n') == rest.size() - 1;
}

// Watches the lines the logger writes while it exists.
class Observed {
 public:
  Observed() {
    Logger::Instance().SetObserver([this](const std::string& line) { lines.push_back(line); });
  }
  ~Observed() { Logger::Instance().SetObserver({}); }
  std::vector<std::string> lines;
};

std::string FileText() {
  std::ifstream in(Logger::Instance().FilePath(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Logger, LinesHaveTimePrefixAndMessage) {
  Observed observed;
  struct Case {
    std::function<void()> log;
    std::string tail;
  };
  const Case cases[] = {
      {[] { LogInfo("Stand-alone Mode"); }, ">  INFO: Stand-alone Mode\n"},
      {[] { LogError("Invalid session id"); }, ">  ERROR: Invalid session id\n"},
      {[] { LogInfo(""); }, ">  INFO: \n"},
      {[] { LogInfo("100%d literal"); }, ">  INFO: 100%d literal\n"},  // no arguments: not a format
      {[] { LogInfo("Logout User: %d", 42); }, ">  INFO: Logout User: 42\n"},
      {[] { LogInfo("UDP destination is %s:%d", "10.0.0.7", 39391); }, ">  INFO: UDP destination is 10.0.0.7:39391\n"},
      {[] { LogInfo("Receive limit exceeded: %d: %d byte/s", 3, 73.5); },
       ">  INFO: Receive limit exceeded: 3: 73.5 byte/s\n"},
      {[] { LogError("%08x", 255); }, ">  ERROR: 000000ff\n"},
      {[] { LogError("%2%|%1%", 255, std::string("b")); }, ">  ERROR: b|255\n"},
      {[] { LogInfo("%s", "Kavora Server 0.1.9 Build 21 "); }, ">  INFO: Kavora Server 0.1.9 Build 21 \n"},
      {[] { LogInfo("名前: %s", "テスト"); }, ">  INFO: 名前: テスト\n"},
  };
  for (const auto& c : cases) {
    observed.lines.clear();
    c.log();
    ASSERT_EQ(observed.lines.size(), 1u) << c.tail;
    const std::string& line = observed.lines[0];
    EXPECT_TRUE(HasLineShape(line)) << line;
    EXPECT_EQ(line.substr(19), c.tail);
  }
}

TEST(Logger, LineGoesToStandardOutputAndFileByteForByte) {
  Observed observed;
  ::testing::internal::CaptureStdout();
  LogInfo("UTF-8 ünïcödé ✓ %s", "end");
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(observed.lines.size(), 1u);
  EXPECT_EQ(console, observed.lines[0]);
  const std::string file = FileText();
  ASSERT_GE(file.size(), console.size());
  EXPECT_EQ(file.substr(file.size() - console.size()), console);  // flushed before returning
}

TEST(Logger, FormatMismatchThrowsAndWritesNothing) {
  Observed observed;
  EXPECT_THROW(LogInfo("%d and %d", 1), boost::io::format_error);
  EXPECT_THROW(LogInfo("%d", 1, 2), boost::io::format_error);
  EXPECT_TRUE(observed.lines.empty());
}

TEST(Logger, FileNameAndLocalTimeText) {
  const std::string& path = Logger::Instance().FilePath();
  ASSERT_EQ(path.size(), std::string("./log/log_2012-09-21T13_58_20.txt").size()) << path;
  std::string stamp = path.substr(10, 19);
  EXPECT_EQ(stamp[13], '_');
  EXPECT_EQ(stamp[16], '_');
  stamp[13] = stamp[16] = ':';
  EXPECT_TRUE(path.starts_with("./log/log_") && path.ends_with(".txt") && IsTimeText(stamp)) << path;
  EXPECT_TRUE(std::filesystem::is_regular_file(Logger::Instance().FilePath()));
  EXPECT_TRUE(IsTimeText(LocalTimeText())) << LocalTimeText();
}

TEST(Logger, LinesFromSeveralThreadsStayWhole) {
  constexpr int Threads = 8;
  constexpr int Lines = 200;
  const std::size_t start = FileText().size();
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < Lines; ++i) LogInfo("thread %d line %d of a longer message to widen the race", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string console = ::testing::internal::GetCapturedStdout();
  for (const std::string& text : {FileText().substr(start), console}) {
    std::istringstream in(text);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      line += '\n';
      if (line.find("of a longer message") == std::string::npos) continue;
      EXPECT_TRUE(HasLineShape(line)) << line;
      ++count;
    }
    EXPECT_EQ(count, Threads * Lines);
  }
}

// The logger is created once per process: these run in a fresh child each,
// in a working directory of their own.
class LoggerStartTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  static std::filesystem::path FreshDirectory(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("kavora-logger-" + std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }
};

TEST_F(LoggerStartTest, FirstLineCreatesTheDirectoryAndFile) {
  const auto dir = FreshDirectory("create");
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir);
        LogInfo("first");
        std::ifstream in(Logger::Instance().FilePath());
        std::string line;
        std::getline(in, line);
        std::exit(std::filesystem::is_directory("log") && line.ends_with(">  INFO: first") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

// Two starts within one second share a file name; the second must not wipe
// the first one's log.
TEST_F(LoggerStartTest, AnExistingFileOfTheSameNameIsAppendedTo) {
  const auto dir = FreshDirectory("append");
  std::filesystem::create_directory(dir / "log");
  // The names of this second and the next few, so that the logger's clock
  // read lands on one of them.
  const std::time_t now = std::time(nullptr);
  for (int ahead = 0; ahead < 3; ++ahead) {
    const std::time_t at = now + ahead;
    std::tm local{};
    localtime_r(&at, &local);
    char name[64];
    std::strftime(name, sizeof name, "log_%Y-%m-%dT%H_%M_%S.txt", &local);
    std::ofstream(dir / "log" / name) << "earlier start\n";
  }
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir);
        LogInfo("second start");
        std::ifstream in(Logger::Instance().FilePath());
        std::string first;
        std::string second;
        std::getline(in, first);
        std::getline(in, second);
        std::exit(first == "earlier start" && second.ends_with(">  INFO: second start") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

TEST_F(LoggerStartTest, LogPathThatIsAFileLeavesTheConsole) {
  const auto dir = FreshDirectory("file");
  std::ofstream(dir / "log") << "not a directory";
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir);
        ::testing::internal::CaptureStdout();
        LogInfo("console only");
        LogInfo("console again");
        const std::string console = ::testing::internal::GetCapturedStdout();
        // The file's failure is told once, and every line it lost is counted.
        const bool toldOnce = console.find("cannot be written") != std::string::npos &&
                              console.find("cannot be written") == console.rfind("cannot be written");
        std::exit(std::filesystem::is_regular_file("log") && console.find(">  INFO: console only\n") == 19 &&
                          console.ends_with(">  INFO: console again\n") && toldOnce &&
                          Logger::Instance().LostLines() == 2
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

// Registered before the logger exists, the exit handler runs after every
// static made later has been torn down: the logger must still take its line.
TEST_F(LoggerStartTest, ALineWrittenAsTheProcessExitsIsKept) {
  const auto dir = FreshDirectory("exit");
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir);
        std::atexit([] {
          LogInfo("at exit");
          const std::string text = FileText();
          ::_exit(std::count(text.begin(), text.end(), '\n') == 2 && text.find(">  INFO: running\n") == 19 &&
                          text.ends_with(">  INFO: at exit\n")
                      ? 0
                      : 1);
        });
        LogInfo("running");
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

TEST_F(LoggerStartTest, UncreatableDirectoryFailsTheCallAndIsRetried) {
  const auto dir = FreshDirectory("gone");
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir);
        std::filesystem::remove(dir);  // the working directory no longer exists
        bool threw = false;
        try {
          LogInfo("lost");
        } catch (const std::filesystem::filesystem_error&) {
          threw = true;
        }
        bool threwAgain = false;
        try {
          LogInfo("lost again");
        } catch (const std::filesystem::filesystem_error&) {
          threwAgain = true;
        }
        std::exit(threw && threwAgain ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A disk with `room` bytes left: a write takes what fits and then fails as a
// full disk does.
struct SmallDisk {
  std::size_t room = 0;

  LogFile::WriteCall Writer() {
    return [this](int fd, const char* data, std::size_t size) -> ssize_t {
      if (room == 0) {
        errno = ENOSPC;
        return -1;
      }
      const ssize_t wrote = ::write(fd, data, std::min(size, room));
      if (wrote > 0) room -= static_cast<std::size_t>(wrote);
      return wrote;
    };
  }
};

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogFile, AWriteCutShortLeavesNoTornLineAndAFreedDiskTakesLinesAgain) {
  const auto path = std::filesystem::temp_directory_path() / ("kavora_logfile_" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  SmallDisk disk{10};
  {
    LogFile file(path.string(), disk.Writer());
    EXPECT_FALSE(file.Append("first\n"));
    EXPECT_EQ(file.Append("second line\n"), std::errc::no_space_on_device);  // 4 of 12 bytes fit
    EXPECT_EQ(ReadAll(path), "first\n");
    disk.room = 1000;
    EXPECT_FALSE(file.Append("third\n"));
  }
  EXPECT_EQ(ReadAll(path), "first\nthird\n");
  std::filesystem::remove(path);

  LogFile full("/dev/full");
  EXPECT_EQ(full.Append("x\n"), std::errc::no_space_on_device);
}

TEST(Logger, AFailingFileIsToldOnceCountsItsLossAndIsWrittenAgainWhenFreed) {
  const auto path = std::filesystem::temp_directory_path() / ("kavora_logger_" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  SmallDisk disk{0};
  Logger& logger = Logger::Instance();
  logger.ReplaceFile(std::make_unique<LogFile>(path.string(), disk.Writer()));
  const uint64_t lostBefore = logger.LostLines();

  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) LogInfo("while full");
  disk.room = 1 << 20;
  LogInfo("after freeing");
  const std::string console = ::testing::internal::GetCapturedStdout();
  logger.ReplaceFile(nullptr);

  EXPECT_EQ(logger.LostLines() - lostBefore, 3u);
  std::size_t told = 0;
  for (auto at = console.find("cannot be written: No space left on device"); at != std::string::npos;
       at = console.find("cannot be written", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << console;
  // Every console line is still there; the file has the gap's size, then
  // the line after it, each line whole.
  EXPECT_NE(console.rfind("INFO: while full"), console.find("INFO: while full"));
  const std::string file = ReadAll(path);
  std::filesystem::remove(path);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t end = file.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "torn last line: " << file;
    lines.push_back(file.substr(at, end + 1 - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << file;
  EXPECT_EQ(lines[0].substr(19), ">  ERROR: Log file written again; 3 lines were lost\n");
  EXPECT_EQ(lines[1].substr(19), ">  INFO: after freeing\n");
}

TEST(Logger, LinesThatConnectionsCauseKeepToTheProcessBudget) {
  Logger& logger = Logger::Instance();
  Observed observed;
  const uint64_t suppressedBefore = logger.SuppressedLines();
  constexpr int Burst = 5 * Logger::BurstSeconds;

  using Share = Logger::Share;

  // A count that an earlier test left waiting is written first, out of the way.
  logger.SetBudget(10, 2 << 20);
  logger.WriteLimited("INFO: ", "before", Share::Users, 6);
  observed.lines.clear();
  // By lines: half of ten a second for each share and a burst of ten
  // seconds' worth; the rest are counted in one line the next second.
  logger.SetBudget(10, 2 << 20);
  for (int i = 0; i < Burst + 10; ++i) logger.WriteLimited("INFO: ", "Refused Session", Share::Others, 7);
  EXPECT_EQ(observed.lines.size(), static_cast<std::size_t>(Burst));
  EXPECT_EQ(logger.SuppressedLines() - suppressedBefore, 10u);
  // A flood of connections without a user leaves the users' share alone.
  logger.WriteLimited("INFO: ", "Logout User: 3", Share::Users, 7);
  ASSERT_EQ(observed.lines.size(), static_cast<std::size_t>(Burst) + 1);
  EXPECT_EQ(observed.lines.back().substr(19), ">  INFO: Logout User: 3\n");
  observed.lines.clear();
  for (int i = 0; i < 7; ++i) logger.WriteLimited("INFO: ", "Refused Session", Share::Others, 8);
  // Each line held back was 44 bytes: 19 of time, ">  INFO: " and the message with its line end.
  ASSERT_EQ(observed.lines.size(), 6u);
  EXPECT_EQ(observed.lines[0].substr(19),
            ">  ERROR: Log budget of 10 lines and 2097152 bytes a second exceeded: 10 lines (440 bytes) suppressed\n");
  EXPECT_EQ(observed.lines[1].substr(19), ">  INFO: Refused Session\n");
  // A long quiet time saves up one burst, no more: after the count, a burst.
  observed.lines.clear();
  for (int i = 0; i < Burst; ++i) logger.WriteLimited("INFO: ", "Refused Session", Share::Others, 1000);
  ASSERT_EQ(observed.lines.size(), static_cast<std::size_t>(Burst) + 1);
  EXPECT_NE(observed.lines[0].find("exceeded: 2 lines"), std::string::npos) << observed.lines[0];

  // By bytes: a line that starts within the budget is written whole.
  observed.lines.clear();
  logger.SetBudget(1000, 20);
  for (int i = 0; i < 3; ++i) logger.WriteLimited("ERROR: ", std::string(40, 'e'), Share::Users, 2000);
  EXPECT_EQ(observed.lines.size(), 2u);
  // A kept line (a connection's ending) is written past a spent budget and
  // still charged to it.
  logger.WriteKept("INFO: ", "Banished session: 4", Share::Users, 2000);
  ASSERT_EQ(observed.lines.size(), 3u);
  EXPECT_EQ(observed.lines[2].substr(19), ">  INFO: Banished session: 4\n");
  // Lines outside the budget's reach are never held back.
  LogInfo("Stop Server");
  ASSERT_EQ(observed.lines.size(), 5u);
  EXPECT_NE(observed.lines[3].find("exceeded: 1 lines"), std::string::npos) << observed.lines[3];
  EXPECT_EQ(observed.lines[4].substr(19), ">  INFO: Stop Server\n");
  logger.SetBudget(Logger::DefaultLinesPerSecond, Logger::DefaultBytesPerSecond);
}

}  // namespace
