#include "base/Logger.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <locale>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace {

const char* const kLogDirectory = "./log";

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
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte != 0x7F) {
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
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

Logger& Logger::Instance() {
  // A failed construction is retried by the next call.
  static Logger logger;
  return logger;
}

Logger::Logger() {
  EnsureLogDirectory();
  std::string stamp = LocalTimeText();
  std::replace(stamp.begin(), stamp.end(), ':', '_');
  filePath_ = std::string(kLogDirectory) + "/log_" + stamp + ".txt";
  // A file that cannot be opened leaves the stream failed: its copy of every
  // line is dropped, the other sinks go on.
  file_.open(filePath_, std::ios::out | std::ios::trunc | std::ios::binary);
}

Logger::~Logger() = default;

void Logger::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void Logger::Write(const std::string& prefix, const std::string& message) {
  std::string line = LocalTimeText();
  line += ">  ";
  line += prefix;
  // Messages carry client text (JSON, names, addresses): escaped here, once
  // for every caller.
  line += EscapeControlCharacters(message);
  line += '\n';

  // One lock around all sinks keeps lines from several threads whole.
  std::lock_guard<std::mutex> lock(mutex_);
  WriteDebuggerChannel(line);
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cout.flush();
  file_.write(line.data(), static_cast<std::streamsize>(line.size()));
  file_.flush();
  if (observer_) observer_(line);
}
