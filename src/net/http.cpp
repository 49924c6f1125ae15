// HTTP transport on libcurl's multi interface. libcurl does not allow one connection cache to be
// used by easy handles on several threads at once, so one transfer thread owns the multi handle
// (connections, DNS cache, TLS sessions) and every request runs there; callers only wait.
#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/environment.hpp"
#include "platform/system_info.hpp"

namespace inkfold {

namespace {

// The longest the transfer thread sleeps in curl's wait. Under Wine the socket events curl waits
// on (WSAEventSelect) can miss data that arrives while they are armed, leaving a transfer idle
// until the wait ends, so there the wait is kept short; Windows and Linux wake on the event.
long longestWaitMs() { return runningUnderWine() ? 5L : 1000L; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// "POST" -> "Post", as the operation of a transport error.
std::string operationName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

void setHeader(HttpHeaders& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpBodyGate::resume() {
  resumeWanted_ = true;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = wake_;
  }
  if (wake) wake();
}

void HttpBodyGate::bind(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

std::string rangeFrom(int64_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

std::string escapePathSegment(std::string_view segment) {
  // "." and ".." would be taken as path steps and move the request to another resource.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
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

HttpBody HttpBody::fromString(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  HttpBody b;
  b.length = static_cast<int64_t>(data->size());
  b.read = [data, pos](char* buffer, size_t size) -> Result<size_t> {
    size_t n = std::min(size, data->size() - *pos);
    std::memcpy(buffer, data->data() + *pos, n);
    *pos += n;
    return n;
  };
  b.rewind = [pos]() -> Status {
    *pos = 0;
    return {};
  };
  b.text = data;
  return b;
}

HttpBody HttpBody::fromReader(int64_t length, std::function<Result<size_t>(char*, size_t)> read,
                              std::function<Status()> rewind) {
  HttpBody b;
  b.length = length;
  b.read = std::move(read);
  b.rewind = std::move(rewind);
  return b;
}

const Error& errResponseHeaderTimeout() {
  static const Error e("timeout awaiting response headers");
  return e;
}

std::string redactUrl(std::string_view url) {
  std::string out(url);
  if (auto hash = out.find('#'); hash != std::string::npos) out.erase(hash);
  if (auto q = out.find('?'); q != std::string::npos) out = out.substr(0, q) + "?REDACTED";
  // A password in the authority part ("scheme://user:pass@host").
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?", start);
    if (end == std::string::npos) end = out.size();
    std::string_view authority(out.data() + start, end - start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (auto colon = authority.find(':'); colon != std::string_view::npos && colon < at) {
        out.replace(start + colon + 1, at - colon - 1, "xxxxx");
      }
    }
  }
  return out;
}

namespace {

// One request in flight. Fields below `easy` belong to the transfer thread while it runs.
struct Transfer {
  HttpRequest req;
  Context ctx = Context::background();
  std::chrono::milliseconds headerTimeout{};
  std::string operation;  // `Post "url"`, the prefix of every transport error

  std::unique_ptr<CURL, CurlEasyDeleter> easy;
  std::unique_ptr<curl_slist, CurlSlistDeleter> headerList;
  std::unique_ptr<curl_slist, CurlSlistDeleter> resolveList;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  HttpResponse response;
  int pendingStatus = 0;
  HttpHeaders pendingHeaders;
  bool headersDone = false;
  int64_t bodySent = 0;
  std::optional<Clock::time_point> sentAt;  // arms the response-header limit
  std::optional<Error> callbackError;       // from the caller's body reader or sink
  bool stoppedOnPurpose = false;            // body limit reached or onHeaders declined the body
  bool paused = false;                      // the body sink asked to wait (HttpBodyGate)

  std::atomic<bool> cancelled{false};

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<HttpResponse>> result;

  void complete(Result<HttpResponse> r) {
    {
      std::lock_guard lock(mu);
      result.emplace(std::move(r));
    }
    cv.notify_all();
  }

  Error transportError(const Error& cause) const { return Error::wrap(operation, cause); }

  // The head of the answer is complete and final: hand it to the caller.
  bool finishHead() {
    if (headersDone) return !stoppedOnPurpose;
    headersDone = true;
    response.status = pendingStatus;
    response.headers = std::move(pendingHeaders);
    pendingHeaders.clear();
    if (req.onHeaders && !req.onHeaders(response)) {
      response.bodySkipped = true;
      stoppedOnPurpose = true;
      return false;
    }
    return true;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->pendingStatus = 0;
    t->pendingHeaders.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) break;
      }
      t->pendingStatus = status;
    }
    return n;
  }
  if (trimSpace(line).empty()) {
    const int status = t->pendingStatus;
    if (status >= 100 && status < 200) return n;  // "100 Continue" and friends: not the answer
    const bool redirect = status >= 300 && status < 400 && status != 304 &&
                          !headerValue(t->pendingHeaders, "Location").empty();
    if (redirect) {
      // libcurl follows it: the next hop's answer gets a fresh limit.
      t->sentAt = Clock::now();
      return n;
    }
    return t->finishHead() ? n : 0;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->pendingHeaders.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                   std::string(trimSpace(line.substr(colon + 1))));
  }
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->headersDone && !t->finishHead()) return 0;
  if (t->stoppedOnPurpose) return 0;
  std::string_view chunk(data, n);
  if (t->req.onBodyFlow) {
    auto flow = t->req.onBodyFlow(chunk);
    if (!flow) {
      t->callbackError = flow.error();
      return 0;
    }
    switch (*flow) {
      case BodyFlow::kMore:
        return n;
      case BodyFlow::kStop:
        t->response.bodyTruncated = true;
        t->stoppedOnPurpose = true;
        return 0;
      case BodyFlow::kPause:
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
  }
  if (t->req.onBody) {
    auto more = t->req.onBody(chunk);
    if (!more) {
      t->callbackError = more.error();
      return 0;
    }
    if (!*more) {
      t->response.bodyTruncated = true;
      t->stoppedOnPurpose = true;
      return 0;
    }
    return n;
  }
  size_t room = t->req.bodyLimit - std::min(t->req.bodyLimit, t->response.body.size());
  if (n > room) {
    t->response.body.append(chunk.substr(0, room));
    t->response.bodyTruncated = true;
    t->stoppedOnPurpose = true;
    return 0;
  }
  t->response.body.append(chunk);
  return n;
}

size_t onBodyRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto& body = *t->req.body;
  const int64_t remaining = body.length - t->bodySent;
  if (remaining <= 0) return 0;
  size_t want = std::min<size_t>(size * count, static_cast<size_t>(remaining));
  auto got = body.read ? body.read(buffer, want) : Result<size_t>(0);
  if (!got) {
    t->callbackError = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > want) {
    t->callbackError = Error("request body ended after " + std::to_string(t->bodySent) + " of " +
                             std::to_string(body.length) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  t->bodySent += static_cast<int64_t>(*got);
  if (t->bodySent >= body.length) t->sentAt = Clock::now();
  return *got;
}

int onBodySeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET || !t->req.body || !t->req.body->rewind) return CURL_SEEKFUNC_CANTSEEK;
  if (auto st = t->req.body->rewind(); !st) {
    t->callbackError = st.error();
    return CURL_SEEKFUNC_FAIL;
  }
  t->bodySent = 0;
  t->sentAt.reset();
  return CURL_SEEKFUNC_OK;
}

// Progress of a body handed to libcurl whole: the header limit starts once it is all sent.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->sentAt && t->req.body && ulnow >= t->req.body->length) t->sentAt = Clock::now();
  return 0;
}

