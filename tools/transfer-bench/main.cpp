// transfer-bench: measures the input download and the output upload on loopback against one small
// sendfile-based HTTP server (run in a child process, so the agent side's memory is measured
// alone), next to curl and openssl doing the same work, and prints a Markdown table.
//
//   transfer-bench --dir /tmp/x [--size-mib 1024] [--put-mib 30] [--part-mib 8] [--runs 3]
//   transfer-bench --serve FILE     (the server alone, in the foreground; prints its port)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "platform/file.hpp"
#include "transfer/download.hpp"
#include "transfer/upload.hpp"

namespace fs = std::filesystem;
using namespace inkfold;

namespace {

constexpr int64_t kMiB = 1 << 20;

// ---- The server (child process) ----

struct Conn {
  int fd;
  // Bytes received but not yet used. A recv may bring the end of one request together with the
  // start of the next, so readers take only their share from the front and leave the rest.
  std::string buf;
};

// Receives until a blank line ends the request head, moves the head into `head` and leaves any
// body bytes that came with it in c.buf. Returns false when the peer closes or recv fails, which
// ends the connection's loop.
bool readHead(Conn& c, std::string& head) {
  for (;;) {
    if (auto end = c.buf.find("\r\n\r\n"); end != std::string::npos) {
      head = c.buf.substr(0, end + 4);
      c.buf.erase(0, end + 4);
      return true;
    }
    char tmp[16384];
    ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    c.buf.append(tmp, static_cast<size_t>(n));
  }
}

// Finds a header whatever its letter case, but returns the value as it was sent: the search runs
// on a lower-case copy of equal length, so its offsets also fit the original. An absent header
// gives an empty string.
std::string headerOf(const std::string& head, std::string name) {
  std::string lower = head;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The line break in front and the colon behind make the whole name match, so "Range" is not
  // found inside a longer header name. The request line is never matched, as no line break
  // precedes it.
  auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  // Skips two characters of line break, the name and the colon. For "Range: bytes=5-" that is 8
  // characters from the line break, and the loop below removes the space.
  auto start = at + 3 + name.size();
  auto end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// send may take only part of the data, so this repeats with the remainder. MSG_NOSIGNAL turns a
// peer that has gone away into a false result instead of a signal that would end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads and drops `length` body bytes (part of them may already be buffered).
bool drainBody(Conn& c, int64_t length) {
  // Uses up what readHead already received: with a length of 1000000 and 9000 bytes buffered,
  // 991000 are left to receive. No recv asks for more than what remains, so the next request on
  // the connection stays intact.
  const int64_t buffered = std::min<int64_t>(length, static_cast<int64_t>(c.buf.size()));
  c.buf.erase(0, static_cast<size_t>(buffered));
  length -= buffered;
  // One buffer per connection thread, reused for every body, so that dropping a part costs no
  // allocation.
  static thread_local std::vector<char> sink(1 << 20);
  while (length > 0) {
    ssize_t n = ::recv(c.fd, sink.data(), static_cast<size_t>(std::min<int64_t>(length, sink.size())), 0);
    if (n <= 0) return false;
    length -= n;
  }
  return true;
}

// Sends a complete answer with its length, which lets the connection stay open for the next
// request. `extra` must consist of whole header lines, each with its own line break, because the
// blank line is added directly after it.
bool answer(int fd, int status, std::string_view reason, std::string_view body, std::string_view extra = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n";
  out += body;
  return sendAll(fd, out);
}

// Owns fd and closes it on leaving. Each pass handles one request and must consume its whole body,
// or the leftover bytes would be read as the next request head. Every break drops the connection,
// which is the only way errors are reported here.
void serveConnection(int fd, const fs::path& file, int port, int64_t partSize) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Conn c{fd, {}};
  std::string head;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  while (readHead(c, head)) {
    // The method ends at the first space and the target at the second: "GET
    // /object.bin?X-Signature=1 HTTP/1.1" gives "GET" and "/object.bin?X-Signature=1".
    const std::string method = head.substr(0, head.find(' '));
    const size_t pathStart = method.size() + 1;
    const std::string target = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
    const std::string lengthText = headerOf(head, "Content-Length");
    const int64_t length = lengthText.empty() ? 0 : std::stoll(lengthText);
    // A client such as curl may hold back a large body until it gets this interim answer; leaving
    // it out would add that wait to the measured upload time.
    if (headerOf(head, "Expect") == "100-continue" && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    // Every GET returns the one file, whatever its path or query.
    if (method == "GET") {
      int in = ::open(file.c_str(), O_RDONLY);
      struct stat st {};
      ::fstat(in, &st);
      off_t from = 0;
      std::string range = headerOf(head, "Range");
      std::string status = "200 OK";
      std::string extra;
      // Only the start of the range is used: stoll stops at the dash, and the answer runs to the
      // end of the file. For a 1 GiB file, "bytes=536870912-" gives Content-Range
      // 536870912-1073741823/1073741824 and a Content-Length of 536870912.
      if (range.starts_with("bytes=")) {
        from = std::stoll(range.substr(6));
        status = "206 Partial Content";
        extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(st.st_size - 1) + "/" +
                std::to_string(st.st_size) + "\r\n";
      }
      std::string out = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(st.st_size - from) + "\r\n" +
                        extra + "\r\n";
      bool ok = sendAll(fd, out);
      off_t left = st.st_size - from;
      while (ok && left > 0) {
        // sendfile advances `from` by what it sent, so the loop only has to keep count of what is
        // left. A call may send less than asked.
        ssize_t n = ::sendfile(fd, in, &from, static_cast<size_t>(std::min<off_t>(left, 1 << 30)));
        if (n <= 0) ok = false;
        left -= n;
      }
      ::close(in);
      // The head has already promised a length, so after a failed or short send the connection can
      // only be closed.
      if (!ok) break;
      continue;
    }
    std::string body;
    // Uploaded bytes are dropped instead of stored, so no disk write on the server's side enters
    // the upload times. Other bodies are kept, because the parts route has to read its list.
    if (method == "PUT") {
      if (!drainBody(c, length)) break;
    } else {
      while (static_cast<int64_t>(c.buf.size()) < length) {
        char tmp[16384];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        c.buf.append(tmp, static_cast<size_t>(n));
      }
      if (static_cast<int64_t>(c.buf.size()) < length) break;
      body = c.buf.substr(0, static_cast<size_t>(length));
      c.buf.erase(0, static_cast<size_t>(length));
    }
    bool ok = true;
    if (method == "PUT") {
      ok = answer(fd, 200, "OK", "", "ETag: \"bench-etag\"\r\n");
    } else if (target.ends_with("/output-upload-urls")) {
      ok = answer(fd, 200, "OK",
                  R"({"output_uploads":[{"type":"zip","method":"PUT","url":")" + base + R"(/put?sig=1","expires_at":0}]})");
    } else if (target.ends_with("/output-multipart")) {
      ok = answer(fd, 200, "OK", R"({"upload_id":"u1","part_size":)" + std::to_string(partSize) + "}");
    } else if (target.ends_with("/output-multipart/parts")) {
      // "part_numbers":[1,2,...]
      std::string list;
      // Searches for the text itself rather than parsing JSON, so the key must be written without
      // spaces. It is 16 characters long, which puts the stream on the first number; if it is
      // missing, the list stays empty.
      auto at = body.find("\"part_numbers\":[");
      std::istringstream numbers(at == std::string::npos ? "" : body.substr(at + 16));
      int64_t n = 0;
      char sep = 0;
      // Reads a number, then one separator. "3,4]" yields 3, a comma, 4 and then the bracket,
      // which ends the loop, so exactly parts 3 and 4 get an address.
      while (numbers >> n) {
        if (!list.empty()) list += ",";
        list += R"({"part_number":)" + std::to_string(n) + R"(,"method":"PUT","url":")" + base +
                "/part?n=" + std::to_string(n) + R"("})";
        if (!(numbers >> sep) || sep != ',') break;
      }
      ok = answer(fd, 200, "OK", R"({"parts":[)" + list + "]}");
    } else {
      // Any other route is answered with success and an empty object.
      ok = answer(fd, 200, "OK", "{}");
    }
    if (!ok) break;
  }
  ::close(fd);
}

