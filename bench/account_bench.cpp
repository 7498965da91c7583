/*
 * Times the building of one user's change record, a string change that bumps the revision, and the
 * signing of a 384-byte blob. The two store benchmarks each fill one user in a store of their own
 * before the timed loop, so the loop repeats just the measured call.
 */
#include <benchmark/benchmark.h>

#include <string>

#include <kavora/account/AccountManager.h>
#include <kavora/crypto/Signature.h>
#include <kavora/wire/UserKeys.h>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::account;

namespace {

// A user with every key of the catalogue set, at their longest values.
void FillUser(AccountManager& store, UserId user) {
  store.SetOnline(user);
  store.SetName(user, std::string(MaxNameBytes, 'n'));
  store.SetTrip(user, "secret");
  store.SetText(user, std::string(MaxTextBytes, 't'));
  store.SetAddress(user, "203.0.113.200");
  store.SetUdpPort(user, 39390);
}

void BM_GetChangesSinceZero(benchmark::State& state) {
  AccountManager store;
  const UserId user = store.CreateUser(std::string(400, 'k'));
  FillUser(store, user);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string record = store.Changes(user, 0);
    bytes += record.size();
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GetChangesSinceZero);

void BM_SetStringBumping(benchmark::State& state) {
  AccountManager store;
  const UserId user = store.CreateUser("k");
  FillUser(store, user);
  // Alternate two texts so every call is a change that bumps.
  const std::string texts[2] = {std::string(MaxTextBytes, 'a'), std::string(MaxTextBytes, 'b')};
  // The index runs 0, 1, 0, 1; an equal value would change nothing and time a cheaper path.
  std::size_t i = 0;
  for (auto _ : state) {
    store.SetString(user, KeyText, texts[i++ & 1], true);
  }
  benchmark::DoNotOptimize(store.Revision(user));
}
BENCHMARK(BM_SetStringBumping);

void BM_SignKeyBlob(benchmark::State& state) {
  // Static, so the repeated runs the library makes to settle on an iteration count share one
  // object, and its construction stays out of the timed loop.
  static const Signature signature;
  const std::string blob(384, '\x5A');
  for (auto _ : state) {
    benchmark::DoNotOptimize(signature.Sign(blob));
  }
}
BENCHMARK(BM_SignKeyBlob)->Unit(benchmark::kMicrosecond);

}  // namespace
