// Loading agent.yaml: strict YAML decoding, environment overrides, defaults and validation.
#include "config/config.hpp"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>

#include "base/duration.hpp"
#include "base/files.hpp"

namespace inkfold {

namespace {

std::string trimSpace(std::string_view s) {
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Strict decoding of one YAML node tree into the records; the first problem wins.
class Decoder {
 public:
  std::optional<Error> problem;

  std::string where(const YAML::Node& n) const { return "line " + std::to_string(n.Mark().line + 1); }
  void setProblem(std::string text) {
    if (!problem) problem = Error(std::move(text));
  }
  static bool isNull(const YAML::Node& n) { return n.IsNull(); }

  void text(const YAML::Node& n, const std::string& key, std::string* out) {
    if (isNull(n)) return;
    if (!n.IsScalar()) return setProblem(where(n) + ": cannot decode " + kind(n) + " into text field " + quote(key));
    *out = n.Scalar();
  }
  void boolean(const YAML::Node& n, const std::string& key, bool* out) {
    if (isNull(n)) return;
    static const std::map<std::string, bool> kValues = {{"true", true},   {"True", true},   {"TRUE", true},
                                                        {"false", false}, {"False", false}, {"FALSE", false}};
    if (n.IsScalar()) {
      auto it = kValues.find(n.Scalar());
      if (it != kValues.end()) {
        *out = it->second;
        return;
      }
    }
    setProblem(where(n) + ": cannot decode " + describe(n) + " into boolean field " + quote(key));
  }
  void integer(const YAML::Node& n, const std::string& key, int64_t* out) {
    if (isNull(n)) return;
    if (n.IsScalar()) {
      std::string s = n.Scalar();
      std::string_view v = s;
      if (!v.empty() && v[0] == '+') v.remove_prefix(1);
      int64_t value = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      if (ec == std::errc() && ptr == v.data() + v.size() && !v.empty()) {
        *out = value;
        return;
      }
    }
    setProblem(where(n) + ": cannot decode " + describe(n) + " into integer field " + quote(key));
  }
  void textList(const YAML::Node& n, const std::string& key, std::vector<std::string>* out) {
    if (isNull(n)) return;
    if (!n.IsSequence()) return setProblem(where(n) + ": cannot decode " + kind(n) + " into list field " + quote(key));
    out->clear();
    for (const auto& item : n) {
      std::string v;
      text(item, key, &v);
      out->push_back(v);
    }
  }
  void textMap(const YAML::Node& n, const std::string& key, std::map<std::string, std::string>* out) {
    if (isNull(n)) return;
    if (!n.IsMap()) return setProblem(where(n) + ": cannot decode " + kind(n) + " into mapping field " + quote(key));
    out->clear();
    for (const auto& item : n) {
      if (!item.first.IsScalar()) return setProblem(where(item.first) + ": mapping key of " + quote(key) + " must be text");
      std::string v;
      text(item.second, key + "." + item.first.Scalar(), &v);
      (*out)[item.first.Scalar()] = v;
    }
  }
  // Walks a mapping, calling the handler of each known key; unknown keys are errors.
  void mapping(const YAML::Node& n, const std::string& typeName,
               const std::map<std::string, std::function<void(const YAML::Node&)>>& fields) {
    if (isNull(n)) return;
    if (!n.IsMap()) return setProblem(where(n) + ": cannot decode " + kind(n) + " into " + typeName);
    std::map<std::string, bool> seen;
    for (const auto& item : n) {
      if (problem) return;
      if (!item.first.IsScalar()) return setProblem(where(item.first) + ": invalid key in " + typeName);
      const std::string& key = item.first.Scalar();
      auto it = fields.find(key);
      if (it == fields.end()) return setProblem(where(item.first) + ": field " + key + " not found in type " + typeName);
      if (seen[key]) return setProblem(where(item.first) + ": mapping key " + quote(key) + " already defined");
      seen[key] = true;
      it->second(item.second);
    }
  }

  static std::string kind(const YAML::Node& n) {
    if (n.IsSequence()) return "a list";
    if (n.IsMap()) return "a mapping";
    return "a scalar";
  }
  static std::string describe(const YAML::Node& n) {
    if (n.IsScalar()) return quote(n.Scalar());
    return kind(n);
  }
};

Status decodeConfig(const std::string& content, Config* cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg));
  }
  if (!root.IsDefined() || root.IsNull()) return fail("EOF");
  Decoder d;
  EngineConfig& eng = cfg->Engine;
  SlotsConfig& slots = cfg->Slots;
  d.mapping(root, "config",
            {
                {"server_url", [&](const YAML::Node& n) { d.text(n, "server_url", &cfg->ServerURL); }},
                {"join_token", [&](const YAML::Node& n) { d.text(n, "join_token", &cfg->JoinToken); }},
                {"join_token_file", [&](const YAML::Node& n) { d.text(n, "join_token_file", &cfg->JoinTokenFile); }},
                {"state_file", [&](const YAML::Node& n) { d.text(n, "state_file", &cfg->StateFile); }},
                {"history_file", [&](const YAML::Node& n) { d.text(n, "history_file", &cfg->HistoryFile); }},
                {"node_name", [&](const YAML::Node& n) { d.text(n, "node_name", &cfg->NodeName); }},
                {"work_dir", [&](const YAML::Node& n) { d.text(n, "work_dir", &cfg->WorkDir); }},
                {"allow_insecure_http",
                 [&](const YAML::Node& n) { d.boolean(n, "allow_insecure_http", &cfg->AllowInsecureHTTP); }},
                {"poll_interval", [&](const YAML::Node& n) { d.text(n, "poll_interval", &cfg->PollIntervalText); }},
                {"engine",
                 [&](const YAML::Node& n) {
                   d.mapping(n, "engine",
                             {
                                 {"type", [&](const YAML::Node& v) { d.text(v, "type", &eng.Type); }},
                                 {"command", [&](const YAML::Node& v) { d.text(v, "command", &eng.Command); }},
                                 {"api_url", [&](const YAML::Node& v) { d.text(v, "api_url", &eng.APIURL); }},
                                 {"backend", [&](const YAML::Node& v) { d.text(v, "backend", &eng.Backend); }},
                                 {"method", [&](const YAML::Node& v) { d.text(v, "method", &eng.Method); }},
                                 {"extra_args", [&](const YAML::Node& v) { d.textList(v, "extra_args", &eng.ExtraArgs); }},
                                 {"environment",
                                  [&](const YAML::Node& v) { d.textMap(v, "environment", &eng.Environment); }},
                             });
                 }},
                {"slots",
                 [&](const YAML::Node& n) {
                   d.mapping(n, "slots",
                             {
                                 {"mode", [&](const YAML::Node& v) { d.text(v, "mode", &slots.Mode); }},
                                 {"fixed", [&](const YAML::Node& v) { d.integer(v, "fixed", &slots.Fixed); }},
                                 {"max", [&](const YAML::Node& v) { d.integer(v, "max", &slots.Max); }},
                                 {"successes_to_grow",
                                  [&](const YAML::Node& v) { d.integer(v, "successes_to_grow", &slots.SuccessesToGrow); }},
                             });
                 }},
            });
  if (d.problem) return std::unexpected(*d.problem);
  return {};
}