// Returns the port and, through `child`, the process to signal and wait for. The child never
// leaves its accept loop, so it runs until it is killed.
int startServer(const fs::path& file, int64_t partSize, pid_t& child) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(ls, 64);
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // The socket is already listening at the fork, so the parent may connect at once: a connection
  // made before the child reaches accept() waits in the queue.
  child = ::fork();
  if (child == 0) {
    for (;;) {
      int fd = ::accept(ls, nullptr, nullptr);
      if (fd < 0) continue;
      // Each connection gets its own thread, with everything captured by value, because `fd` goes
      // out of scope at the end of this pass while the thread is still using it.
      std::thread([fd, file, port, partSize] { serveConnection(fd, file, port, partSize); }).detach();
    }
  }
  ::close(ls);
  return port;
}

// ---- Measuring ----

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return seconds(std::chrono::steady_clock::now() - start);
}

// The machine is shared, so every figure is the best of a few runs.
int gRuns = 3;
// f must return a duration in seconds, since the smallest result wins; rates are worked out from
// it afterwards. f runs gRuns times and therefore has to undo its own effects, such as files it
// wrote.
template <class F>
double best(F&& f) {
  double b = 1e30;
  for (int i = 0; i < gRuns; ++i) b = std::min(b, f());
  return b;
}