// Called when a connection is ready and the request is about to go out.
int onPrerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->req.body || t->req.body->length == 0) t->sentAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

}  // namespace

namespace {

// The proxies of the environment, read once per transport: the usual variables in both letter
// cases, the lower-case name first where both are set. A request to a loopback address never
// goes through a proxy.
struct ProxyEnvironment {
  std::string http;     // for http:// URLs; empty: none
  std::string https;    // for https:// URLs; empty: none
  std::string noProxy;  // libcurl's list: hosts, domain suffixes and address ranges to reach directly
};

std::string firstSet(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (auto v = lookupEnv(name); v && !trimSpace(*v).empty()) return std::string(trimSpace(*v));
  }
  return {};
}

ProxyEnvironment proxyFromEnvironment() {
  ProxyEnvironment p;
  p.http = firstSet("http_proxy", "HTTP_PROXY");
  p.https = firstSet("https_proxy", "HTTPS_PROXY");
  std::string listed = firstSet("no_proxy", "NO_PROXY");
  // "*" anywhere in the list means no proxy for any host. (libcurl honours "*" only as the
  // whole list, and the loopback entries below would hide it.)
  for (size_t start = 0; start <= listed.size();) {
    size_t comma = listed.find(',', start);
    if (comma == std::string::npos) comma = listed.size();
    if (trimSpace(std::string_view(listed).substr(start, comma - start)) == "*") {
      p.http.clear();
      p.https.clear();
    }
    start = comma + 1;
  }
  p.noProxy = "localhost,127.0.0.0/8,::1";
  if (!listed.empty()) p.noProxy += "," + listed;
  return p;
}