void applyEnvironment(Config* cfg) {
  const std::pair<const char*, std::string*> overrides[] = {
      {"INKFOLD_SERVER_URL", &cfg->ServerURL},           {"INKFOLD_JOIN_TOKEN", &cfg->JoinToken},
      {"INKFOLD_NODE_NAME", &cfg->NodeName},             {"INKFOLD_MINERU_API_URL", &cfg->Engine.APIURL},
      {"INKFOLD_MINERU_COMMAND", &cfg->Engine.Command},
  };
  for (const auto& [name, field] : overrides) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string trimmed = trimSpace(value);
    if (!trimmed.empty()) *field = trimmed;
  }
}

// Scheme and host of an absolute URL; nullopt when it does not parse as one.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parseUrl(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') return std::nullopt;
  }
  std::string rest = url.substr(colon + 1);
  UrlParts parts{scheme, ""};
  if (rest.rfind("//", 0) != 0) return parts;  // opaque form: no host
  std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    std::string port = host.substr(c + 1);
    if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
    host = host.substr(0, c);
  }
  parts.host = host;
  return parts;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Windows-sense absolute: a drive letter with a separator, or a UNC path. On POSIX hosts a
// path starting with "/" is absolute as well.
bool isAbsolutePath(const std::string& p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
    return true;
  if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) return true;
  return std::filesystem::path(p).is_absolute();
}

