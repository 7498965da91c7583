// kavora-admin: drives a running Kavora server through its admin API.
#include <kavora/base/Config.h>
#include <kavora/base/StagePaths.h>
#include <kavora/client/StatusReport.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace http = boost::beast::http;
namespace json = boost::json;
using boost::asio::ip::tcp;

namespace {

constexpr const char* Usage =
    "usage: kavora-admin [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  status                     the server's status and counters\n"
    "  sessions                   the open connections\n"
    "  users                      the users the server knows\n"
    "  kick ID                    closes the session with that connection id\n"
    "  ban PATTERN [--for TIME] [--reason TEXT]\n"
    "                             bans addresses matching PATTERN (* and ?), closing\n"
    "                             their open connections; TIME is seconds or NUMBER\n"
    "                             with s, m, h or d (default: no end)\n"
    "  unban PATTERN              removes the ban with that pattern\n"
    "  bans                       the bans in force\n"
    "  drain [SECONDS]            refuses new connections, stops the server when the\n"
    "                             last one has gone or after SECONDS (default 300)\n"
    "\n"
    "Options:\n"
    "  --server HOST:PORT         the admin listener (default: admin_address and\n"
    "                             admin_port of the config file)\n"
    "  --config FILE              the server's config.json (default ./config.json)\n"
    "  --stage NAME               the packaged stage NAME: its /etc/kavora/NAME.json,\n"
    "                             with relative file settings in /var/lib/kavora/NAME\n"
    "  --token-file FILE          the token (default: admin_token_file of the config\n"
    "                             file, resolved next to it, or in the stage's state\n"
    "                             directory; ./admin_token)\n"
    "  --json                     the API's JSON answer instead of a table\n"
    "  --timeout SECONDS          wait for the answer (default 5)\n"
    "  --by NAME                  the name the server logs for the action (default $USER)\n"
    "\n"
    "Exit status: 0 done, 1 the server did not answer or refused, 2 bad arguments.\n";

// Scripts can rely on these. ExitFailed also covers an unreadable or empty token file, and
// ExitUsage covers a config file that does not give what is needed.
constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
// Longest answer read.
constexpr std::size_t MaxAnswerBytes = 64 * 1024 * 1024;

int BadArguments(const std::string& why) {
  std::cerr << "kavora-admin: " << why << "\n" << Usage;
  return ExitUsage;
}

struct Options {
  std::string server;
  std::string configFile = "config.json";
  bool configGiven = false;
  // Where relative file settings resolve; empty: next to the config file.
  std::string stateDirectory;
  std::string tokenFile;
  bool json = false;
  std::chrono::milliseconds timeout{5000};
  // Starts as $USER and is replaced by --by; when empty, the request carries no name at all.
  std::string by;
  std::string command;
  std::vector<std::string> arguments;
  // Unset means a ban without end, which is sent by leaving the field out, not as a zero.
  std::optional<int64_t> banSeconds;
  std::string reason;
};

// Reads a count with an optional unit letter: "30m" becomes 30 * 60 = 1800, and "90" stays 90.
// Returns nullopt for anything else, including a unit without a number. Zero is accepted, so
// callers that need a minimum check it themselves.
std::optional<int64_t> ParseSeconds(std::string_view text) {
  int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      // Zero marks a last character that is no unit, so it stays in the text. A digit is then
      // parsed as part of the number, while the x of "5x" stops from_chars early and fails the end
      // check.
      default: unit = 0;
    }
    if (unit != 0) text.remove_suffix(1);
    if (unit == 0) unit = 1;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed. Dividing the maximum by the unit tests for overflow before
  // the multiplication, which would be undefined if it overflowed.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > INT64_MAX / unit) {
    return std::nullopt;
  }
  return value * unit;
}

