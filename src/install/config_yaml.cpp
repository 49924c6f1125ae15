// YAML encoding of Config through yaml-cpp's emitter.
#include "install/config_yaml.hpp"

#include <yaml-cpp/yaml.h>

namespace inkfold {

namespace {
// Texts are always double-quoted: values such as "null", "~", "true", "0x1F" or ones with
// surrounding blanks must read back as the same text.
void text(YAML::Emitter& out, const char* key, const std::string& value) {
  // Returns before the key is emitted, since a key without its value would leave the map
  // incomplete.
  if (value.empty()) return;
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
}
void integer(YAML::Emitter& out, const char* key, int64_t value) {
  // With slots set to "auto", installConfig stores 0 in Fixed and Max, so both keys stay out of
  // the file.
  if (value == 0) return;
  out << YAML::Key << key << YAML::Value << value;
}
}  // namespace

// Map and sequence starts must pair with their ends. The emitter remembers its first error and
// ignores later writes, so one check at the end covers every step.
Result<std::string> encodeConfigYaml(const Config& config) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  text(out, "server_url", config.ServerURL);
  text(out, "join_token", config.JoinToken);
  text(out, "join_token_file", config.JoinTokenFile);
  text(out, "state_file", config.StateFile);
  text(out, "history_file", config.HistoryFile);
  text(out, "node_name", config.NodeName);
  text(out, "work_dir", config.WorkDir);
  if (config.AllowInsecureHTTP) out << YAML::Key << "allow_insecure_http" << YAML::Value << true;
  text(out, "poll_interval", config.PollIntervalText);

  const EngineConfig& engine = config.Engine;
  out << YAML::Key << "engine" << YAML::Value << YAML::BeginMap;
  text(out, "type", engine.Type);
  text(out, "command", engine.Command);
  text(out, "api_url", engine.APIURL);
  text(out, "backend", engine.Backend);
  text(out, "method", engine.Method);
  if (!engine.ExtraArgs.empty()) {
    out << YAML::Key << "extra_args" << YAML::Value << YAML::BeginSeq;
    // Items bypass text(), so an empty argument is kept and those after it hold their positions.
    for (const auto& a : engine.ExtraArgs) out << YAML::DoubleQuoted << a;
    out << YAML::EndSeq;
  }
  if (!engine.Environment.empty()) {
    out << YAML::Key << "environment" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, value] : engine.Environment) {
      // Names are quoted too, so a variable called "NO" or "1" stays text. An empty value is
      // written, as a variable set to nothing differs from one not set.
      out << YAML::Key << YAML::DoubleQuoted << name << YAML::Value << YAML::DoubleQuoted << value;
    }
    out << YAML::EndMap;
  }
  text(out, "service_command", engine.ServiceCommand);
  text(out, "service_start_timeout", engine.ServiceStartTimeoutText);
  text(out, "keep_warm", engine.KeepWarmText);
  text(out, "stall_timeout", engine.StallTimeoutText);
  // Reversed from allow_insecure_http: here false is the value worth writing, and true is left
  // out.
  if (!engine.WarmUp) out << YAML::Key << "warm_up" << YAML::Value << false;
  out << YAML::EndMap;

  const SlotsConfig& slots = config.Slots;
  out << YAML::Key << "slots" << YAML::Value << YAML::BeginMap;
  text(out, "mode", slots.Mode);
  integer(out, "fixed", slots.Fixed);
  integer(out, "max", slots.Max);
  integer(out, "successes_to_grow", slots.SuccessesToGrow);
  out << YAML::EndMap;

  // The flag decides, not the fields, so a section that is present but empty still appears.
  if (config.Update.Present) {
    out << YAML::Key << "update" << YAML::Value << YAML::BeginMap;
    text(out, "manifest_url", config.Update.ManifestURL);
    text(out, "public_key", config.Update.PublicKey);
    text(out, "check_every", config.Update.CheckEveryText);
    text(out, "drain_timeout", config.Update.DrainTimeoutText);
    out << YAML::EndMap;
  }

  out << YAML::EndMap;
  if (!out.good()) return fail("encode agent config: " + out.GetLastError());
  // Copies the text, because the emitter owns the buffer and is gone once this function returns.
  std::string yaml = out.c_str();
  yaml += '\n';
  return yaml;
}

}  // namespace inkfold
