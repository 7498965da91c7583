/*
 * Times JsonRecipients::Parse on two inputs, a short message with a private list and a long object
 * without one, and reports throughput in bytes of JSON. Both texts are built before the timed
 * loop, so building them is not measured.
 */
#include <kavora/handler/JsonRecipients.h>

#include <benchmark/benchmark.h>

#include <string>

using namespace kavora::handler;

namespace {

// A chat-sized private message to three users.
void BM_JsonRecipientsPrivate(benchmark::State& state) {
  const std::string json =
      R"({"type":"chat","text":"hello there, how is everyone doing today?","private":[3,17,"42"],"color":"#ffcc00"})";
  for (auto _ : state) benchmark::DoNotOptimize(JsonRecipients::Parse(json));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_JsonRecipientsPrivate);

// A large public message: the whole text is still validated.
void BM_JsonRecipientsLargePublic(benchmark::State& state) {
  std::string json = R"({"items":[)";
  // The comma goes in front of every element but the first, so the array stays valid JSON.
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) json += ',';
    json += R"({"id":)";
    json += std::to_string(i);
    json += R"(,"n":"item"})";
  }
  json += "]}";
  for (auto _ : state) benchmark::DoNotOptimize(JsonRecipients::Parse(json));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_JsonRecipientsLargePublic);

}  // namespace