bool isHttpsUrl(std::string_view url) { return url.size() >= 6 && equalsIgnoreCase(url.substr(0, 6), "https:"); }

}  // namespace

struct HttpTransport::Engine {
  HttpSettings settings;
  ProxyEnvironment proxy = proxyFromEnvironment();
  std::weak_ptr<Engine> self;  // for wake-ups that may outlive the engine
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<std::shared_ptr<Transfer>> incoming;
  bool stopping = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active;  // transfer thread only
  std::thread thread;

  explicit Engine(HttpSettings s) : settings(s) {
    globalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.maxIdleConnections);
  }

  ~Engine() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    curl_multi_cleanup(multi);
  }

  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      if (stopping) {
        t->complete(std::unexpected(t->transportError(Error("HTTP transport closed"))));
        return;
      }
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  Status configure(Transfer& t) {
    CURL* h = curl_easy_init();
    if (h == nullptr) return fail(t.transportError(Error("cannot create a transfer")));
    t.easy.reset(h);
    auto& r = t.req;
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    // The path goes out as built: without this libcurl would resolve "." and ".." segments, and
    // an id ".." would send an assignment's request to another endpoint.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    // Set even when empty: an empty proxy keeps libcurl from reading variables of its own
    // (it would take ALL_PROXY, and only the lower-case http_proxy).
    curl_easy_setopt(h, CURLOPT_PROXY, (isHttpsUrl(r.url) ? proxy.https : proxy.http).c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    for (const auto& entry : settings.fixedAddresses) {
      if (curl_slist* next = curl_slist_append(t.resolveList.get(), entry.c_str())) {
        (void)t.resolveList.release();
        t.resolveList.reset(next);
      }
    }
    if (t.resolveList) curl_easy_setopt(h, CURLOPT_RESOLVE, t.resolveList.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, settings.redirectProtocols.c_str());
    // Through an HTTPS proxy the CONNECT answer would otherwise look like the server's answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings.maxRedirects);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idleConnectionLifetime.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (tlsUsesSystemStore()) curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

    if (r.receiveBufferSize) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, *r.receiveBufferSize);
    if (r.sendBufferSize) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, *r.sendBufferSize);

    const std::string& m = r.method;
    // PUT and PATCH without a body still say "Content-Length: 0".
    if (!r.body && (m == "POST" || m == "PUT" || m == "PATCH")) r.body = HttpBody::fromString("");
    bool hasContentType = false;
    if (r.body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->length));
      if (r.body->text && static_cast<int64_t>(r.body->text->size()) == r.body->length) {
        // In memory: goes out with the head in one write, and can be resent by libcurl itself.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->text->data());
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
      } else {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onBodyRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onBodySeek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
      }
      if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next != nullptr) list = next;
    };
    bool hasAccept = false;
    for (const auto& [name, value] : r.headers) {
      if (equalsIgnoreCase(name, "Content-Type")) hasContentType = true;
      if (equalsIgnoreCase(name, "Accept")) hasAccept = true;
      // "Name;" is libcurl's way to send a header with an empty value.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (r.bodyGate) {
      r.bodyGate->bind([weak = self] {
        if (auto e = weak.lock()) curl_multi_wakeup(e->multi);
      });
    }
    if (r.body && !hasContentType) append("Content-Type:");  // no form type behind the caller's back
    if (!hasAccept) append("Accept:");
    append("Expect:");  // send bodies at once instead of waiting for "100 Continue"
    t.headerList.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    return {};
  }

  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> failure) {
    if (t->easy) {
      curl_multi_remove_handle(multi, t->easy.get());
      t->easy.reset();
    }
    if (failure) {
      t->complete(std::unexpected(*failure));
    } else {
      t->complete(std::move(t->response));
    }
  }

  void finishDone(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (t->callbackError) return finish(t, *t->callbackError);
    if (code == CURLE_OK || t->stoppedOnPurpose) {
      if (!t->headersDone) t->finishHead();
      return finish(t, std::nullopt);
    }
    std::string text = t->errorBuffer[0] != '\0' ? std::string(t->errorBuffer) : curl_easy_strerror(code);
    finish(t, t->transportError(Error(text)));
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> fresh;
      bool stop;
      {
        std::lock_guard lock(mu);
        fresh.swap(incoming);
        stop = stopping;
      }
      if (stop) {
        for (auto& t : fresh) finish(t, t->transportError(Error("HTTP transport closed")));
        auto all = std::move(active);
        for (auto& [h, t] : all) finish(t, t->transportError(Error("HTTP transport closed")));
        return;
      }
      for (auto& t : fresh) {
        if (t->cancelled) {
          finish(t, t->transportError(t->ctx.err().value_or(errCanceled())));
          continue;
        }
        if (auto st = configure(*t); !st) {
          finish(t, st.error());
          continue;
        }
        if (curl_multi_add_handle(multi, t->easy.get()) != CURLM_OK) {
          finish(t, t->transportError(Error("cannot start the transfer")));
          continue;
        }
        active.emplace(t->easy.get(), t);
      }

      // Cancelled contexts and exhausted header limits end their transfers at once.
      const auto now = Clock::now();
      for (auto it = active.begin(); it != active.end();) {
        auto t = it->second;
        std::optional<Error> why;
        if (t->cancelled) {
          why = t->transportError(t->ctx.err().value_or(errCanceled()));
        } else if (t->sentAt && !t->headersDone && now - *t->sentAt >= t->headerTimeout) {
          why = t->transportError(errResponseHeaderTimeout());
        }
        if (why) {
          it = active.erase(it);
          finish(t, why);
        } else {
          ++it;
        }
      }

      // Paused bodies whose sink has caught up. Unpausing may hand the held chunk to the sink
      // right here, which may pause again or fail the transfer.
      for (auto it = active.begin(); it != active.end();) {
        auto t = it->second;
        if (!t->paused || !t->req.bodyGate || !t->req.bodyGate->takeResume()) {
          ++it;
          continue;
        }
        t->paused = false;
        CURLcode rc = curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
        if (rc != CURLE_OK) {
          it = active.erase(it);
          finishDone(t, rc);
        } else {
          ++it;
        }
      }

      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        auto t = it->second;
        active.erase(it);
        finishDone(t, msg->data.result);
      }

      long waitMs = -1;
      curl_multi_timeout(multi, &waitMs);
      if (waitMs < 0 || waitMs > longestWaitMs()) waitMs = longestWaitMs();
      const auto after = Clock::now();
      for (const auto& [h, t] : active) {
        if (t->sentAt && !t->headersDone) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t->sentAt + t->headerTimeout - after);
          waitMs = std::clamp<long>(static_cast<long>(left.count()) + 1, 0, waitMs);
        }
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
  }
};

