// The update cycle in a running agent: a verified newer build holds the claims, waits for the
// running work to end and then asks the agent to stop; work that outlasts drain_timeout is not
// cut, and claims resume.
#include "update/agent_updates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>

#include "base/json.hpp"
#include "platform/crypto.hpp"
#include "platform/self_update.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_server.hpp"

namespace inkfold {
namespace {

using testkit::Reply;

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Ends the checks' context before the updates object is destroyed, also when a check fails early.
struct CancelOnExit {
  std::function<void()> cancel;
  ~CancelOnExit() { cancel(); }
};

class AgentUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ed25519Available()) GTEST_SKIP() << "no Ed25519 in this build";
    auto key = *ed25519Generate();
    Sha256 h;
    h.update(build_);
    Json m = {{"version", "9.0.0"},
              {"files", {{std::string(releasePlatformName()), {{"url", "agent"}, {"size", build_.size()}, {"sha256", h.hexDigest()}}}}}};
    const std::string manifest = dumpJson(m);
    const std::string sig = *ed25519Sign(key.privateKey, manifest);
    server_.route("GET", "/manifest.json", [manifest](const testkit::RecordedRequest&) { return Reply::json(200, manifest); });
    server_.route("GET", "/manifest.json.sig", [sig](const testkit::RecordedRequest&) { return Reply::text(200, sig); });
    server_.route("GET", "/agent", [this](const testkit::RecordedRequest&) { return Reply::text(200, build_); });
    options_.update.Present = true;
    options_.update.ManifestURL = server_.url() + "/manifest.json";
    options_.update.PublicKeyBytes = key.publicKey;
    options_.update.CheckEvery = std::chrono::milliseconds(50);
    options_.allowInsecureHTTP = true;
    options_.updatesDir = dir_.path() / "updates";
    options_.executable = dir_.path() / "inkfold-agent";
    options_.currentVersion = "1.1.0";
    options_.firstCheckWithin = std::chrono::nanoseconds(0);
    options_.logger = &logger_;
  }

  std::string build_ = "new build";
  testkit::TempDir dir_;
  testkit::TestServer server_;
  std::ostringstream log_;
  Logger logger_{log_};
  AgentUpdatesOptions options_;
};

TEST_F(AgentUpdatesTest, DrainedRunnerIsStoppedForTheHandover) {
  options_.update.DrainTimeout = std::chrono::seconds(30);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  AgentUpdates updates(options_);
  CancelOnExit guard{[c = cancel] { c(); }};
  std::atomic<int32_t> active{1};
  std::atomic<bool> held{false};
  std::atomic<int> stops{0};
  updates.start(ctx, {[&](bool h) { held = h; }, [&] { return active.load(); }}, [&] { stops++; });
  // The build is staged and the claims are held while the one assignment still runs.
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  EXPECT_EQ(stops.load(), 0);
  active = 0;
  ASSERT_TRUE(eventually([&] { return stops.load() > 0; }));
  cancel();
  EXPECT_TRUE(held.load()) << "claims stay held until the handover";
  EXPECT_EQ(stops.load(), 1);
}

TEST_F(AgentUpdatesTest, WorkOutlastingTheDrainTimeIsNotCut) {
  options_.update.DrainTimeout = std::chrono::milliseconds(0);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  AgentUpdates updates(options_);
  CancelOnExit guard{[c = cancel] { c(); }};
  std::atomic<int> holds{0}, releases{0}, stops{0};
  updates.start(ctx, {[&](bool h) { (h ? holds : releases)++; }, [] { return int32_t{1}; }}, [&] { stops++; });
  // Two checks that each held and then released the claims.
  ASSERT_TRUE(eventually([&] { return releases.load() >= 2; }));
  cancel();
  auto handedOver = updates.finishAfterStop();
  ASSERT_TRUE(handedOver);
  EXPECT_FALSE(*handedOver) << "nothing waited for a handover";
  EXPECT_EQ(stops.load(), 0);
  EXPECT_GE(holds.load(), releases.load());
}

}  // namespace
}  // namespace inkfold
