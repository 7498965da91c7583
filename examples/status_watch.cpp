// kavora-status-watch: asks one Kavora server for its status every interval
// and prints a line whenever what it reports changes (or it stops answering).
//
//   kavora-status-watch HOST[:PORT] [--interval SECONDS] [--count N]
//
// Stops after N queries (default 10). Exit status 0 when the last query was
// answered, 1 when not, 2 on bad arguments.
#include <kavora/client/StatusQuery.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string Describe(const kavora::client::StatusResult& result) {
  if (!result.Answered()) return "no answer";
  const auto& s = *result.status;
  return s.name + " " + s.version + " " + s.stage + " " + std::to_string(s.connections) + "/" +
         std::to_string(s.capacity);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<kavora::client::StatusTarget> target;
  double interval = 1;
  int count = 10;
  bool ok = argc >= 2;
  for (int i = 1; ok && i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--interval" || arg == "--count") && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [end, ec] = arg == "--count" ? std::from_chars(value.data(), value.data() + value.size(), count)
                                        : std::from_chars(value.data(), value.data() + value.size(), interval);
      ok = ec == std::errc() && end == value.data() + value.size() && count > 0 && interval > 0 && interval <= 3600;
    } else if (!target) {
      target = kavora::client::StatusQuery::ParseTarget(arg);
      ok = target.has_value();
    } else {
      ok = false;
    }
  }
  if (!ok || !target) {
    std::cerr << "usage: kavora-status-watch HOST[:PORT] [--interval SECONDS] [--count N]\n";
    return 2;
  }

  kavora::client::StatusQuery query(std::chrono::milliseconds(500));
  std::string last;
  bool answered = false;
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    auto result = query.Run({*target}).front();
    answered = result.Answered();
    std::string now = Describe(result);
    if (now != last) std::cout << result.target << ": " << now << std::endl;
    last = now;
  }
  return answered ? 0 : 1;
}