// Peak resident memory since the last reset, in MiB (Linux: VmHWM, reset through clear_refs).
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double statusMiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}
// Falls back on getrusage when the status file has no VmHWM line; Linux gives ru_maxrss in KiB
// too, hence the same division.
double peakRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Returns what the command wrote to standard output. A non-zero exit status ends the whole
// benchmark, because the time of a failed command would look like a very fast run.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) {
    std::cerr << "command failed: " << command << "\n";
    std::exit(1);
  }
  return out;
}

double opensslSha256Rate() {
  // The last column (16 KiB blocks) of "sha256 ... 1489454.55k", in 1000s of bytes per second.
  std::string out = run("openssl speed -evp sha256 -seconds 3 -bytes 16384 2>/dev/null | tail -1");
  std::istringstream in(out);
  std::string name, value;
  in >> name >> value;
  // stod stops at the "k": "1489454.55k" becomes 1489454550 bytes per second, which main turns
  // into about 1420.5 MiB/s.
  return std::stod(value) * 1000.0;
}

void makeFile(const fs::path& p, int64_t bytes) {
  File f = *File::openWrite(p, true);
  std::vector<char> block(4 * kMiB);
  // The fixed seed gives the same contents, and so the same digest, on every run with the same
  // size.
  std::mt19937_64 gen(42);
  for (int64_t off = 0; off < bytes; off += static_cast<int64_t>(block.size())) {
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(block.data() + i, &v, 8);
    }
    // Cuts the last block to fit: 10 MiB is written as 4, 4 and 2 MiB.
    const auto n = static_cast<size_t>(std::min<int64_t>(bytes - off, static_cast<int64_t>(block.size())));
    (void)f.writeAt(block.data(), n, off);
  }
  (void)f.close();
}

// Copies the first `bytes` bytes of `from`, which must be at least that long, since the loop ends
// only when that many have been read.
void copyPrefix(const fs::path& from, const fs::path& to, int64_t bytes) {
  File in = *File::openRead(from);
  File out = *File::openWrite(to, true);
  std::vector<char> block(4 * kMiB);
  for (int64_t off = 0; off < bytes;) {
    auto n = *in.readAt(block.data(), static_cast<size_t>(std::min<int64_t>(bytes - off, block.size())), off);
    (void)out.writeAt(block.data(), n, off);
    // Advances by what was actually read, so a short read leaves no gap in the copy.
    off += static_cast<int64_t>(n);
  }
  (void)out.close();
}

void check(const Status& st, const char* what) {
  if (!st) {
    std::cerr << what << ": " << st.error().message() << "\n";
    std::exit(1);
  }
}

