#include <kavora/base/Logger.h>

#include <kavora/base/Clock.h>
#include <kavora/base/JournalStream.h>
#include <kavora/base/TimeText.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <locale>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace kavora::base {

namespace {

const char* const kLogDirectory = "./log";

// YYYY-MM-DDTHH:MM:SS
constexpr std::size_t TimeTextBytes = 19;

// There is no debugger output channel on this platform; lines go to the
// console and the file only.
void WriteDebuggerChannel(std::string_view /*line*/) {}

void EnsureLogDirectory() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status status = fs::status(kLogDirectory, ec);
  if (status.type() == fs::file_type::not_found) {
    fs::create_directory(kLogDirectory);  // throws fs::filesystem_error
  } else if (ec) {
    throw fs::filesystem_error("status", fs::path(kLogDirectory), ec);
  }
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto byte = static_cast<unsigned char>(ch);
    const auto next = [&](std::size_t ahead) {
      return i + ahead < text.size() ? static_cast<unsigned char>(text[i + ahead]) : 0;
    };
    // The C1 controls (U+0080 to U+009F, NEL among them) and the line and
    // paragraph separators (U+2028, U+2029) in their UTF-8 form: readers
    // that know Unicode end a line at some of them.
    if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      out += "\\u00";
      out += Hex[next(1) >> 4];
      out += Hex[next(1) & 0xF];
      ++i;
    } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (byte >= 0x20 && byte != 0x7F) {
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += Hex[byte >> 4];
      out += Hex[byte & 0xF];
    }
  }
  return out;
}

void PrepareFormatting() {
  static const bool prepared = [] {
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    char all[256], narrowed[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    ctype.narrow(all, all + 256, '\0', narrowed);
    for (const char ch : all) ctype.narrow(ch, '\0');
    return true;
  }();
  (void)prepared;
}

std::string LocalTimeText() {
  auto text = LocalText(Clock::Wall::to_time_t(Clock::WallNow()));
  if (!text) throw std::runtime_error("could not convert calendar time to local time");
  return *std::move(text);
}

Logger& Logger::Instance() {
  // A failed construction is retried by the next call. Never torn down:
  // threads and destructors still at work while the process exits write
  // lines after the statics' teardown has begun.
  static Logger* const logger = new Logger;
  return *logger;
}

Logger::Logger() : journal_(journal_stream::Names(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO)) {
  FillShares();
  EnsureLogDirectory();
  std::string stamp = LocalTimeText();
  std::replace(stamp.begin(), stamp.end(), ':', '_');
  filePath_ = std::string(kLogDirectory) + "/log_" + stamp + ".txt";
  // A file that cannot be opened is tried again at each line; the other
  // sinks go on meanwhile.
  file_ = std::make_unique<LogFile>(filePath_);
}

Logger::~Logger() = default;

void Logger::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void Logger::ReplaceFile(std::unique_ptr<LogFile> file) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = file ? std::move(file) : std::make_unique<LogFile>(filePath_);
  fileFailing_ = false;
  lostSinceFailing_ = 0;
}

void Logger::SetBudget(int linesPerSecond, int bytesPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (linesPerSecond > 0) linesPerSecond_ = linesPerSecond;
  if (bytesPerSecond > 0) bytesPerSecond_ = bytesPerSecond;
  FillShares();
}

void Logger::FillShares() {
  // A new budget starts full.
  for (Left& left : left_) left = {Half(linesPerSecond_) * BurstSeconds, Half(bytesPerSecond_) * BurstSeconds};
}

std::string Logger::Line(const std::string& prefix, const std::string& message) {
  std::string line = LocalTimeText();
  line += ">  ";
  line += prefix;
  // Messages carry client text (JSON, names, addresses): escaped here, once
  // for every caller.
  line += EscapeControlCharacters(message);
  line += '\n';
  return line;
}

void Logger::Write(const std::string& prefix, const std::string& message) {
  const std::string line = Line(prefix, message);
  // One lock around all sinks keeps lines from several threads whole.
  std::lock_guard<std::mutex> lock(mutex_);
  EmitSuppressed(Clock::SteadySeconds());
  Emit(line);
}

