// Loading agent.yaml: strict YAML decoding, environment overrides, defaults and validation.
#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "base/base64.hpp"
#include "base/duration.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/crypto.hpp"
#include "platform/environment.hpp"
#include "platform/file_names.hpp"
#include "platform/system_info.hpp"

namespace inkfold {

namespace {

// ---- Strict YAML decoding -------------------------------------------------------------------

// Decodes a YAML node tree into the records with the usual YAML-to-Go type rules: a scalar
// given for a text field is its text, null leaves the field empty, and anything else that does
// not fit the field's type is an error naming the line. The first problem wins.
class Decoder {
 public:
  // Stays empty while decoding succeeds. The methods return void, so a caller learns of a failure
  // only by looking here after the walk, as decodeConfig does.
  std::optional<Error> problem;

  using Fields = std::map<std::string, std::function<void(const YAML::Node&)>>;

  // Whether the whole document is UTF-8 (see scalarText).
  bool utf8Document = true;

  // Null returns before *out is touched, so a value already in the field stays. A plain number is
  // a scalar too: 42 given for a text field arrives as "42".
  void text(const YAML::Node& n, std::string* out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return mismatch(n, "a text");
    *out = scalarText(n);
  }

  // yaml-cpp turns the escapes "\N" and "\_" of a double-quoted scalar into the single bytes 0x85
  // and 0xA0 instead of the UTF-8 of U+0085 and U+00A0. In a document that is UTF-8 throughout, such
  // a lone byte can only come from one of those escapes, so it is given its UTF-8 form here; the
  // text of a document that is not UTF-8 is kept as it stands.
  std::string scalarText(const YAML::Node& n) const {
    const std::string& s = n.Scalar();
    if (!utf8Document) return s;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      char32_t cp = 0;
      // A length of 0 means that no valid sequence starts at i; the byte is then handled alone
      // below, and i still advances by one, so the loop ends.
      size_t len = decodeUtf8(s, i, &cp);
      if (len > 0) {
        out.append(s, i, len);
        i += len;
        continue;
      }
      const auto b = static_cast<unsigned char>(s[i++]);
      // Prefixing 0xC2 gives the two-byte form: 0x85 becomes C2 85 (U+0085) and 0xA0 becomes C2 A0
      // (U+00A0). Another stray byte is copied unchanged.
      if (b == 0x85 || b == 0xA0) out += '\xC2';
      out += static_cast<char>(b);
    }
    return out;
  }

  // A null value keeps the field's default, so an empty "warm_up:" leaves WarmUp true.
  void boolean(const YAML::Node& n, bool* out) {
    if (n.IsNull()) return;
    if (n.IsScalar()) {
      // Only plain true/false are booleans in YAML 1.2; the YAML 1.1 words are still taken
      // when the field is a boolean, whether quoted or not.
      static const std::map<std::string, bool> kCore = {{"true", true},   {"True", true},   {"TRUE", true},
                                                        {"false", false}, {"False", false}, {"FALSE", false}};
      static const std::map<std::string, bool> kWords = {
          {"y", true},  {"Y", true},  {"yes", true}, {"Yes", true}, {"YES", true}, {"on", true},   {"On", true},
          {"ON", true}, {"n", false}, {"N", false},  {"no", false}, {"No", false}, {"NO", false},  {"off", false},
          {"Off", false}, {"OFF", false}};
      // The core words count only when plain. A quoted "true" fails this test, is not in kWords
      // either and ends as a mismatch, while a quoted "yes" is taken by the second lookup.
      if (auto it = kCore.find(n.Scalar()); it != kCore.end() && isPlain(n)) {
        *out = it->second;
        return;
      }
      if (auto it = kWords.find(n.Scalar()); it != kWords.end()) {
        *out = it->second;
        return;
      }
    }
    mismatch(n, "a boolean");
  }

  // Only plain scalars are numbers here: 4 is accepted, a quoted "4" is an error. *out is written
  // only after the whole text has parsed, so a bad value leaves the field as it was.
  void integer(const YAML::Node& n, int64_t* out) {
    if (n.IsNull()) return;
    if (n.IsScalar() && isPlain(n)) {
      if (auto v = parseYamlInt(n.Scalar())) {
        *out = *v;
        return;
      }
    }
    mismatch(n, "an integer");
  }