HttpTransport::HttpTransport(HttpSettings settings) : engine_(std::make_shared<Engine>(settings)) {
  engine_->self = engine_;
  engine_->thread = std::thread([e = engine_.get()] { e->run(); });
}

HttpTransport::~HttpTransport() = default;

std::shared_ptr<HttpTransport> HttpTransport::shared() {
  static std::shared_ptr<HttpTransport> transport = std::make_shared<HttpTransport>();
  return transport;
}

const HttpSettings& HttpTransport::settings() const { return engine_->settings; }

Result<HttpResponse> HttpTransport::send(const Context& ctx, HttpRequest request) {
  auto t = std::make_shared<Transfer>();
  t->operation = operationName(request.method) + " " + quote(redactUrl(request.url));
  t->ctx = ctx;
  t->headerTimeout = request.responseHeaderTimeout.value_or(engine_->settings.responseHeaderTimeout);

  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), isTokenChar)) {
    return fail("net/http: invalid method " + quote(request.method));
  }
  {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), 0);
    if (rc != CURLUE_OK) return fail("parse " + quote(redactUrl(request.url)) + ": " + curl_url_strerror(rc));
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return fail(t->transportError(Error("invalid header field name " + quote(name))));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(t->transportError(Error("invalid header field value for " + quote(name))));
    }
  }
  if (request.onBodyFlow && !request.bodyGate) {
    return fail(t->transportError(Error("a pausing body sink needs a body gate")));
  }
  if (request.body && request.body->length < 0) {
    return fail(t->transportError(Error("negative request body length")));
  }
  if (auto err = ctx.err()) return fail(t->transportError(*err));

  t->req = std::move(request);
  std::weak_ptr<Engine> weakEngine = engine_;
  std::weak_ptr<Transfer> weakTransfer = t;
  CallbackHandle onEnd = ctx.onDone([weakEngine, weakTransfer] {
    if (auto tr = weakTransfer.lock()) tr->cancelled = true;
    if (auto e = weakEngine.lock()) curl_multi_wakeup(e->multi);
  });
  engine_->submit(t);

  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->result.has_value(); });
  Result<HttpResponse> out = std::move(*t->result);
  lock.unlock();
  onEnd.reset();
  return out;
}

}  // namespace inkfold
