// The release check: manifest, signature, version order, platform entry, limits, download.
#include "update/checker.hpp"

#include "api/client.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "transfer/download.hpp"
#include "update/release.hpp"

namespace inkfold {

namespace {

// Finds a newer build and leaves it verified in the updates folder. checkOnce() leads the manifest
// through signature, version order, rejected list, platform entry and size limit before stage()
// reuses or downloads the file; a refusal at one of these gates comes back as an IgnoredRelease
// with its reason. check() wraps this and logs a given refusal once. The manifest, its signature
// and the build go through the same transport, and mu_ guards both the set of logged refusals and
// the access to the rejected list.
std::shared_ptr<HttpTransport> releaseTransport(bool allowHttp) {
  HttpSettings settings;
  settings.redirectProtocols = allowHttp ? "http,https" : "https";
  return std::make_shared<HttpTransport>(settings);
}

std::string mib(int64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

UpdateChecker::UpdateChecker(UpdateCheckerOptions options) : options_(std::move(options)) {
  // A transport given by the caller is used as it is; the redirect limit applies only to the one
  // made here.
  if (!options_.http) options_.http = releaseTransport(options_.allowInsecureHTTP);
}

Result<std::string> UpdateChecker::fetch(const Context& ctx, const std::string& url, size_t limit) {
  HttpRequest req;
  req.url = url;
  req.bodyLimit = limit + 1;  // one byte more shows an oversized answer
  req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  auto res = options_.http->send(ctx, std::move(req));
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return fail("HTTP " + std::to_string(res->status));
  return std::move(res->body);
}

std::expected<StagedRelease, IgnoredRelease> UpdateChecker::checkOnce(const Context& ctx) {
  auto ignored = [](std::string version, std::string reason) {
    return std::unexpected(IgnoredRelease{std::move(version), std::move(reason)});
  };
  auto manifest = fetch(ctx, options_.manifestURL, kMaxManifestBytes);
  if (!manifest) return ignored("", "fetch manifest: " + manifest.error().message());
  if (manifest->size() > kMaxManifestBytes) return ignored("", "manifest over 64 KiB");
  // An Ed25519 signature is 64 raw bytes. If the release host swaps the manifest between the two
  // requests, the pair does not match and a later check tries again.
  auto signature = fetch(ctx, options_.manifestURL + ".sig", 64);
  if (!signature) return ignored("", "fetch signature: " + signature.error().message());
  auto release = verifyReleaseManifest(*manifest, *signature, options_.publicKey);
  if (!release) return ignored("", release.error().message());
  const std::string& version = release->version;
  auto current = parseReleaseVersion(options_.currentVersion);
  // Zero counts as not newer: 1.4.0 offered to 1.4.0 is refused, and so is an older manifest that
  // still carries a valid signature.
  if (current && compareReleaseVersions(release->parsed, *current) <= 0) {
    return ignored(version, "not newer than " + options_.currentVersion);
  }
  if (isRejected(version)) return ignored(version, "rejected after a failed handover");
  auto entry = release->files.find(options_.platform);
  if (entry == release->files.end()) return ignored(version, "no file for " + options_.platform);
  if (entry->second.size > kMaxReleaseFileBytes) return ignored(version, "file over " + mib(kMaxReleaseFileBytes));
  auto url = resolveReleaseUrl(options_.manifestURL, entry->second.url, options_.allowInsecureHTTP);
  if (!url) return ignored(version, url.error().message());
  return stage(ctx, version, *url, entry->second.size, entry->second.sha256);
}

std::expected<StagedRelease, IgnoredRelease> UpdateChecker::stage(const Context& ctx, const std::string& version,
                                                                  const std::string& url, int64_t size,
                                                                  const std::string& sha256) {
  // The version passed the version grammar, so it is a plain folder name (no separators, no "..").
  const auto folder = options_.updatesDir / pathFromUtf8(version);
  const auto file = folder / pathFromUtf8(options_.executableName);
  if (auto st = makeDirs(folder); !st) return std::unexpected(IgnoredRelease{version, "download: " + st.error().message()});
  // A build staged by an earlier check, for example one whose drain ran out of time, is not
  // downloaded again. The manifest may write the digest in upper case, hence lowerAscii. A missing
  // or incomplete file does not match and goes on to the download.
  if (auto have = fileDigest(file); have && have->size == size && have->sha256 == lowerAscii(sha256)) {
    return StagedRelease{version, file};
  }
  APIClient client(options_.manifestURL, options_.http);
  if (auto st = downloadFile(ctx, client, url, file, size, sha256); !st) {
    return std::unexpected(IgnoredRelease{version, "download: " + st.error().message()});
  }
  std::error_code ec;
  // The staged file has to be startable by its owner; the error_code overload keeps a failure from
  // throwing.
  std::filesystem::permissions(file, std::filesystem::perms::owner_all, ec);
  return StagedRelease{version, file};
}

std::optional<StagedRelease> UpdateChecker::check(const Context& ctx) {
  auto outcome = checkOnce(ctx);
  if (outcome) return *outcome;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // insert() reports true only for a new pair, so the same refusal at the next check stays
    // quiet. The set lives in memory and starts empty after a restart. The lock is released before
    // the logger is called.
    first = logged_.insert({outcome.error().version, outcome.error().reason}).second;
  }
  if (first && options_.logger != nullptr) {
    options_.logger->warn("agent update ignored", {{"version", outcome.error().version}, {"reason", outcome.error().reason}});
  }
  return std::nullopt;
}

// Takes no lock itself: callers hold mu_. A missing file, broken JSON or a value that is not an
// array all give an empty set, and entries that are not strings are skipped.
std::set<std::string> UpdateChecker::loadRejected() const {
  std::set<std::string> out;
  auto text = readFile(options_.updatesDir / pathFromUtf8(kRejectedFileName));
  if (!text) return out;
  auto json = parseJson(*text);
  if (!json || !json->is_array()) return out;
  for (const auto& v : *json) {
    if (v.is_string()) out.insert(v.get<std::string>());
  }
  return out;
}

bool UpdateChecker::isRejected(const std::string& version) const {
  std::lock_guard lock(mu_);
  // Read from disk at each call, so rejections written by an earlier process count too.
  return loadRejected().contains(version);
}

Status UpdateChecker::reject(const std::string& version) {
  // Held over reading, adding and writing, so that two rejections cannot lose one another. The
  // mutex is not recursive: do not call isRejected() from here.
  std::lock_guard lock(mu_);
  auto all = loadRejected();
  all.insert(version);
  Json list = Json::array();
  for (const auto& v : all) list.push_back(v);
  if (auto st = makeDirs(options_.updatesDir); !st) return st;
  return writeFileAtomic(options_.updatesDir / pathFromUtf8(kRejectedFileName), dumpJson(list));
}

}  // namespace inkfold