void Logger::WriteLimited(const std::string& prefix, const std::string& message, Share share) {
  WriteLimited(prefix, message, share, Clock::SteadySeconds());
}

void Logger::WriteLimited(const std::string& prefix, const std::string& message, Share share, int64_t now) {
  WriteWithin(prefix, message, share, now, false);
}

void Logger::WriteKept(const std::string& prefix, const std::string& message, Share share) {
  WriteKept(prefix, message, share, Clock::SteadySeconds());
}

void Logger::WriteKept(const std::string& prefix, const std::string& message, Share share, int64_t now) {
  WriteWithin(prefix, message, share, now, true);
}

void Logger::WriteWithin(const std::string& prefix, const std::string& message, Share share, int64_t now, bool kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  EmitSuppressed(now);
  if (now != second_) {
    // A clock read from before the first call or going back refills nothing.
    const int64_t seconds = second_ == INT64_MIN || now < second_ ? 0 : std::min<int64_t>(now - second_, BurstSeconds);
    second_ = now;
    const int64_t lines = Half(linesPerSecond_);
    const int64_t bytes = Half(bytesPerSecond_);
    for (Left& each : left_) {
      each.lines = std::min(each.lines + seconds * lines, lines * BurstSeconds);
      each.bytes = std::min(each.bytes + seconds * bytes, bytes * BurstSeconds);
    }
  }
  Left& left = left_[share == Share::Users ? 0 : 1];
  // A line that starts within the budget is written whole; a kept line is
  // written in any case.
  if (!kept && (left.lines <= 0 || left.bytes <= 0)) {
    // Not composed at all: a flood costs no clock reads or escaping. Counted
    // at its size before escaping, time, ">  " and line end included.
    ++suppressedLines_;
    suppressedBytes_ += TimeTextBytes + 3 + prefix.size() + message.size() + 1;
    suppressedTotal_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::string line = Line(prefix, message);
  --left.lines;
  left.bytes -= static_cast<int64_t>(line.size());
  Emit(line);
}

void Logger::ReportSuppressed() {
  std::lock_guard<std::mutex> lock(mutex_);
  EmitSuppressed(Clock::SteadySeconds());
}

void Logger::EmitSuppressed(int64_t now) {
  // Once the second that held lines back is over: at most one line a second.
  if (suppressedLines_ == 0 || now == second_) return;
  const std::string line =
      Line("ERROR: ", FormatText("Log budget of %d lines and %d bytes a second exceeded: %d lines (%d bytes) "
                                 "suppressed",
                                 linesPerSecond_, bytesPerSecond_, suppressedLines_, suppressedBytes_));
  suppressedLines_ = 0;
  suppressedBytes_ = 0;
  Emit(line);
}

void Logger::Emit(const std::string& line) {
  WriteDebuggerChannel(line);
  WriteConsole(line);
  WriteFile(line);
  if (observer_) observer_(line);
}

void Logger::WriteConsole(const std::string& line) {
  if (journal_) {
    const std::string journalLine = journal_stream::JournalLine(line);
    std::cout.write(journalLine.data(), static_cast<std::streamsize>(journalLine.size()));
  } else {
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  std::cout.flush();
}

void Logger::WriteFile(const std::string& line) {
  if (fileFailing_) {
    // The first line the file takes again says where the gap is.
    const std::string notice =
        Line("ERROR: ", FormatText("Log file written again; %d lines were lost", lostSinceFailing_));
    if (!file_->Append(notice)) {
      fileFailing_ = false;
      lostSinceFailing_ = 0;
      WriteConsole(notice);
    }
  }
  if (fileFailing_) {
    // Still failing: the line is counted, nothing is told again.
    lost_.fetch_add(1, std::memory_order_relaxed);
    ++lostSinceFailing_;
    return;
  }
  if (const std::error_code error = file_->Append(line)) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    lostSinceFailing_ = 1;
    fileFailing_ = true;
    // Once on the console, not for every line while the file fails.
    const std::string notice = Line("ERROR: ", "Log file " + file_->Path() + " cannot be written: " +
                                                   error.message() + "; lines are lost until it can be again");
    WriteConsole(notice);
  }
}

}  // namespace kavora::base
