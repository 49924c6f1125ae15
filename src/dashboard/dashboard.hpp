// The local dashboard's routes: the embedded statistics page and the JSON snapshot it polls.
// The sources of the figures are callbacks, so the dashboard needs nothing of the Runner's insides.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace httplib {
class Server;
}

namespace inkfold {

// The page, embedded into the executable at build time from src/dashboard/page.html.
extern const std::string_view k_embedded_page_html;

// The only address the dashboard listens on (loopback; never configurable).
inline constexpr std::string_view kDashboardHost = "127.0.0.1";
inline constexpr int kDashboardPort = 18089;

inline constexpr std::string_view kDashboardPagePath = "/";
inline constexpr std::string_view kDashboardSnapshotPath = "/api/snapshot";
inline constexpr std::string_view kDashboardContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'";

class DashboardHandler {
 public:
  // `runtimeSnapshot` returns the JSON object of the RuntimeSnapshot; `historySnapshotJson` the
  // HistorySnapshot already encoded by dumpJson with its default options, never null (the
  // history changes seldom, so its source keeps the text rather than encoding it for every
  // request). Both are called on server threads, concurrently with everything else.
  // `engineState`, when given, is the engine's readiness ({"state": ..., "message": ...}), sent
  // as the snapshot's "engine".
  DashboardHandler(std::function<Json()> runtimeSnapshot,
                   std::function<std::shared_ptr<const std::string>()> historySnapshotJson,
                   std::function<Json()> engineState = nullptr);

  // Installs the routes on `server`, replacing its pre-routing handler: every request is answered
  // here, so the server's own routing (and its reading of request bodies) never runs.
  // Only requests whose Host names the loopback listener ("127.0.0.1:<port>" or
  // "localhost:<port>") are answered; others get 403, so that a page of another site cannot read
  // the node's document names through a DNS name rebound to 127.0.0.1.
  void install(httplib::Server& server, int listenPort) const;

  // The snapshot document: {"engine": ..., "history": ..., "runtime": ...} ("engine" only with
  // its source) with HTML-safe escapes and a final line feed. The runtime record is taken first,
  // then the history.
  std::string snapshotDocument() const;

 private:
  std::function<Json()> runtimeSnapshot_;
  std::function<std::shared_ptr<const std::string>()> historySnapshotJson_;
  std::function<Json()> engineState_;
};

}  // namespace inkfold