std::string resolvePath(const std::filesystem::path& base, const std::string& value, const char* fallback) {
  std::string v = value.empty() ? std::string(fallback) : value;
  if (isAbsolutePath(v)) return v;
  return (base / v).lexically_normal().string();
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

Status Config::applyDefaults(const std::filesystem::path& path) {
  ServerURL = trimSpace(ServerURL);
  while (!ServerURL.empty() && ServerURL.back() == '/') ServerURL.pop_back();
  auto url = parseUrl(ServerURL);
  std::string scheme = url ? lower(url->scheme) : "";
  if (!url || url->host.empty() || !(scheme == "https" || (scheme == "http" && AllowInsecureHTTP))) {
    return fail("server_url must be an absolute HTTPS URL; HTTP requires allow_insecure_http");
  }
  std::filesystem::path base = path.parent_path();
  if (base.empty()) base = ".";
  StateFile = resolvePath(base, StateFile, "agent-state.json");
  HistoryFile = resolvePath(base, HistoryFile, "agent-history.json");
  WorkDir = resolvePath(base, WorkDir, "work");
  if (!JoinTokenFile.empty() && !isAbsolutePath(JoinTokenFile)) {
    JoinTokenFile = (base / JoinTokenFile).lexically_normal().string();
  }
  if (NodeName.empty()) NodeName = hostName();
  if (trimSpace(NodeName).empty()) return fail("node_name is required");
  if (Engine.Type.empty()) Engine.Type = "auto";
  if (Engine.Method.empty()) Engine.Method = "auto";
  if (Slots.Mode.empty()) Slots.Mode = "auto";
  if (Slots.Mode != "auto" && Slots.Mode != "manual") return fail("slots.mode must be auto or manual");
  if (Slots.Mode == "manual" && Slots.Fixed <= 0) return fail("slots.fixed must be positive in manual mode");
  if (Slots.SuccessesToGrow < 1) Slots.SuccessesToGrow = 3;
  if (!PollIntervalText.empty()) {
    auto d = parseDuration(PollIntervalText);
    if (!d || *d < std::chrono::milliseconds(200)) return fail("poll_interval must be at least 200ms");
    PollInterval = *d;
  } else {
    PollInterval = std::chrono::seconds(2);
  }
  return makeDirs(WorkDir);
}

Result<std::string> Config::ResolveJoinToken() const {
  std::string token = trimSpace(JoinToken);
  if (!token.empty()) return token;
  if (!JoinTokenFile.empty()) {
    auto content = readFile(JoinTokenFile);
    if (!content) return std::unexpected(content.error());
    std::string fromFile = trimSpace(*content);
    if (!fromFile.empty()) return fromFile;
    return fail("join token file is empty");
  }
  return fail("join token is required for first registration");
}

Result<Config> LoadConfig(const std::filesystem::path& path) {
  auto content = readFile(path);
  if (!content) return std::unexpected(content.error());
  Config cfg;
  if (auto decoded = decodeConfig(*content, &cfg); !decoded) return failWrap("decode agent config", decoded.error());
  applyEnvironment(&cfg);
  if (auto st = cfg.applyDefaults(path); !st) return std::unexpected(st.error());
  return cfg;
}

std::filesystem::path DefaultConfigPath() {
  std::string base;
  if (const char* v = std::getenv("LOCALAPPDATA"); v != nullptr && *v != '\0') {
    base = v;
  } else if (const char* p = std::getenv("ProgramData"); p != nullptr && *p != '\0') {
    base = p;
  } else {
#ifdef _WIN32
    base = "C:\\ProgramData";
#else
    // No Windows folders here: use the XDG data folder instead of C:\ProgramData.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x != '\0') {
      base = x;
    } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
      base = std::string(h) + "/.local/share";
    } else {
      base = ".local/share";
    }
#endif
  }
  return std::filesystem::path(base) / "Inkfold" / "agent.yaml";
}

}  // namespace inkfold