// `ours` and `other` must share a unit, because the table prints their quotient. `target` is only
// text for the last column; nothing compares the ratio with it.
struct Row {
  std::string what;
  double ours;     // MiB/s, or MiB for memory
  double other;
  std::string against;
  std::string target;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  int64_t sizeMiB = 1024, putMiB = 30, partMiB = 8;
  // Options are read in pairs of name and value. Unknown names are skipped together with their
  // value, and a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--size-mib") sizeMiB = std::stoll(argv[i + 1]);
    if (a == "--put-mib") putMiB = std::stoll(argv[i + 1]);
    if (a == "--part-mib") partMiB = std::stoll(argv[i + 1]);
    if (a == "--runs") gRuns = std::stoi(argv[i + 1]);
  }
  if (argc == 3 && std::string(argv[1]) == "--serve") {
    // Serves one file (and the upload routes) in the foreground, for measuring other tools by hand.
    pid_t child = 0;
    // The port is printed and flushed before the wait, so that whoever started the program can
    // read it while the server runs. The part size is fixed at 8 MiB in this mode.
    std::printf("%d\n", startServer(argv[2], 8 * kMiB, child));
    std::fflush(stdout);
    ::waitpid(child, nullptr, 0);
    return 0;
  }
  if (dir.empty()) {
    std::cerr << "usage: transfer-bench --dir DIR [--size-mib N] [--put-mib N] [--part-mib N]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(dir);
  const int64_t size = sizeMiB * kMiB;
  const fs::path source = dir / "object.bin";
  const fs::path small = dir / "put.bin";
  std::cerr << "preparing " << sizeMiB << " MiB...\n";
  makeFile(source, size);
  copyPrefix(source, small, putMiB * kMiB);
  // Worked out before any timing starts, so the uploads are handed a finished digest and the cost
  // of this pass is in none of the figures.
  const FileDigest digest = *fileDigest(source);
  const FileDigest smallDigest = *fileDigest(small);

  pid_t child = 0;
  const int port = startServer(source, partMiB * kMiB, child);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string url = base + "/object.bin?X-Signature=1";
  APIClient client(base);
  client.SetNodeToken("bench");
  // Rates are this size divided by the best time: 1024 MiB in 0.8 s is 1280 MiB/s.
  const double mib = static_cast<double>(size) / kMiB;
  std::vector<Row> rows;

  std::cerr << "openssl speed...\n";
  const double shaRate = opensslSha256Rate() / kMiB;

  // Download + verify.
  std::cerr << "download...\n";
  const fs::path curlOut = dir / "curl.bin";
  const fs::path ours = dir / "ours.bin";
  // Warms the server's page cache and the connection path; also the network's own ceiling.
  const double curlNull = best([&] {
    return std::stod(run("curl -s -o /dev/null -w '%{time_total}' '" + url + "'"));
  });
  // Times both commands one after the other, including the start of each process. curlNull above
  // instead uses the transfer time that curl itself reports.
  const double curlThenDigest = best([&] {
    double t = timed([&] {
      run("curl -s -o '" + curlOut.string() + "' '" + url + "'");
      run("openssl dgst -sha256 '" + curlOut.string() + "' >/dev/null");
    });
    fs::remove(curlOut);
    return t;
  });
  const double baseRss = statusMiB("VmRSS:");
  // Resets the peak after the curl runs, so that downloadRss covers only the agent's own
  // downloads. The peak still includes the memory already in use, which baseRss shows separately.
  resetPeakRss();
  const double oursTime = best([&] {
    double t = timed([&] {
      check(downloadFile(Context::background(), client, url, ours, size, digest.sha256), "download");
    });
    // Removed outside the timed part, so that each run starts without the finished file and the
    // deletion is not counted.
    fs::remove(ours);
    return t;
  });
  const double downloadRss = peakRssMiB();
  rows.push_back({"download + verify " + std::to_string(sizeMiB) + " MiB", mib / oursTime, mib / curlThenDigest,
                  "curl -o, then openssl dgst -sha256", ">= 1.3x"});
  rows.push_back({"download + verify vs SHA-256 alone", mib / oursTime, shaRate, "openssl speed -evp sha256 (16 KiB)",
                  ">= 0.8x"});
  rows.push_back({"download + verify vs the network alone", mib / oursTime, mib / curlNull,
                  "curl -o /dev/null (no write, no digest)", "(ceiling)"});

  // Resumed download of the last half (the prefix is re-read for the digest).
  const double resumedTime = best([&] {
    // The first half is put in place again for every run, because a finished download uses it up,
    // and before the clock starts, so the copy is not measured.
    copyPrefix(source, dir / "ours.bin.part", size / 2);
    double t = timed([&] {
      check(downloadFile(Context::background(), client, url, ours, size, digest.sha256), "resumed download");
    });
    fs::remove(ours);
    return t;
  });
  // Divides the whole size by the time although only half crosses the network: 1024 MiB finished
  // in 0.5 s counts as 2048 MiB/s. That makes it directly comparable with the full download.
  rows.push_back({"resumed download, last half (whole-file rate)", mib / resumedTime, mib / oursTime,
                  "full download above", ">= 1.0x"});

  // Single PUT of the small file (curl's own transfer time, without its start-up).
  std::cerr << "uploads...\n";
  OutputUpload target;
  target.Type = "zip";
  target.Request.Method = "PUT";
  target.Request.URL = base + "/put?sig=1";
  const double putOurs = best([&] {
    return timed([&] {
      check(uploadFile(Context::background(), client, small, "application/zip", smallDigest.sha256, target), "put");
    });
  });
  const double putCurl = best([&] {
    return std::stod(run("curl -s -o /dev/null -w '%{time_total}' -T '" + small.string() + "' '" +
                         target.Request.URL + "'"));
  });
  const double putMib = static_cast<double>(putMiB);
  rows.push_back({"single PUT " + std::to_string(putMiB) + " MiB", putMib / putOurs, putMib / putCurl, "curl -T",
                  ">= 0.9x"});

  // Multipart upload of the big file (the PUT phase: create, parts, complete) against one curl PUT.
  ClaimResponse claim;
  claim.AssignmentID = "bench";
  LeaseRequest lease{"lease", 1, {}};
  ExecutionArtifact artifact{"zip", "out.zip", source.string(), "application/zip"};
  resetPeakRss();
  // The part size is not passed in; the server offers it in its /output-multipart answer. At the
  // defaults, 1024 MiB in parts of 8 MiB comes to 128 parts.
  const double multipartTime = best([&] {
    return timed([&] {
      check(uploadMultipart(Context::background(), client, lease, claim, artifact, size, digest.sha256), "multipart");
    });
  });
  const double uploadRss = peakRssMiB();
  const double curlPut = best([&] {
    return std::stod(run("curl -s -o /dev/null -w '%{time_total}' -T '" + source.string() + "' '" +
                         target.Request.URL + "'"));
  });
  rows.push_back({"multipart upload " + std::to_string(sizeMiB) + " MiB (" + std::to_string(partMiB) + " MiB parts)",
                  mib / multipartTime, mib / curlPut, "curl -T (one PUT)", ">= 0.9x"});

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // Done after the server has ended, since it opens the source file for every GET. The directory
  // itself is left in place.
  fs::remove(source);
  fs::remove(small);

  std::printf("Best of %d runs each.\n\n", gRuns);
  std::printf("| Measurement | Agent | Reference | Ratio | Reference tool | Target |\n");
  std::printf("|---|---:|---:|---:|---|---|\n");
  for (const auto& r : rows) {
    // A ratio above 1 means that the agent was faster than the reference tool.
    std::printf("| %s | %.0f MiB/s | %.0f MiB/s | %.2fx | %s | %s |\n", r.what.c_str(), r.ours, r.other,
                r.ours / r.other, r.against.c_str(), r.target.c_str());
  }
  std::printf("| RSS before the transfers (program, libraries, connection pool) | %.1f MiB | | | VmRSS | |\n", baseRss);
  std::printf("| peak RSS during the %lld MiB download | %.1f MiB | | | VmHWM | < 32 MiB |\n",
              static_cast<long long>(sizeMiB), downloadRss);
  std::printf("| peak RSS during the %lld MiB multipart upload | %.1f MiB | | | VmHWM | < 32 MiB |\n",
              static_cast<long long>(sizeMiB), uploadRss);
  // The exit code is 0 whatever the ratios are; judging them against the targets is left to the
  // reader of the table.
  return 0;
}