// Keeps the trailing slash so that a file name can simply be appended: "conf/config.json" gives
// "conf/". A bare file name gives an empty string, which leaves the appended name relative to the
// working directory.
std::string Directory(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Fills the listener and token file from the config file where not given,
// read as the server reads it: the same keys, ranges and defaults, comments,
// a byte order mark and text fields that are not UTF-8.
bool FromConfig(Options& o, std::string& error) {
  kavora::base::Config config;
  std::ifstream in(o.configFile, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    kavora::base::Config::Report report;
    config = kavora::base::Config::FromText(text.view(), &report);
    if (!report.fileError.empty() && (o.server.empty() || o.tokenFile.empty())) {
      error = o.configFile + " " + report.fileError;
      return false;
    }
  } else if (o.configGiven) {
    error = "cannot read " + o.configFile;
    return false;
  }
  if (o.server.empty()) {
    if (config.admin_port == 0) {
      error = "no --server given and " + o.configFile + " sets no admin_port";
      return false;
    }
    std::string host = config.admin_address;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    o.server = host + ":" + std::to_string(config.admin_port);
  }
  if (o.tokenFile.empty()) {
    std::string file = config.admin_token_file;
    if (!file.starts_with("/")) file = (o.stateDirectory.empty() ? Directory(o.configFile) : o.stateDirectory + "/") + file;
    o.tokenFile = file;
  }
  return true;
}

// Splits HOST:PORT and drops the brackets of an IPv6 host: in "[::1]:9000" the closing bracket is
// at index 4, so the host is the 3 characters from index 1 and the port starts at index 6. On
// false, host and port may already be partly filled. The port is not checked to be a number.
bool SplitServer(const std::string& server, std::string& host, std::string& port) {
  if (server.starts_with("[")) {
    const auto close = server.find(']');
    // The size test must come before the index, since the bracket may be the last character.
    if (close == std::string::npos || close + 1 >= server.size() || server[close + 1] != ':') return false;
    host = server.substr(1, close - 1);
    port = server.substr(close + 2);
  } else {
    const auto colon = server.rfind(':');
    if (colon == std::string::npos) return false;
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

// A refusal by the server is also an Answer: Call throws only when there is no usable reply, and
// main judges the status.
struct Answer {
  int status = 0;
  json::value body;
};

// One request; throws std::runtime_error with a short reason on failure.
Answer Call(const Options& o, const std::string& token, http::verb method, const std::string& target,
            const std::optional<json::object>& body) {
  std::string host;
  std::string port;
  // Thrown as invalid_argument, unlike the failures below, so that main can report it as a usage
  // error. Its handler there must stay ahead of the one for std::exception.
  if (!SplitServer(o.server, host, port)) throw std::invalid_argument("--server is HOST:PORT");
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  boost::beast::tcp_stream stream(io);
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, o.server);
  request.set(http::field::authorization, "Bearer " + token);
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = json::serialize(*body);
  }
  // Derives the Content-Length from the body, so it has to come after the body is set.
  request.prepare_payload();
  http::response_parser<http::string_body> parser;
  // Beast's own default limit for a response body is 8 MB, which a long listing could exceed.
  parser.body_limit(MaxAnswerBytes);
  boost::beast::flat_buffer buffer;
  boost::system::error_code error;
  const auto deadline = o.timeout;
  // The clock starts before the blocking lookup, so time spent resolving is taken from the time
  // left to connect.
  stream.expires_after(deadline);
  const auto endpoints = resolver.resolve(host, port, error);
  // tcp_stream's deadline covers asynchronous calls only; each is run to completion.
  if (!error) {
    // The handler stores its result in error, and run returns once it has been called. The restart
    // is needed because a finished run leaves the context stopped, and the next run would return
    // at once.
    stream.async_connect(endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) { error = e; });
    io.run();
    io.restart();
  }
  if (!error) {
    // A fresh deadline, shared by the write and the read: the read below does not renew it. A call
    // can therefore take up to about twice the timeout, plus any excess of the lookup.
    stream.expires_after(deadline);
    http::async_write(stream, request, [&](const boost::system::error_code& e, std::size_t) { error = e; });
    io.run();
    io.restart();
  }
  if (!error) {
    http::async_read(stream, buffer, parser, [&](const boost::system::error_code& e, std::size_t) { error = e; });
    io.run();
  }
  // Each step runs only if the one before succeeded, so this is the first failure.
  if (error) throw std::runtime_error(o.server + ": " + error.message());
  Answer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  boost::system::error_code parseError;
  // Parsed whatever the status is, because main takes the reason for a refusal from the body.
  answer.body = json::parse(parser.get().body(), parseError);
  if (parseError) throw std::runtime_error(o.server + ": the answer is not JSON (HTTP " + std::to_string(answer.status) + ")");
  return answer;
}

// Strings come out without the quotes that json::serialize would add; numbers, arrays and objects
// are printed as JSON.
std::string Text(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_null()) return "-";
  if (v.is_bool()) return v.as_bool() ? "yes" : "no";
  return json::serialize(v);
}

