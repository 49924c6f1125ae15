// The MinerU service's HTTP requests on libcurl: one easy handle driven by a private multi
// handle, so that the end of the caller's context wakes the wait at once.
#include "engine/mineru_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace inkfold {

namespace {

// curl_global_init has to come before other libcurl calls and is not thread-safe in every build,
// so call_once guards it. The URL check and the request both call this first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The multi handle, reachable from a context callback that may run on any thread and after
// the request is over: the callback only wakes the handle while it is still alive.
struct Multi {
  std::mutex mu;
  CURLM* handle = curl_multi_init();
  // curl_multi_wakeup may be called from another thread, but not on a handle that is being cleaned
  // up. The lock shared with close() rules that out, and the null handle turns a late wake into
  // nothing.
  void wake() {
    std::lock_guard lock(mu);
    if (handle != nullptr) curl_multi_wakeup(handle);
  }
  void close() {
    std::lock_guard lock(mu);
    if (handle != nullptr) curl_multi_cleanup(handle);
    handle = nullptr;
  }
};

struct Sink {
  std::string* body;
  size_t limit;
  bool full = false;
};

// Returning less than n makes libcurl stop with CURLE_WRITE_ERROR. With a limit of 10 and 8 bytes
// held, a chunk of 5 adds 2 and sets full, while a chunk of 2 fits exactly and does not. The body
// stays within the limit, so the subtraction cannot wrap.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  size_t room = sink->limit - sink->body->size();
  if (n > room) {
    sink->body->append(data, room);
    sink->full = true;
    return 0;  // stops the transfer: the rest is not wanted
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

Status checkMinerUHttpURL(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  // With flags 0 libcurl assumes no default scheme, so a bare host/path is refused here.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return fail("parse " + quote(url) + ": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return fail("parse " + quote(url) + ": missing protocol scheme");
  }
  // libcurl allocates the scheme for the caller, so it is copied before curl_free releases it.
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return fail("unsupported protocol scheme " + quote(s));
  return {};
}

Result<MinerUHttpResponse> minerUHttpRequest(const Context& ctx, const std::string& method, const std::string& url,
                                             size_t maxBody) {
  globalInit();
  auto prefix = method + " " + quote(url) + ": ";
  if (ctx.done()) return std::unexpected(Error::wrap(prefix.substr(0, prefix.size() - 2), *ctx.err()));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  auto multi = std::make_shared<Multi>();
  if (!easy || multi->handle == nullptr) return fail(prefix + "cannot create HTTP handle");

  MinerUHttpResponse response;
  Sink sink{&response.body, maxBody};
  char errorText[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for timeouts, which does not go well with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    // A body-less POST carries no content type of its own.
    headers.reset(curl_slist_append(nullptr, "Content-Type:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_multi_add_handle(multi->handle, h);
  // A wake that comes before the poll is remembered and makes that poll return at once, so a
  // context that ends between the loop's test and the wait is not missed.
  CallbackHandle onEnd = ctx.onDone([multi] { multi->wake(); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished && !ctx.done()) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi->handle, &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi->handle, h);
      multi->close();
      return fail(prefix + curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi->handle, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Leaves before the poll, which could otherwise wait its full 1000 ms with no transfer left.
    if (finished) break;
    curl_multi_poll(multi->handle, nullptr, 0, 1000, nullptr);
  }
  onEnd.reset();
  curl_multi_remove_handle(multi->handle, h);
  multi->close();
  if (!finished) return std::unexpected(Error::wrap(prefix.substr(0, prefix.size() - 2), *ctx.err()));
  // A body cut off at maxBody counts as success, and the caller gets its first maxBody bytes. A
  // write error without full set stays an error.
  if (result == CURLE_WRITE_ERROR && sink.full) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string reason = errorText[0] != 0 ? errorText : curl_easy_strerror(result);
    return fail(prefix + reason);
  }
  // A 404 or 500 also arrives here as a normal response, because libcurl is not told to fail on
  // it; the caller has to look at the status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string escapePathSegment(std::string_view segment) {
  // "." and ".." would be taken as path steps and move the request to another resource.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    // A negative char would give an index outside kHex, hence the cast. Bytes are escaped one by
    // one: a/b becomes a%2Fb, and the UTF-8 bytes C3 A9 become %C3%A9.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
                c == '=' || c == '@';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace inkfold
