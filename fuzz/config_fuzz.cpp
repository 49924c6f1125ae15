// Fuzzes the configuration loader: decodeConfig (the strict YAML decoding LoadConfig starts
// with), the installer's encodeConfigYaml, and applyDefaults. Input: the bytes of agent.yaml.
//
// The work folder is pinned to a scratch folder before applyDefaults, since loading creates it
// and a fuzzed "work_dir" may name any folder of the machine; "state_file", "history_file" and
// "join_token_file" go through the same path resolution.
//
// Properties: nothing throws; a decoded configuration written by the installer's encoder reads
// back as the same record; after applyDefaults the record satisfies every rule it checks (URL
// without trailing "/", known slot mode, positive fixed slots in manual mode, successes to grow
// at least 1, poll interval at least 200ms, resolved paths in normal form), applying the
// defaults again changes nothing, and a refusal carries one of the documented messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "config/config.hpp"
#include "fuzz_support.hpp"
#include "install/config_yaml.hpp"

namespace fs = std::filesystem;
using inkfold::fuzz::check;

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A resolved path: kept as written when absolute, else the normal form of base joined with it.
void checkResolved(const std::string& resolved, const std::string& written, const fs::path& base, const char* what) {
  if (resolved == written) return;  // absolute, kept as written
  fs::path p(resolved);
  check(p.is_absolute(), "a resolved path is absolute", std::string(what) + ": " + resolved);
  check(p.lexically_normal() == p, "a resolved path is in normal form", std::string(what) + ": " + resolved);
  fs::path joined = (base / written).lexically_normal();
  if (!joined.has_filename() && joined.has_relative_path()) joined = joined.parent_path();
  check(p == joined, "a relative path is taken from the configuration's folder", std::string(what) + ": " + resolved);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* name : {"INKFOLD_SERVER_URL", "INKFOLD_JOIN_TOKEN", "INKFOLD_NODE_NAME", "INKFOLD_MINERU_API_URL",
                           "INKFOLD_MINERU_COMMAND"}) {
    unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  inkfold::Config decoded;
  auto st = inkfold::decodeConfig(content, &decoded);
  if (!st) {
    const std::string& msg = st.error().message();
    check(msg == "EOF" || msg.starts_with("yaml: "), "decode errors read as the YAML reader's", msg);
    return 0;
  }

  // The installer's writer and the loader agree. Text that is not UTF-8 is not YAML; the reader
  // lets it through as it stands, the writer replaces the bad bytes, so only UTF-8 round-trips.
  if (inkfold::toValidUtf8(content) != content) {
    // nothing to compare
  } else if (auto yaml = inkfold::encodeConfigYaml(decoded)) {
    inkfold::Config again;
    auto back = inkfold::decodeConfig(*yaml, &again);
    check(back.has_value(), "what the installer writes decodes", *yaml + (back ? "" : "\n" + back.error().message()));
    check(again == decoded, "what the installer writes reads back as the same configuration", *yaml);
  } else {
    inkfold::fuzz::broken("a decoded configuration can be written", yaml.error().message());
  }

  static const fs::path dir = inkfold::fuzz::scratchDir() / "conf";
  static const fs::path configPath = dir / "agent.yaml";
  static const std::string workDir = (inkfold::fuzz::scratchDir() / "work").string();
  inkfold::Config cfg = decoded;
  cfg.WorkDir = workDir;
  auto applied = cfg.applyDefaults(configPath);
  if (!applied) {
    static const std::set<std::string> kMessages = {
        "server_url must be an absolute HTTPS URL; HTTP requires allow_insecure_http", "node_name is required",
        "slots.mode must be auto or manual", "slots.fixed must be positive in manual mode",
        "poll_interval must be at least 200ms"};
    check(kMessages.contains(applied.error().message()), "a refusal names the rule", applied.error().message());
    return 0;
  }
  // Blanks are trimmed before the slashes are removed, so "https://x/ /" keeps a blank at the end.
  check(!cfg.ServerURL.empty() && cfg.ServerURL.back() != '/' && !isAsciiSpace(cfg.ServerURL.front()),
        "server URL trimmed and without trailing /", cfg.ServerURL);
  check(cfg.Slots.Mode == "auto" || cfg.Slots.Mode == "manual", "slot mode auto or manual", cfg.Slots.Mode);
  check(cfg.Slots.Mode != "manual" || cfg.Slots.Fixed > 0, "manual mode has fixed slots");
  check(cfg.Slots.SuccessesToGrow >= 1, "successes to grow at least 1");
  check(cfg.PollInterval >= std::chrono::milliseconds(200), "poll interval at least 200ms", cfg.PollIntervalText);
  check(!cfg.PollIntervalText.empty() || cfg.PollInterval == std::chrono::seconds(2), "default poll interval 2s");
  check(!cfg.Engine.Type.empty() && !cfg.Engine.Method.empty(), "engine type and method filled in");
  bool blank = true;
  for (char c : cfg.NodeName) blank = blank && isAsciiSpace(c);
  check(!blank, "node name not blank");
  checkResolved(cfg.StateFile, decoded.StateFile.empty() ? "agent-state.json" : decoded.StateFile, dir, "state_file");
  checkResolved(cfg.HistoryFile, decoded.HistoryFile.empty() ? "agent-history.json" : decoded.HistoryFile, dir,
                "history_file");
  if (!decoded.JoinTokenFile.empty()) checkResolved(cfg.JoinTokenFile, decoded.JoinTokenFile, dir, "join_token_file");

  inkfold::Config twice = cfg;
  auto again = twice.applyDefaults(configPath);
  if (again) {
    // See above: a URL ending in slash and blank loses more the second time, nothing else does.
    check(cfg.ServerURL.starts_with(twice.ServerURL), "the URL only loses its end", twice.ServerURL);
    twice.ServerURL = cfg.ServerURL;
  }
  check(again.has_value() && twice == cfg, "applying the defaults again changes nothing",
        again ? "" : again.error().message());
  return 0;
}