// Every control character (C0, DEL and C1), invalid byte and bidirectional
// override written out, as kavora-status shows them, so that a user's name
// cannot move the terminal or reorder the line.
std::string Shown(const std::string& text) { return kavora::client::StatusReport::Visible(text); }

void Table(const std::vector<std::string>& headings, const json::array& rows, const std::vector<const char*>& keys) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::size_t> widths;
  for (const auto& h : headings) widths.push_back(h.size());
  for (const auto& row : rows) {
    std::vector<std::string> line;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto* v = row.is_object() ? row.as_object().if_contains(keys[i]) : nullptr;
      line.push_back(Shown(v ? Text(*v) : "-"));
      widths[i] = std::max(widths[i], kavora::client::StatusReport::Width(line.back()));
    }
    cells.push_back(std::move(line));
  }
  const auto print = [&](const std::vector<std::string>& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      if (i + 1 < line.size()) out += std::string(widths[i] - kavora::client::StatusReport::Width(line[i]) + 2, ' ');
    }
    std::cout << out << "\n";
  };
  print(headings);
  for (const auto& line : cells) print(line);
}

void PrintTable(const std::string& command, const json::value& body) {
  // The lookups below throw when an answer lacks an expected field, and main reports that instead
  // of printing a partial result as complete.
  const json::object& o = body.as_object();
  if (command == "sessions") {
    Table({"ID", "USER", "NAME", "ADDRESS", "SINCE", "LOGGED IN", "FRAMES IN", "BYTES IN", "FRAMES OUT", "BYTES OUT",
           "QUEUED"},
          o.at("sessions").as_array(),
          {"id", "user_id", "name", "address", "connected_since", "logged_in", "frames_in", "bytes_in", "frames_out",
           "bytes_out", "queued_bytes"});
  } else if (command == "users") {
    Table({"ID", "NAME", "ONLINE", "REVISION", "REMOVAL PENDING"}, o.at("users").as_array(),
          {"id", "name", "online", "revision", "removal_pending"});
  } else if (command == "bans") {
    Table({"PATTERN", "SINCE", "UNTIL", "REASON"}, o.at("bans").as_array(), {"pattern", "since", "until", "reason"});
  } else if (command == "status") {
    // Flattens one level: the fields of a nested object are listed under their own names, without
    // the name of the object around them.
    for (const auto& [key, value] : o) {
      if (value.is_object()) {
        for (const auto& [inner, number] : value.as_object()) std::cout << inner << ": " << Text(number) << "\n";
      } else {
        std::cout << key << ": " << Shown(Text(value)) << "\n";
      }
    }
  } else if (command == "kick") {
    std::cout << "kicked session " << Text(o.at("kicked")) << "\n";
  } else if (command == "ban") {
    // A null end is a ban without one, printed as "until removed".
    std::cout << "banned " << Text(o.at("pattern")) << " until " << (o.at("until").is_null() ? "removed" : Text(o.at("until")))
              << "; " << Text(o.at("closed_sessions")) << " open sessions closed\n";
  } else if (command == "unban") {
    std::cout << "removed the ban of " << Text(o.at("removed")) << "\n";
  } else if (command == "drain") {
    std::cout << "draining: " << Text(o.at("connections")) << " connections open, stopping at the latest in "
              << Text(o.at("seconds")) << " s\n";
  }
}

