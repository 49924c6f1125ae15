// Release manifests: decoding, version order, URL resolution and the signature check.
#include "update/release.hpp"

#include <charconv>
#include <vector>

#include "base/json.hpp"
#include "platform/crypto.hpp"

namespace inkfold {

namespace {

// Turns the bytes of a release manifest into checked values and settles which of two versions is
// newer. verifyReleaseManifest() tests the signature first and only then lets
// parseReleaseManifest() decode the version and the file entries. Versions are split into three
// numbers and a pre-release text, which the comparison walks from left to right.
// resolveReleaseUrl() is a separate step that makes a file's reference absolute and checks its
// scheme. The functions share no state, and refusals come back as empty optionals or errors.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts "0" but not "01", so a number has one spelling only. Values beyond 64 bits, such as
// 18446744073709551616, are refused by from_chars instead of wrapping.
std::optional<uint64_t> numericPart(std::string_view s) {
  if (!allDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives one piece more than there are separators: "1..2" yields "1", "" and "2", and an empty text
// yields one empty piece. Callers rely on these empty pieces to refuse stray dots. The views point
// into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Letters, digits and "-" between single dots are all that passes, which also keeps path
// separators and ".." out of the version used as a folder name. "rc.0" is valid, "rc.01" is not.
bool validIdentifiers(std::string_view s) {
  for (auto id : split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (allDigits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

int comparePreRelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release orders after its pre-releases
  if (b.empty()) return -1;
  auto pa = split(a, '.');
  auto pb = split(b, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = allDigits(pa[i]);
    bool nb = allDigits(pb[i]);
    if (na && nb) {
      // Without leading zeros the longer number is the larger one, so "rc.2" orders before "rc.10"
      // and digits of any length compare without overflow. Equal lengths compare as text.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      if (int c = pa[i].compare(pb[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers order before alphanumeric ones
    } else if (int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  // When all shared identifiers are equal, the shorter list comes first: "rc" before "rc.1".
  return pa.size() < pb.size() ? -1 : 1;
}

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

Result<ReleaseFile> decodeReleaseFile(const std::string& platform, const Json& entry) {
  auto bad = [&](const std::string& what) { return fail("manifest files." + platform + ": " + what); };
  if (!entry.is_object()) return bad("must be an object");
  ReleaseFile f;
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string() || url->get<std::string>().empty()) return bad("url must be a text");
  f.url = url->get<std::string>();
  auto size = entry.find("size");
  if (size == entry.end() || !size->is_number_integer()) return bad("size must be an integer");
  // Tested before the signed read below, where 9223372036854775808 would no longer fit.
  if (size->is_number_unsigned() && size->get<uint64_t>() > uint64_t(INT64_MAX)) return bad("size out of range");
  f.size = size->get<int64_t>();
  if (f.size < 0) return bad("size must not be negative");
  auto sha = entry.find("sha256");
  if (sha == entry.end() || !sha->is_string() || !isHexDigest(sha->get<std::string>())) {
    return bad("sha256 must be 64 hexadecimal digits");
  }
  f.sha256 = sha->get<std::string>();
  return f;
}

}  // namespace

std::optional<ReleaseVersion> parseReleaseVersion(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Cut off before the search for "-", because build metadata may contain one: "1.2.0+a-b" is the
  // release 1.2.0, not a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!validIdentifiers(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  ReleaseVersion v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    // Only the first "-" separates, so "1.0.0-x-y" has the pre-release "x-y". "1.0.0-" fails the
    // next test, which leaves an empty preRelease to mean a release.
    v.preRelease = std::string(text.substr(dash + 1));
    if (!validIdentifiers(v.preRelease)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto ma = numericPart(parts[0]);
  auto mi = numericPart(parts[1]);
  auto pa = numericPart(parts[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

int compareReleaseVersions(const ReleaseVersion& a, const ReleaseVersion& b) {
  // The first differing number decides: 2.0.0 against 1.9.9 ends at major. Only three equal
  // numbers reach the pre-release.
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return comparePreRelease(a.preRelease, b.preRelease);
}

Result<ReleaseManifest> parseReleaseManifest(std::string_view bytes) {
  if (bytes.size() > kMaxManifestBytes) return fail("manifest over 64 KiB");
  auto json = parseJson(bytes);
  if (!json) return failWrap("decode manifest", json.error());
  if (!json->is_object()) return fail("decode manifest: not a JSON object");
  ReleaseManifest m;
  auto version = json->find("version");
  if (version == json->end() || !version->is_string()) return fail("manifest version must be a text");
  m.version = version->get<std::string>();
  auto parsed = parseReleaseVersion(m.version);
  if (!parsed) return fail("manifest version " + quote(m.version) + " is not major.minor.patch");
  m.parsed = *parsed;
  auto files = json->find("files");
  if (files == json->end() || !files->is_object()) return fail("manifest files must be an object");
  for (const auto& [platform, entry] : files->items()) {
    // One bad entry refuses the whole manifest, even when it belongs to another platform.
    auto f = decodeReleaseFile(platform, entry);
    if (!f) return std::unexpected(f.error());
    m.files[platform] = std::move(*f);
  }
  return m;
}

Result<ReleaseManifest> verifyReleaseManifest(std::string_view bytes, std::string_view signature,
                                              std::string_view publicKey) {
  // Tested ahead of the signature, so the verification never runs over more than 64 KiB.
  if (bytes.size() > kMaxManifestBytes) return fail("manifest over 64 KiB");
  if (auto st = ed25519Verify(publicKey, bytes, signature); !st) return failWrap("bad signature", st.error());
  return parseReleaseManifest(bytes);
}

namespace {

// The scheme of an absolute URL in lower case, or empty when `url` has none.
std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    // A character outside the scheme alphabet before the colon means a relative reference: in
    // "/a:b" the slash decides.
    if (!ok) return "";
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return scheme;
}

// Removes "." and ".." segments from an absolute path ("/a/./b/../c" is "/a/c").
std::string removeDotSegments(std::string_view path) {
  // `path` must begin with "/", since the first character is dropped unseen.
  std::vector<std::string_view> out;
  auto segments = split(path.substr(1), '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    bool last = i + 1 == segments.size();
    if (segments[i] == ".") {
      if (last) out.push_back("");
    } else if (segments[i] == "..") {
      // At the root there is nothing left to remove, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      // The empty last segment keeps the closing slash: "/a/b/.." becomes "/a/".
      if (last) out.push_back("");
    } else {
      out.push_back(segments[i]);
    }
  }
  std::string joined;
  for (auto s : out) joined += "/" + std::string(s);
  return joined.empty() ? "/" : joined;
}

}  // namespace

Result<std::string> resolveReleaseUrl(std::string_view base, std::string_view ref, bool allowHttp) {
  std::string resolved;
  const std::string baseScheme = schemeOf(base);
  if (baseScheme.empty() || base.substr(baseScheme.size(), 3) != "://") return fail("manifest URL is not absolute");
  // npos when the base ends with its host; substr() then takes the whole base as origin, and the
  // path falls back to "/".
  const size_t authorityEnd = base.find_first_of("/?#", baseScheme.size() + 3);
  const std::string_view origin = base.substr(0, authorityEnd);
  if (!schemeOf(ref).empty()) {
    resolved = std::string(ref);
  } else if (ref.starts_with("//")) {
    resolved = baseScheme + ":" + std::string(ref);
  } else {
    std::string_view basePath = authorityEnd == std::string_view::npos ? "/" : base.substr(authorityEnd);
    basePath = basePath.substr(0, basePath.find_first_of("?#"));
    if (basePath.empty() || basePath[0] != '/') basePath = "/";
    std::string_view query;
    // Set aside before the dot segments are resolved, so that dots and slashes in a query or
    // fragment stay as written.
    if (auto q = ref.find_first_of("?#"); q != std::string_view::npos) {
      query = ref.substr(q);
      ref = ref.substr(0, q);
    }
    // The base loses everything after its last slash: "/rel/m.json" with "bin/a" gives
    // "/rel/bin/a".
    std::string path = ref.starts_with("/") ? std::string(ref)
                                            : std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(ref);
    resolved = std::string(origin) + removeDotSegments(path) + std::string(query);
  }
  // Tested on the result, so absolute and "//" references pass the same gate as relative ones.
  const std::string scheme = schemeOf(resolved);
  if (scheme != "https" && !(scheme == "http" && allowHttp)) {
    return fail("release file URL must be https: " + quote(resolved));
  }
  return resolved;
}

}  // namespace inkfold
