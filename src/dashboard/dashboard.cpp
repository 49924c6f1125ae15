// The local dashboard's routes: page, snapshot document, method and Host checks.
#include "dashboard/dashboard.hpp"

#include <httplib.h>

#include <exception>
#include <utility>

namespace inkfold {

namespace {

// One pre-routing handler answers requests by checking the Host header first, then the method,
// then the path, so a request that fails two checks gets the refusal of the earlier one. A path
// other than the snapshot's gets the page, whatever it is. Snapshot text is put together afresh
// for each request from the callbacks' results, without a lock here, so the callbacks must cope
// with concurrent calls.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A browser always names the host it resolved; a rebound DNS name arrives here with that name.
bool hostIsLoopbackListener(const httplib::Request& req, int listenPort) {
  // A missing or repeated Host is refused, since the lookup below returns a single value and would
  // hide a second one.
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string host = req.get_header_value("Host");
  const std::string port = ":" + std::to_string(listenPort);
  return equalsIgnoreAsciiCase(host, std::string(kDashboardHost) + port) ||
         equalsIgnoreAsciiCase(host, "localhost" + port);
}

void plainText(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

DashboardHandler::DashboardHandler(std::function<Json()> runtimeSnapshot,
                                   std::function<std::shared_ptr<const std::string>()> historySnapshotJson,
                                   std::function<Json()> engineState)
    : runtimeSnapshot_(std::move(runtimeSnapshot)),
      historySnapshotJson_(std::move(historySnapshotJson)),
      engineState_(std::move(engineState)) {}

std::string DashboardHandler::snapshotDocument() const {
  const std::string runtime = dumpJson(runtimeSnapshot_());
  // Holding the shared pointer keeps this text alive through the joining, even if the source moves
  // on to a newer one.
  const std::shared_ptr<const std::string> history = historySnapshotJson_();
  // The one-line encoding of {"history": h, "runtime": r} is exactly these pieces joined.
  constexpr std::string_view kHead = "{\"history\":", kMiddle = ",\"runtime\":", kTail = "}\n";
  // Empty objects from both sources give {"history":{},"runtime":{}} and a line feed; an engine
  // source then replaces just the opening brace, so the rest stays valid JSON.
  std::string doc;
  doc.reserve(kHead.size() + history->size() + kMiddle.size() + runtime.size() + kTail.size());
  doc.append(kHead).append(*history).append(kMiddle).append(runtime).append(kTail);
  // Keys in order: the engine's readiness goes before the history.
  if (engineState_) doc.replace(0, 1, "{\"engine\":" + dumpJson(engineState_()) + ",");
  return doc;
}

void DashboardHandler::install(httplib::Server& server, int listenPort) const {
  // The lambda owns this copy, so the handler object may go away after install; whatever the
  // callbacks refer to must still outlive the server.
  DashboardHandler self = *this;
  server.set_pre_routing_handler([self, listenPort](const httplib::Request& req, httplib::Response& res) {
    if (!hostIsLoopbackListener(req, listenPort)) {
      plainText(res, 403, "Forbidden\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      plainText(res, 405, "Method Not Allowed\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == kDashboardSnapshotPath) {
      // The figures come from other subsystems; whatever they throw stays on this side.
      std::string body;
      // The whole body is built before the response is touched, so a failing callback yields a
      // plain 500 and never half a document.
      try {
        body = self.snapshotDocument();
      } catch (const std::exception&) {
        plainText(res, 500, "Internal Server Error\n");
        return httplib::Server::HandlerResponse::Handled;
      }
      res.status = 200;
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::move(body), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", std::string(kDashboardContentSecurityPolicy));
    res.set_content(k_embedded_page_html.data(), k_embedded_page_html.size(), "text/html; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace inkfold