  void textList(const YAML::Node& n, std::vector<std::string>* out) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) return mismatch(n, "a list");
    // The list replaces what the field held rather than adding to it; an explicit empty list
    // therefore clears it, while null leaves it alone.
    out->clear();
    for (const auto& item : n) {
      std::string v;
      text(item, &v);
      // Stops before a failed item is stored. A null item is no failure: text() leaves v empty and
      // an empty string is appended.
      if (problem) return;
      out->push_back(std::move(v));
    }
  }

  void textMap(const YAML::Node& n, std::map<std::string, std::string>* out) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return mismatch(n, "a mapping");
    out->clear();
    for (const auto& item : n) {
      if (!item.first.IsScalar()) return setProblem(item.first, "mapping key must be text");
      const std::string key = scalarText(item.first);
      // Keys are compared after scalarText, so two spellings that yield the same text count as one
      // key. The check must come before the assignment below, which would silently overwrite the
      // first value.
      if (out->contains(key)) return setProblem(item.first, "mapping key " + quote(key) + " already defined");
      std::string v;
      text(item.second, &v);
      if (problem) return;
      (*out)[key] = std::move(v);
    }
  }

  // A mapping with a fixed set of keys (matched exactly); an unknown or repeated key is an error.
  void record(const YAML::Node& n, const std::string& typeName, const Fields& fields) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return setProblem(n, "cannot decode " + kind(n) + " into " + typeName);
    std::set<std::string> seen;
    for (const auto& item : n) {
      // The handler called for the previous key may have recorded a problem, directly or from a
      // nested record; this check keeps later keys from being decoded after it.
      if (problem) return;
      if (!item.first.IsScalar()) return setProblem(item.first, "invalid key in " + typeName);
      const std::string& key = item.first.Scalar();
      auto it = fields.find(key);
      if (it == fields.end()) return setProblem(item.first, "field " + key + " not found in type " + typeName);
      // insert() reports false in .second when the name was already there. Unknown names have
      // returned above, so the set holds only known fields.
      if (!seen.insert(key).second) return setProblem(item.first, "mapping key " + quote(key) + " already defined");
      // The handler writes the value straight into its target field, and may call record() again
      // for a nested section, with the same shared problem.
      it->second(item.second);
    }
  }

 private:
  // Later problems are dropped, so the message names the first one met in document order, even if
  // callers keep going for a while.
  void setProblem(const YAML::Node& n, const std::string& text) {
    if (problem) return;
    std::string where = "yaml: ";
    // yaml-cpp counts lines from zero, hence the + 1. A node without a position gets a message
    // without a line number.
    if (!n.Mark().is_null()) where += "line " + std::to_string(n.Mark().line + 1) + ": ";
    problem = Error(where + text);
  }
  void mismatch(const YAML::Node& n, const char* type) {
    setProblem(n, std::string("cannot decode ") + kind(n) + " into " + type + " field");
  }
  // The node's kind for messages. Scalar values are not echoed: a misplaced token must not end
  // up in the log.
  static std::string kind(const YAML::Node& n) {
    if (n.IsSequence()) return "a list";
    if (n.IsMap()) return "a mapping";
    return isPlain(n) ? "a scalar" : "a quoted scalar";
  }
  // yaml-cpp tags plain scalars "?" and quoted or block scalars "!".
  static bool isPlain(const YAML::Node& n) { return n.Tag() == "?"; }

  // YAML integers: optional sign, decimal, 0x/0o/0b prefixes, a leading 0 for octal, and
  // "_" separators.
  static std::optional<int64_t> parseYamlInt(std::string_view text) {
    // Separators are dropped before anything else is looked at, so "1_000" reads as 1000 and the
    // prefix and length tests below see only the remaining characters.
    std::string s;
    for (char c : text) {
      if (c != '_') s += c;
    }
    bool negative = false;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int base = 10;
    // More than two characters must remain, so a prefix needs at least one digit after it. A bare
    // "0x" goes on to the octal case, where 'x' is not a digit, and is refused.
    if (s.size() - i > 2 && s[i] == '0') {
      char p = s[i + 1];
      if (p == 'x' || p == 'X') base = 16;
      if (p == 'o' || p == 'O') base = 8;
      if (p == 'b' || p == 'B') base = 2;
      if (base != 10) i += 2;
    }
    // "010" becomes 8 and "08" is refused because 8 is not an octal digit. A lone "0" is too short
    // for this branch and stays decimal.
    if (base == 10 && s.size() - i > 1 && s[i] == '0') {
      base = 8;
      i += 1;
    }
    // Nothing is left for inputs such as "", "_" or "+"; without this test they would come out as
    // 0.
    if (i >= s.size()) return std::nullopt;
    // Accumulate as a negative number so that the smallest int64 fits.
    int64_t value = 0;
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    for (; i < s.size(); ++i) {
      char c = s[i];
      // 99 is above every base used here, so the next test refuses a character that is no digit at
      // all in the same way as a digit too large for the base.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      if (d >= base) return std::nullopt;
      // Tests for overflow before multiplying. Division rounds toward zero, so in base 10 with
      // value -922337203685477580 a final 8 passes and gives exactly kMin, while a final 9 makes
      // the limit -922337203685477579 and is refused.
      if (value < (kMin + d) / base) return std::nullopt;
      value = value * base - d;
    }
    if (!negative) {
      // 9223372036854775808 without a minus sign reaches kMin, which has no positive counterpart
      // in int64; negating it would be undefined behaviour.
      if (value == kMin) return std::nullopt;
      value = -value;
    }
    return value;
  }
};