// The token is the first line without trailing blanks or a carriage return, so a file saved with
// Windows line ends works too. Either character left in place would become part of the
// Authorization header. Returns nullopt and sets error if nothing remains.
std::optional<std::string> ReadToken(const std::string& file, std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = "cannot read the token file " + file;
    return std::nullopt;
  }
  std::string token;
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) {
    error = "the token file " + file + " holds no token";
    return std::nullopt;
  }
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* user = std::getenv("USER")) o.by = user;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      std::cout << Usage;
      return ExitDone;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--server") {
      if (!value(o.server)) return BadArguments("--server needs HOST:PORT");
    } else if (arg == "--config") {
      if (o.configGiven) return BadArguments("at most one --config or --stage");
      if (!value(o.configFile)) return BadArguments("--config needs a file");
      o.configGiven = true;
    } else if (arg == "--stage") {
      if (o.configGiven) return BadArguments("at most one --config or --stage");
      if (!value(v)) return BadArguments("--stage needs a stage name");
      if (const std::string problem = kavora::base::stage_paths::NameProblem(v); !problem.empty()) {
        return BadArguments("--stage \"" + v + "\": " + problem);
      }
      o.configFile = kavora::base::stage_paths::ConfigFile(v);
      o.stateDirectory = kavora::base::stage_paths::StateDirectory(v);
      o.configGiven = true;
    } else if (arg == "--token-file") {
      if (!value(o.tokenFile)) return BadArguments("--token-file needs a file");
    } else if (arg == "--by") {
      if (!value(o.by)) return BadArguments("--by needs a name");
    } else if (arg == "--reason") {
      if (!value(o.reason)) return BadArguments("--reason needs a text");
    } else if (arg == "--for") {
      if (!value(v) || !(o.banSeconds = ParseSeconds(v))) return BadArguments("--for needs a time such as 3600, 30m or 2d");
    } else if (arg == "--timeout") {
      const auto seconds = value(v) ? ParseSeconds(v) : std::nullopt;
      if (!seconds || *seconds < 1 || *seconds > 3600) return BadArguments("--timeout needs 1 to 3600 seconds");
      o.timeout = std::chrono::seconds(*seconds);
    } else if (arg.starts_with("--")) {
      return BadArguments("unknown option " + arg);
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) return BadArguments("no command given");
  o.command = words.front();
  o.arguments.assign(words.begin() + 1, words.end());

  http::verb method = http::verb::get;
  std::string target;
  std::optional<json::object> body;
  const auto operatorBody = [&] {
    json::object b;
    if (!o.by.empty()) b["by"] = o.by;
    return b;
  };
  const auto arguments = [&](std::size_t least, std::size_t most) {
    return o.arguments.size() >= least && o.arguments.size() <= most;
  };
  if (o.command == "status" || o.command == "sessions" || o.command == "users" || o.command == "bans") {
    if (!arguments(0, 0)) return BadArguments(o.command + " takes no arguments");
    target = "/api/" + o.command;
  } else if (o.command == "kick") {
    if (!arguments(1, 1) || o.arguments[0].find_first_not_of("0123456789") != std::string::npos) {
      return BadArguments("kick needs one session id");
    }
    method = http::verb::post;
    target = "/api/sessions/" + o.arguments[0] + "/kick";
    body = operatorBody();
  } else if (o.command == "ban") {
    if (!arguments(1, 1)) return BadArguments("ban needs one pattern");
    method = http::verb::post;
    target = "/api/bans";
    body = operatorBody();
    (*body)["pattern"] = o.arguments[0];
    if (o.banSeconds) (*body)["seconds"] = *o.banSeconds;
    if (!o.reason.empty()) (*body)["reason"] = o.reason;
  } else if (o.command == "unban") {
    if (!arguments(1, 1)) return BadArguments("unban needs one pattern");
    method = http::verb::delete_;
    target = "/api/bans";
    body = operatorBody();
    (*body)["pattern"] = o.arguments[0];
  } else if (o.command == "drain") {
    if (!arguments(0, 1)) return BadArguments("drain takes at most a number of seconds");
    method = http::verb::post;
    target = "/api/drain";
    body = operatorBody();
    if (!o.arguments.empty()) {
      const auto seconds = ParseSeconds(o.arguments[0]);
      if (!seconds || *seconds < 1) return BadArguments("drain needs a time of at least 1 s");
      (*body)["seconds"] = *seconds;
    }
  } else {
    return BadArguments("unknown command " + o.command);
  }

  std::string error;
  if (!FromConfig(o, error)) return BadArguments(error);
  const auto token = ReadToken(o.tokenFile, error);
  if (!token) {
    std::cerr << "kavora-admin: " << error << "\n";
    return ExitFailed;
  }
  try {
    const Answer answer = Call(o, *token, method, target, body);
    if (answer.status < 200 || answer.status > 299) {
      const auto* why = answer.body.is_object() ? answer.body.as_object().if_contains("error") : nullptr;
      if (o.json) std::cout << json::serialize(answer.body) << "\n";
      std::cerr << "kavora-admin: HTTP " << answer.status << ": " << (why ? Shown(Text(*why)) : "refused") << "\n";
      return ExitFailed;
    }
    if (o.json) {
      std::cout << json::serialize(answer.body) << "\n";
    } else {
      PrintTable(o.command, answer.body);
    }
  } catch (const std::invalid_argument& e) {
    return BadArguments(e.what());
  } catch (const std::exception& e) {
    std::cerr << "kavora-admin: " << e.what() << "\n";
    return ExitFailed;
  }
  return ExitDone;
}
