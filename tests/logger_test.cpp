/*
 * Checks the text of log lines and that the observer, standard output and the log file all receive
 * them. The early tests share one process-wide Logger and its growing file, so they look at what
 * their own observer caught or at text added to the end of the file. The tests about the logger's
 * first use run in child processes and report through the exit code.
 */
#include "base/Logger.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// "0000-00-00T00:00:00" with digits in place of the zeros.
bool IsTimeText(std::string_view text) {
  // Only the shape is checked, not the ranges: "9999-99-99T99:99:99" passes.
  constexpr std::string_view shape = "0000-00-00T00:00:00";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A '0' in the shape accepts any digit, and every other character must match exactly. The cast
    // is needed because isdigit is undefined for negative values, which bytes above 127 become
    // where char is signed.
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// Time, ">  ", a prefix, the message and one line feed at the very end.
bool HasLineShape(const std::string& line) {
  // The length is tested first, since taking the text from position 19 throws when the line is
  // shorter.
  if (line.size() < 19 || !IsTimeText(std::string_view(line).substr(0, 19))) return false;
  const std::string_view rest = std::string_view(line).substr(19);
  if (!rest.starts_with(">  INFO: ") && !rest.starts_with(">  ERROR: ")) return false;
  // The first line feed must also be the last character, which rules out a missing one and a
  // second one alike.
  return rest.find('\n') == rest.size() - 1;
}

// Watches the lines the logger writes while it exists.
class Observed {
 public:
  Observed() {
    Logger::Instance().SetObserver([this](const std::string& line) { lines.push_back(line); });
  }
  // The callback holds `this`, so it is replaced by an empty function before `lines` is destroyed.
  ~Observed() { Logger::Instance().SetObserver({}); }
  std::vector<std::string> lines;
};

// Reads through a stream of its own, so it sees only what the logger has already flushed. Binary
// mode keeps the bytes as they were written.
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
  // With boost::format the type of the argument decides how it prints, so %d with 73.5 gives 73.5.
  // "%2%|%1%" picks arguments by position, which turns 255 and "b" into "b|255".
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
    // Cleared for each case, so that the count of one below belongs to this call alone.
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
  // Without this check a file shorter than the console text would make the subtraction below wrap
  // around, and substr would throw.
  ASSERT_GE(file.size(), console.size());
  EXPECT_EQ(file.substr(file.size() - console.size()), console);  // flushed before returning
}

TEST(Logger, FormatMismatchThrowsAndWritesNothing) {
  Observed observed;
  // One argument too few here and one too many on the next line; Boost derives both errors from
  // format_error.
  EXPECT_THROW(LogInfo("%d and %d", 1), boost::io::format_error);
  EXPECT_THROW(LogInfo("%d", 1, 2), boost::io::format_error);
  EXPECT_TRUE(observed.lines.empty());
}

TEST(Logger, FileNameAndLocalTimeText) {
  const std::string& path = Logger::Instance().FilePath();
  // The sample path has 10 + 19 + 4 = 33 characters, so the time stamp is the 19 characters from
  // position 10. ASSERT guards the fixed positions used below.
  ASSERT_EQ(path.size(), std::string("./log/log_2012-09-21T13_58_20.txt").size()) << path;
  std::string stamp = path.substr(10, 19);
  EXPECT_EQ(stamp[13], '_');
  EXPECT_EQ(stamp[16], '_');
  // The file name has underscores where the time text has colons; once they are swapped,
  // IsTimeText can check the stamp.
  stamp[13] = stamp[16] = ':';
  EXPECT_TRUE(path.starts_with("./log/log_") && path.ends_with(".txt") && IsTimeText(stamp)) << path;
  EXPECT_TRUE(std::filesystem::is_regular_file(Logger::Instance().FilePath()));
  EXPECT_TRUE(IsTimeText(LocalTimeText())) << LocalTimeText();
}

TEST(Logger, LinesFromSeveralThreadsStayWhole) {
  constexpr int Threads = 8;
  constexpr int Lines = 200;
  // The file already holds lines from earlier tests, so only the text after this size is examined.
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
      // getline drops the line feed that HasLineShape requires.
      line += '\n';
      // Skips lines that did not come from the threads. A torn line that lost this phrase is
      // skipped as well, but then the count below falls short.
      if (line.find("of a longer message") == std::string::npos) continue;
      EXPECT_TRUE(HasLineShape(line)) << line;
      ++count;
    }
    // 8 threads with 200 lines each make 1600 lines in the file and again on the console.
    EXPECT_EQ(count, Threads * Lines);
  }
}

// The logger is created once per process: these run in a fresh child each,
// in a working directory of their own.
class LoggerStartTest : public ::testing::Test {
 protected:
  // In this style the child runs the test program anew up to the EXPECT_EXIT statement instead of
  // only forking, so it does not inherit a logger that earlier tests created.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // The process id keeps test runs that go on at the same time out of each other's directories.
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
  // Expectations that fail in the child would not reach the parent, so the result travels as the
  // exit code: 0 when the directory exists and the first line was written to the file.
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

TEST_F(LoggerStartTest, LogPathThatIsAFileLeavesTheConsole) {
  const auto dir = FreshDirectory("file");
  // A regular file takes the name "log", so a directory of that name cannot be created.
  std::ofstream(dir / "log") << "not a directory";
  // The child must still find the file in place and the line on standard output. An exception from
  // LogInfo would fail the test too, because the child would not reach its exit.
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir);
        ::testing::internal::CaptureStdout();
        LogInfo("console only");
        const std::string console = ::testing::internal::GetCapturedStdout();
        std::exit(std::filesystem::is_regular_file("log") && console.ends_with(">  INFO: console only\n") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

TEST_F(LoggerStartTest, UncreatableDirectoryFailsTheCallAndIsRetried) {
  const auto dir = FreshDirectory("gone");
  // A process may keep a working directory that has been removed, but nothing can be created in
  // it, so the relative log path fails.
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
          // The first failure must not count as a finished start: the second call has to try again
          // and throw again, not drop the line silently.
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