// The handlers capture d and p by reference, which holds because record() runs them before it
// returns. Durations and hours are kept as text here; PauseConfig::applyDefaults parses them.
void decodePauseWhen(Decoder& d, const YAML::Node& n, PauseConfig* p) {
  d.record(n, "pause_when",
           {
               {"user_active", [&](const YAML::Node& v) { d.text(v, &p->UserActiveText); }},
               {"full_screen", [&](const YAML::Node& v) { d.boolean(v, &p->FullScreen); }},
               {"on_battery", [&](const YAML::Node& v) { d.boolean(v, &p->OnBattery); }},
               {"programs", [&](const YAML::Node& v) { d.textList(v, &p->Programs); }},
               {"hours", [&](const YAML::Node& v) { d.text(v, &p->Hours); }},
               {"suspend_running", [&](const YAML::Node& v) { d.boolean(v, &p->SuspendRunning); }},
           });
}

}  // namespace

// Values go directly into *cfg as they are met, so after an error it may be partly filled and
// should not be used. Keys missing from the document leave their fields untouched.
Status decodeConfig(const std::string& content, Config* cfg) {
  YAML::Node root;
  try {
    // Syntax errors are thrown by yaml-cpp and turned into a Status here, so callers need no
    // exception handling for them.
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    return fail("yaml: " + where + e.msg);
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
  // No document at all (an empty file, or only comments) has no position; an explicit empty
  // document ("---" or "~") has one and decodes to an empty record.
  if (root.IsNull() && root.Mark().is_null()) return fail("EOF");
  Decoder d;
  // The document counts as UTF-8 when toValidUtf8 gives it back unchanged. This must be set before
  // the walk starts, because scalarText consults it for the text values.
  d.utf8Document = toValidUtf8(content) == content;
  EngineConfig& eng = cfg->Engine;
  SlotsConfig& slots = cfg->Slots;
  UpdateConfig& update = cfg->Update;
  // Reading nodes can throw as well as loading them, so the walk has its own guard; type and key
  // errors do not throw but are collected in d.problem.
  try {
    d.record(root, "config",
             {
                 {"server_url", [&](const YAML::Node& n) { d.text(n, &cfg->ServerURL); }},
                 {"join_token", [&](const YAML::Node& n) { d.text(n, &cfg->JoinToken); }},
                 {"join_token_file", [&](const YAML::Node& n) { d.text(n, &cfg->JoinTokenFile); }},
                 {"state_file", [&](const YAML::Node& n) { d.text(n, &cfg->StateFile); }},
                 {"history_file", [&](const YAML::Node& n) { d.text(n, &cfg->HistoryFile); }},
                 {"node_name", [&](const YAML::Node& n) { d.text(n, &cfg->NodeName); }},
                 {"work_dir", [&](const YAML::Node& n) { d.text(n, &cfg->WorkDir); }},
                 {"allow_insecure_http", [&](const YAML::Node& n) { d.boolean(n, &cfg->AllowInsecureHTTP); }},
                 {"poll_interval", [&](const YAML::Node& n) { d.text(n, &cfg->PollIntervalText); }},
                 {"engine",
                  [&](const YAML::Node& n) {
                    d.record(n, "engine",
                             {
                                 {"type", [&](const YAML::Node& v) { d.text(v, &eng.Type); }},
                                 {"command", [&](const YAML::Node& v) { d.text(v, &eng.Command); }},
                                 {"api_url", [&](const YAML::Node& v) { d.text(v, &eng.APIURL); }},
                                 {"backend", [&](const YAML::Node& v) { d.text(v, &eng.Backend); }},
                                 {"method", [&](const YAML::Node& v) { d.text(v, &eng.Method); }},
                                 {"extra_args", [&](const YAML::Node& v) { d.textList(v, &eng.ExtraArgs); }},
                                 {"environment", [&](const YAML::Node& v) { d.textMap(v, &eng.Environment); }},
                                 {"service_command", [&](const YAML::Node& v) { d.text(v, &eng.ServiceCommand); }},
                                 {"service_start_timeout",
                                  [&](const YAML::Node& v) { d.text(v, &eng.ServiceStartTimeoutText); }},
                                 {"keep_warm", [&](const YAML::Node& v) { d.text(v, &eng.KeepWarmText); }},
                                 {"priority", [&](const YAML::Node& v) { d.text(v, &eng.Priority); }},
                                 {"stall_timeout", [&](const YAML::Node& v) { d.text(v, &eng.StallTimeoutText); }},
                                 {"warm_up", [&](const YAML::Node& v) { d.boolean(v, &eng.WarmUp); }},
                             });
                  }},
                 {"slots",
                  [&](const YAML::Node& n) {
                    d.record(n, "slots",
                             {
                                 {"mode", [&](const YAML::Node& v) { d.text(v, &slots.Mode); }},
                                 {"fixed", [&](const YAML::Node& v) { d.integer(v, &slots.Fixed); }},
                                 {"max", [&](const YAML::Node& v) { d.integer(v, &slots.Max); }},
                                 {"successes_to_grow", [&](const YAML::Node& v) { d.integer(v, &slots.SuccessesToGrow); }},
                             });
                  }},
                 {"update",
                  [&](const YAML::Node& n) {
                    // Set before the body is decoded, so a bare "update:" with a null value still
                    // counts as present, and UpdateConfig::applyDefaults then demands its required
                    // keys.
                    update.Present = true;
                    d.record(n, "update",
                             {
                                 {"manifest_url", [&](const YAML::Node& v) { d.text(v, &update.ManifestURL); }},
                                 {"public_key", [&](const YAML::Node& v) { d.text(v, &update.PublicKey); }},
                                 {"check_every", [&](const YAML::Node& v) { d.text(v, &update.CheckEveryText); }},
                                 {"drain_timeout", [&](const YAML::Node& v) { d.text(v, &update.DrainTimeoutText); }},
                             });
                  }},
                 {"pause_when", [&](const YAML::Node& n) { decodePauseWhen(d, n, &cfg->PauseWhen); }},
             });
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
  // Checked after the try block because a walk that stopped early on a problem returns normally.
  if (d.problem) return std::unexpected(*d.problem);
  return {};
}

namespace {

// ---- Environment overrides ------------------------------------------------------------------

void applyEnvironment(Config* cfg) {
  // Pairs each variable with the field it replaces. The pointers lead into *cfg, so assigning
  // through them changes the configuration itself.
  const std::pair<const char*, std::string*> overrides[] = {
      {"INKFOLD_SERVER_URL", &cfg->ServerURL},      {"INKFOLD_JOIN_TOKEN", &cfg->JoinToken},
      {"INKFOLD_NODE_NAME", &cfg->NodeName},        {"INKFOLD_MINERU_API_URL", &cfg->Engine.APIURL},
      {"INKFOLD_MINERU_COMMAND", &cfg->Engine.Command},
  };
  for (const auto& [name, field] : overrides) {
    auto value = lookupEnv(name);
    if (!value) continue;
    std::string trimmed(trimSpace(*value));
    // A variable that is set but blank does not erase the value from the file; only text left
    // after trimming replaces it.
    if (!trimmed.empty()) *field = std::move(trimmed);
  }
}

// ---- Server URL -----------------------------------------------------------------------------

// The parts of an absolute URL that the server URL check needs. Parsing follows the common
// URL grammar (RFC 3986 with the usual leniency in paths): "example.com" has no scheme,
// "https://" and "https:x" have no host, and a host with a bad port or a forbidden character
// does not parse at all.
struct UrlParts {
  std::string scheme;    // lower case
  std::string hostname;  // without port and brackets
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that isHex accepts. Or-ing 0x20 folds upper case to lower, so 'B' and 'b'
// both give 11.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every "%" starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two more characters must follow the "%": in "a%4" the index is 1 and the size 3, so the test
    // fails. Together with the loop's own step, the skip below moves past the whole escape.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Host characters: letters, digits, "-._~", the sub-delimiters, ":" and brackets, bytes of
// non-ASCII text, and escapes of non-ASCII bytes (or "%25" before an IPv6 zone).
bool validHostText(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      // A first digit below 8 means a byte under 0x80, that is ASCII: "%41" is refused, "%C3"
      // passes, and "%25" is the one exception.
      if (hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    if (c >= 0x80 || isAlnum(static_cast<char>(c))) continue;
    // The colon and the brackets are in this set because parseUrl passes the host with its port
    // and brackets still attached. "/", "?" and "#" cannot occur here, as parseUrl has cut the
    // text at them before.
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A colon with nothing after it passes, since the loop then has no character to refuse.
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Peels the text from the outside in: fragment, scheme, query, authority, path. No value means it
// does not parse; a result with an empty scheme or hostname parses but is not absolute, so callers
// must test both fields as well.
std::optional<UrlParts> parseUrl(std::string_view raw) {
  std::string_view fragment;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  // The fragment is checked by itself because raw no longer contains it and the later checks will
  // not see it.
  if (!validEscapes(fragment)) return std::nullopt;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  UrlParts parts;
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-", "."; anything else before ":" means no scheme.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit or sign, so "1a:b" ends the search with no scheme and
      // rest still holds the whole text.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      // Or-ing 0x20 lowers the letters and leaves digits, "+", "-" and "." as they are, since
      // those already have that bit. "HTTPS" becomes "https", which the callers compare against.
      for (char s : raw.substr(0, i)) parts.scheme += static_cast<char>(s | 0x20);
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query goes before "/" and "@" are searched for, so such characters inside it cannot be
  // mistaken for parts of the authority. Without a "?" the whole text stays.
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') {
    if (!parts.scheme.empty()) return parts;  // opaque form such as "https:host": no host
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
    return parts;
  }
  // With a scheme, "//" starts an authority, which may be empty. Without one, "///x" is an
  // ordinary path and keeps an empty hostname.
  if (rest.substr(0, 2) == "//" && (!parts.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last "@" divides user information from host, so an earlier "@" belongs to the user
    // information, whose allowed characters include it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      for (char c : userinfo) {
        if (!isAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return std::nullopt;
      }
      if (!validEscapes(userinfo)) return std::nullopt;
      host = authority.substr(at + 1);
    }
    std::string_view name = host;
    // An IPv6 address has colons of its own, so the port is looked for only after the closing
    // bracket: "[::1]:8443" gives the name "::1" and the port text ":8443".
    if (!host.empty() && host[0] == '[') {
      auto close = host.rfind(']');
      if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return std::nullopt;
      name = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      if (!validOptionalPort(host.substr(colon))) return std::nullopt;
      name = host.substr(0, colon);
    }
    if (!validHostText(host)) return std::nullopt;
    parts.hostname = std::string(name);
    rest = path;
  }
  // After an authority, rest is just the path; otherwise it is everything after the scheme, or the
  // whole text when there was none.
  if (!validEscapes(rest)) return std::nullopt;
  return parts;
}

// ---- Paths ----------------------------------------------------------------------------------

}  // namespace

// The "update" section: both keys required when it is there; the clocks have defaults.
Status UpdateConfig::applyDefaults(bool allowInsecureHTTP) {
  UpdateConfig* u = this;
  // An absent section succeeds at once and keeps its computed fields at their initial values, so
  // Present has to be consulted before CheckEvery or PublicKeyBytes is used.
  if (!u->Present) return {};
  u->ManifestURL = std::string(trimSpace(u->ManifestURL));
  if (u->ManifestURL.empty()) return fail("update.manifest_url is required");
  auto url = parseUrl(u->ManifestURL);
  // The scheme is already lower case. schemeAllowed can be true only if the URL parsed, which is
  // why the next line may read url->hostname after testing it.
  bool schemeAllowed = url && (url->scheme == "https" || (url->scheme == "http" && allowInsecureHTTP));
  if (!schemeAllowed || url->hostname.empty()) {
    return fail("update.manifest_url must be an absolute HTTPS URL; HTTP requires allow_insecure_http");
  }
  if (trimSpace(u->PublicKey).empty()) return fail("update.public_key is required");
  auto key = decodeBase64(trimSpace(u->PublicKey));
  // Decoding alone is not enough: well-formed base64 of another length is refused too, so
  // PublicKeyBytes holds exactly kEd25519KeySize bytes once this function succeeds.
  if (!key || key->size() != kEd25519KeySize) return fail("update.public_key must be base64 of a 32-byte Ed25519 key");
  u->PublicKeyBytes = *key;
  // The default is stored first and replaced only by a given text that parses and is long enough:
  // "10m" is accepted, "9m" is an error rather than being raised to the minimum.
  u->CheckEvery = std::chrono::hours(6);
  if (!u->CheckEveryText.empty()) {
    auto d = parseDuration(u->CheckEveryText);
    if (!d || *d < std::chrono::minutes(10)) return fail("update.check_every must be at least 10m");
    u->CheckEvery = *d;
  }
  u->DrainTimeout = std::chrono::minutes(30);
  if (!u->DrainTimeoutText.empty()) {
    auto d = parseDuration(u->DrainTimeoutText);
    // Unlike the check interval, zero is allowed here; only a negative or unreadable duration is
    // refused.
    if (!d || *d < std::chrono::nanoseconds(0)) return fail("update.drain_timeout must be a duration of at least 0s");
    u->DrainTimeout = *d;
  }
  return {};
}

// Completes the fields in place, so a failure can leave some already changed. Trimming and
// defaults come before the checks that rely on them.
Status Config::applyDefaults(const std::filesystem::path& path) {
  ServerURL = std::string(trimSpace(ServerURL));
  while (!ServerURL.empty() && ServerURL.back() == '/') ServerURL.pop_back();
  auto url = parseUrl(ServerURL);
  bool schemeAllowed = url && (url->scheme == "https" || (url->scheme == "http" && AllowInsecureHTTP));
  if (!schemeAllowed || url->hostname.empty()) {
    return fail("server_url must be an absolute HTTPS URL; HTTP requires allow_insecure_http");
  }
  // Relative paths in the file are taken from the file's own folder, not the process's working
  // directory; a bare file name has no parent, so "." stands in.
  std::filesystem::path base = path.parent_path();
  if (base.empty()) base = ".";
  StateFile = resolvePath(base, StateFile.empty() ? "agent-state.json" : StateFile);
  HistoryFile = resolvePath(base, HistoryFile.empty() ? "agent-history.json" : HistoryFile);
  WorkDir = resolvePath(base, WorkDir.empty() ? "work" : WorkDir);
  // Left empty when not configured, because ResolveJoinToken uses emptiness to tell that there is
  // no token file.
  if (!JoinTokenFile.empty()) JoinTokenFile = resolvePath(base, JoinTokenFile);
  // A host name that cannot be read becomes "" and is caught by the next check. A configured name
  // of spaces is not empty, so it is not replaced by the host name and fails there too.
  if (NodeName.empty()) NodeName = hostName().value_or("");
  if (trimSpace(NodeName).empty()) return fail("node_name is required");
  if (Engine.Type.empty()) Engine.Type = "auto";
  if (Engine.Method.empty()) Engine.Method = "auto";
  // MinerU's *-http-client backends need the address of a model server ("server_url"), which the
  // service adapter does not send; MinerU's command line takes it as "-u URL" in extra_args.
  if (Engine.Type == "mineru-service" && trimSpace(Engine.Backend).ends_with("-http-client")) {
    return fail("engine.backend " + std::string(trimSpace(Engine.Backend)) +
                " is not supported with engine type mineru-service (MinerU needs a model server address that "
                "service mode does not send); use engine type mineru with \"-u URL\" in extra_args");
  }
  if (Slots.Mode.empty()) Slots.Mode = "auto";
  if (Slots.Mode != "auto" && Slots.Mode != "manual") return fail("slots.mode must be auto or manual");
  if (Slots.Mode == "manual" && Slots.Fixed <= 0) return fail("slots.fixed must be positive in manual mode");
  // Zero, which is also what a missing key leaves, and negative numbers fall back to 3 instead of
  // being an error.
  if (Slots.SuccessesToGrow < 1) Slots.SuccessesToGrow = 3;
  if (!PollIntervalText.empty()) {
    auto d = parseDuration(PollIntervalText);
    if (!d || *d < std::chrono::milliseconds(200)) return fail("poll_interval must be at least 200ms");
    PollInterval = *d;
  } else {
    PollInterval = std::chrono::seconds(2);
  }
  // The managed service's clocks: an empty text means the default; anything else must be a
  // duration of at least one second.
  const std::tuple<const char*, const std::string*, std::chrono::nanoseconds*, std::chrono::nanoseconds> serviceClocks[] = {
      {"engine.service_start_timeout", &Engine.ServiceStartTimeoutText, &Engine.ServiceStartTimeout, std::chrono::minutes(5)},
      {"engine.keep_warm", &Engine.KeepWarmText, &Engine.KeepWarm, std::chrono::minutes(10)},
  };
  // Each row points at a text and its computed counterpart in Engine. The key in the row is used
  // for the message, so a clock added to the table gets its default and its check from this one
  // loop.
  for (const auto& [key, text, value, fallback] : serviceClocks) {
    if (text->empty()) {
      *value = fallback;
      continue;
    }
    auto d = parseDuration(*text);
    if (!d || *d < std::chrono::seconds(1)) return fail(std::string(key) + " must be at least 1s");
    *value = *d;
  }
  // Passes on the same HTTP permission that server_url was checked with, so one setting governs
  // both addresses.
  if (auto st = Update.applyDefaults(AllowInsecureHTTP); !st) return st;
  if (Engine.Priority.empty()) Engine.Priority = "below_normal";
  if (Engine.Priority != "below_normal" && Engine.Priority != "normal") {
    return fail("engine.priority must be below_normal or normal");
  }
  if (auto st = PauseWhen.applyDefaults(); !st) return st;
  if (Engine.StallTimeoutText.empty()) {
    Engine.StallTimeout = std::chrono::minutes(30);
  } else {
    auto d = parseDuration(Engine.StallTimeoutText);
    if (!d || *d < std::chrono::seconds(10)) return fail("engine.stall_timeout must be at least 10s");
    Engine.StallTimeout = *d;
  }
  // Creating the folder is the last step, so a configuration refused above leaves no folder
  // behind; a failure to create it becomes the result.
  return makeDirs(pathFromUtf8(WorkDir));
}

// The configured text wins over the file. The file is read when this is called and not during
// LoadConfig, so a missing or unreadable one does not stop the configuration from loading.
Result<std::string> Config::ResolveJoinToken() const {
  std::string token(trimSpace(JoinToken));
  if (!token.empty()) return token;
  if (!JoinTokenFile.empty()) {
    auto content = readFile(pathFromUtf8(JoinTokenFile));
    if (!content) return std::unexpected(content.error());
    std::string fromFile(trimSpace(*content));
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
  // Has to run between decoding and applyDefaults: the variables then win over the file, can
  // supply a server URL the file lacks, and pass through the same validation.
  applyEnvironment(&cfg);
  if (auto st = cfg.applyDefaults(path); !st) return std::unexpected(st.error());
  return cfg;
}

std::filesystem::path DefaultConfigPath() {
  // Treats a variable set to an empty string like an unset one; otherwise an empty LOCALAPPDATA
  // would give a path relative to the working directory instead of trying the next choice.
  auto nonEmpty = [](const char* name) -> std::optional<std::string> {
    auto v = lookupEnv(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  std::filesystem::path base;
  if (auto v = nonEmpty("LOCALAPPDATA")) {
    base = pathFromUtf8(*v);
  } else if (auto p = nonEmpty("ProgramData")) {
    base = pathFromUtf8(*p);
  } else {
    base = fallbackDataFolder(nonEmpty);
  }
  return base / "Inkfold" / "agent.yaml";
}

}  // namespace inkfold
