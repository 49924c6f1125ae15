// FakeObjectStore and FakeUploadCoordinator.
#include "testkit/object_store.hpp"

#include <algorithm>

#include "platform/crypto.hpp"

namespace inkfold::testkit {

// Stands in for an object store and for the coordinator that hands out its upload URLs. A
// multipart upload runs through create() for an ID, parts() for one URL per part, a PUT of each
// part to the store, and complete(), which has the store join the parts into an object. The URLs
// carry the upload ID and part number as query parameters, and handle() reads them back with
// queryParam() to file the bytes. Objects and parts live in two maps under the store's mutex.
std::string queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // The first item with this name wins and its value is returned as it stands, without
    // percent-decoding. A missing parameter and an empty value both give "".
    if (auto eq = item.find('='); eq != std::string_view::npos && item.substr(0, eq) == name) {
      return std::string(item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

FakeObjectStore::FakeObjectStore() {
  // The handler captures `this`, so the store must stay at the same address for as long as the
  // server can call it.
  server_.setFallback([this](const RecordedRequest& r) { return handle(r); });
}

std::string FakeObjectStore::path(std::string_view key) { return "/objects/" + std::string(key); }

std::string FakeObjectStore::url(std::string_view key) const {
  // A set urlBase replaces the server's own address, so clients can be sent through something in
  // between, such as a proxy. handle() itself does not check the signature.
  return (urlBase.empty() ? server_.url() : urlBase) + path(key) + "?X-Signature=s1gn3d";
}

std::string FakeObjectStore::partURL(std::string_view key, std::string_view uploadID, int64_t partNumber) const {
  return (urlBase.empty() ? server_.url() : urlBase) + path(key) + "?uploadId=" + std::string(uploadID) +
         "&partNumber=" + std::to_string(partNumber) + "&X-Signature=s1gn3d";
}

void FakeObjectStore::putObject(std::string key, std::string bytes) {
  std::lock_guard lock(mu_);
  objects_[std::move(key)] = std::move(bytes);
}

std::optional<std::string> FakeObjectStore::object(const std::string& key) const {
  std::lock_guard lock(mu_);
  // Returns a copy, which stays valid after the lock is released and the map changes.
  if (auto it = objects_.find(key); it != objects_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> FakeObjectStore::part(const std::string& uploadID, int64_t partNumber) const {
  std::lock_guard lock(mu_);
  if (auto it = parts_.find({uploadID, partNumber}); it != parts_.end()) return it->second;
  return std::nullopt;
}

bool FakeObjectStore::assemble(const std::string& key, const std::string& uploadID,
                               const std::vector<int64_t>& partNumbers) {
  std::lock_guard lock(mu_);
  // Like a real store, the object is the parts in the order of their numbers.
  std::vector<int64_t> sorted = partNumbers;
  // Sorts by number, so a completion listing 3, 1, 2 still gives parts 1, 2, 3, and part 10
  // follows part 9.
  std::sort(sorted.begin(), sorted.end());
  std::string whole;
  for (int64_t n : sorted) {
    auto it = parts_.find({uploadID, n});
    // The object is written only after every part was found, so a missing one leaves an existing
    // object under this key untouched.
    if (it == parts_.end()) return false;
    whole += it->second;
  }
  objects_[key] = std::move(whole);
  return true;
}

std::vector<RecordedRequest> FakeObjectStore::ofMethod(std::string_view method) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.method == method) out.push_back(std::move(r));
  }
  return out;
}

Reply FakeObjectStore::handle(const RecordedRequest& r) {
  if (!r.path.starts_with("/objects/")) return Reply::text(404, "no such bucket");
  const std::string key = r.path.substr(std::string_view("/objects/").size());
  if (r.method == "GET") {
    auto bytes = object(key);
    if (!bytes) return Reply::text(404, "NoSuchKey");
    const std::string range = r.header("Range");
    // With ignoreRange set, a ranged request gets the whole object and status 200, so the client
    // has to notice that its offset was not honoured.
    if (range.empty() || ignoreRange) return Reply::text(200, *bytes, "application/octet-stream");
    // Only the open-ended form "bytes=N-" is served, which is all the agent sends.
    if (!range.starts_with("bytes=") || !range.ends_with("-")) return Reply::text(416, "bad range");
    // The 7 characters taken off are "bytes=" and the final "-": "bytes=100-" has 10, which leaves
    // the 3 of "100".
    const size_t from = std::stoull(range.substr(6, range.size() - 7));
    // An offset equal to the size is already past the last byte. An empty object therefore refuses
    // every range, and size() - 1 below cannot wrap around.
    if (from >= bytes->size()) return Reply::text(416, "range not satisfiable");
    Reply reply = Reply::text(206, bytes->substr(from), "application/octet-stream");
    // For a 10-byte object and "bytes=4-" this reads "bytes 4-9/10", and the body holds 6 bytes.
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(bytes->size() - 1) + "/" +
                                                    std::to_string(bytes->size()));
    return reply;
  }
  if (r.method == "PUT") {
    if (interceptPut) {
      // An answer from the hook ends the request before anything is stored; without one the PUT
      // goes on as usual.
      if (auto answer = interceptPut(r)) return *answer;
    }
    const std::string uploadID = queryParam(r.query, "uploadId");
    // Without an upload ID this is a plain PUT, and the body becomes the object at once.
    if (uploadID.empty()) {
      putObject(key, r.body);
      return Reply::text(200, "");
    }
    const int64_t number = std::stoll(queryParam(r.query, "partNumber"));
    {
      // putObject() and object() take this mutex themselves, so handle() locks it only around its
      // own map access. Sending a part again replaces the earlier bytes.
      std::lock_guard lock(mu_);
      parts_[{uploadID, number}] = r.body;
    }
    Sha256 sha;
    sha.update(r.body);
    Reply reply = Reply::text(200, "");
    // The tag is the first 16 hex digits of the part's SHA-256 in quotes; etagDecoration goes
    // after the closing quote.
    if (!omitETag) reply.headers.emplace_back("ETag", "\"" + sha.hexDigest().substr(0, 16) + "\"" + etagDecoration);
    return reply;
  }
  return Reply::text(405, "method not allowed");
}

FakeUploadCoordinator::FakeUploadCoordinator(TestServer& coordinator, FakeObjectStore& store, std::string assignmentID)
    : coordinator_(coordinator), store_(store), assignmentID_(std::move(assignmentID)) {
  // The routes capture `this` and the class keeps references, so the coordinator server and the
  // store must outlive this object, and it must outlive the last request.
  coordinator_.route("POST", path("/output-upload-urls"), [this](const RecordedRequest& r) { return urls(r); });
  coordinator_.route("POST", path("/output-multipart"), [this](const RecordedRequest& r) { return create(r); });
  coordinator_.route("POST", path("/output-multipart/parts"), [this](const RecordedRequest& r) { return parts(r); });
  coordinator_.route("POST", path("/output-multipart/complete"),
                     [this](const RecordedRequest& r) { return complete(r); });
  // Abort only acknowledges: parts already uploaded stay in the store.
  coordinator_.route("POST", path("/output-multipart/abort"),
                     [](const RecordedRequest&) { return Reply::json(200, "{}"); });
}

std::string FakeUploadCoordinator::objectKey(std::string_view assignmentID, std::string_view type) {
  return std::string(assignmentID) + "/" + std::string(type);
}

std::string FakeUploadCoordinator::path(std::string_view suffix) const {
  return "/api/v1/assignments/" + assignmentID_ + std::string(suffix);
}

std::vector<Json> FakeUploadCoordinator::bodies(std::string_view suffix) const {
  std::vector<Json> out;
  for (const auto& r : coordinator_.requestsTo("POST", path(suffix))) out.push_back(Json::parse(r.body));
  return out;
}

Reply FakeUploadCoordinator::urls(const RecordedRequest& r) {
  Json body = Json::parse(r.body);
  std::vector<std::string> types = urlTypes;
  // Without a configured list, each key of the request's output_sha256 gets a URL. A configured
  // list is used whatever the request asked for.
  if (types.empty()) {
    for (const auto& [type, digest] : body["output_sha256"].items()) types.push_back(type);
  }
  Json list = Json::array();
  for (const auto& type : types) {
    Json u;
    u["type"] = type;
    u["filename"] = type + ".bin";
    u["method"] = "PUT";
    // parts() and complete() build the same key, so an output ends up under one name whether it is
    // sent whole or in parts.
    u["url"] = store_.url(objectKey(assignmentID_, type));
    if (!requiredHeaders.empty()) u["required_headers"] = requiredHeaders;
    u["expires_at"] = 0;
    list.push_back(u);
  }
  Json answer;
  answer["output_uploads"] = list;
  return Reply::json(200, answer.dump());
}

Reply FakeUploadCoordinator::create(const RecordedRequest& r) {
  Json body = Json::parse(r.body);
  std::string id;
  {
    std::lock_guard lock(mu_);
    // The counter and the type map change under one lock, so each upload gets its own ID, starting
    // with "up-1".
    id = "up-" + std::to_string(++uploads_);
    uploadTypes_[id] = body["type"].get<std::string>();
  }
  Json answer;
  answer["upload_id"] = id;
  answer["part_size"] = partSize;
  answer["expires_at"] = 0;
  return Reply::json(200, answer.dump());
}

Reply FakeUploadCoordinator::parts(const RecordedRequest& r) {
  Json body = Json::parse(r.body);
  const std::string id = body["upload_id"].get<std::string>();
  const std::string type = body["type"].get<std::string>();
  auto numbers = body["part_numbers"].get<std::vector<int64_t>>();
  // The hook edits the list in place before any URL is made, so a test can have the answer differ
  // from the numbers requested.
  if (editPartNumbers) editPartNumbers(numbers);
  Json list = Json::array();
  for (int64_t n : numbers) {
    Json p;
    p["part_number"] = n;
    p["method"] = "PUT";
    p["url"] = store_.partURL(objectKey(assignmentID_, type), id, n);
    if (!requiredHeaders.empty()) p["required_headers"] = requiredHeaders;
    p["expires_at"] = 0;
    list.push_back(p);
  }
  Json answer;
  answer["parts"] = list;
  return Reply::json(200, answer.dump());
}

Reply FakeUploadCoordinator::complete(const RecordedRequest& r) {
  Json body = Json::parse(r.body);
  const std::string id = body["upload_id"].get<std::string>();
  std::vector<int64_t> order;
  for (const auto& p : body["parts"]) order.push_back(p["part_number"].get<int64_t>());
  // Only the part numbers are taken from the request; assemble() fails if one of them was not
  // stored under this upload ID.
  if (!store_.assemble(objectKey(assignmentID_, body["type"].get<std::string>()), id, order)) {
    return Reply::apiError(400, "invalid_part", "a completed part was never uploaded");
  }
  return Reply::json(200, "{}");
}

}  // namespace inkfold::testkit
