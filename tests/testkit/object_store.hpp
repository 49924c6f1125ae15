// FakeObjectStore: the object store behind pre-signed URLs, on a TestServer. It serves GETs with
// open-ended ranges (206, or 200 when told to ignore ranges), stores single PUTs and multipart
// part PUTs (answering an ETag per part) and assembles multipart objects. FakeUploadCoordinator
// answers the coordinator's upload routes with URLs into such a store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testkit/test_server.hpp"

namespace inkfold::testkit {

class FakeObjectStore {
 public:
  FakeObjectStore();
  FakeObjectStore(const FakeObjectStore&) = delete;
  FakeObjectStore& operator=(const FakeObjectStore&) = delete;

  TestServer& server() { return server_; }
  // The path of an object ("/objects/<key>") and a pre-signed-looking URL for it.
  static std::string path(std::string_view key);
  std::string url(std::string_view key) const;
  std::string partURL(std::string_view key, std::string_view uploadID, int64_t partNumber) const;

  void putObject(std::string key, std::string bytes);
  std::optional<std::string> object(const std::string& key) const;

  // A stored part, or empty when none was stored under that upload and number.
  std::optional<std::string> part(const std::string& uploadID, int64_t partNumber) const;
  // Joins the parts in the order of their numbers into the object `key`; false when one is missing.
  bool assemble(const std::string& key, const std::string& uploadID, const std::vector<int64_t>& partNumbers);

  // Behaviour knobs (set before the transfer starts).
  bool ignoreRange = false;        // answer a range GET with 200 and the whole object
  std::string etagDecoration;      // appended to every part ETag (e.g. trailing blanks)
  bool omitETag = false;           // answer parts without an ETag
  std::string urlBase;             // when set, handed-out URLs start here (a proxy in front of the store)
  // Called for every PUT before it is stored; an answer given here is sent instead.
  std::function<std::optional<Reply>(const RecordedRequest&)> interceptPut;

  // Every PUT received, in order of arrival.
  std::vector<RecordedRequest> puts() const { return ofMethod("PUT"); }
  std::vector<RecordedRequest> gets() const { return ofMethod("GET"); }

 private:
  std::vector<RecordedRequest> ofMethod(std::string_view method) const;
  Reply handle(const RecordedRequest& r);

  TestServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::map<std::pair<std::string, int64_t>, std::string> parts_;
};

// Query parameter `name` of a raw query text, or empty.
std::string queryParam(std::string_view query, std::string_view name);

// The coordinator's upload routes for one assignment, installed on `coordinator`, handing out
// URLs into `store`: output-upload-urls, output-multipart (create, parts, complete, abort).
// Canned answers enqueued on the server for these paths take precedence (error answers).
class FakeUploadCoordinator {
 public:
  FakeUploadCoordinator(TestServer& coordinator, FakeObjectStore& store, std::string assignmentID);

  static std::string objectKey(std::string_view assignmentID, std::string_view type);
  std::string path(std::string_view suffix) const;  // "/api/v1/assignments/<id><suffix>"

  // Knobs (set before the upload starts).
  int64_t partSize = 5'242'880;
  std::map<std::string, std::string> requiredHeaders;  // sent with every signed request
  // Types listed in the URL answer; empty: exactly the requested type.
  std::vector<std::string> urlTypes;
  // Rewrites the part numbers of a parts answer (drop, add, renumber); applied before URLs are made.
  std::function<void(std::vector<int64_t>&)> editPartNumbers;

  // The decoded bodies the coordinator received, per route.
  std::vector<Json> bodies(std::string_view suffix) const;

 private:
  Reply urls(const RecordedRequest& r);
  Reply create(const RecordedRequest& r);
  Reply parts(const RecordedRequest& r);
  Reply complete(const RecordedRequest& r);

  TestServer& coordinator_;
  FakeObjectStore& store_;
  std::string assignmentID_;
  std::mutex mu_;
  int uploads_ = 0;
  std::map<std::string, std::string> uploadTypes_;  // upload id -> type
};

}  // namespace inkfold::testkit
