// A minimal HTTP/1.1 client over a plain loopback socket, for tests that must control every byte
// (Host headers, slow headers, idle keep-alive connections). Every read is bounded by a timeout.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "testkit/sockets.hpp"

namespace inkfold::testkit {

// Parses HTTP responses out of a byte buffer that one blocking loopback socket feeds. Callers
// check connected(), send raw bytes, then read; readResponse and closedWithin both loop on fill(),
// which alone receives from the socket. Each loop holds one fixed deadline, so a peer that
// trickles bytes cannot stretch the wait. Bytes beyond a response stay in buffer_ and start the
// next one, so responses must be read in the order they arrive.
struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  // An absent header and an empty one both give an empty string; look in `headers` itself to tell
  // them apart or to see repeated names.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawConnection() {
    if (fd_ != kNoSocket) closeSocket(fd_);
  }
  // The destructor closes fd_, so a copy would close the same socket twice.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    size_t off = 0;
    // The socket may accept only part of the bytes, so the rest is offered again; false can
    // therefore come after some were sent.
    while (off < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + off, static_cast<int>(bytes.size() - off), kNoSignalFlag);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // True when the server has closed the connection (EOF or reset) within `timeout`; data that
  // arrives first is kept in the buffer.
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto r = fill(deadline);
      if (r == Fill::kClosed) return true;
      if (r == Fill::kTimeout) return false;
    }
  }

  // Reads one response; a HEAD response has no body whatever its Content-Length says.
  std::optional<RawResponse> readResponse(bool head = false,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    // The buffer is searched before the socket is read, so a response already received whole needs
    // no further data.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (fill(deadline) != Fill::kData) return std::nullopt;
    }
    RawResponse res;
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t lineEnd = head_text.find("\r\n");
    std::string statusLine = head_text.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    // "HTTP/1.1 " is 9 characters long: "HTTP/1.1 404 Not Found" yields "404".
    res.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head_text.size() : lineEnd + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      // The last header line lost its line break when the head was cut at `end`.
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      // For a value of blanks only the search gives npos, and the erase empties it.
      value.erase(0, value.find_first_not_of(' '));
      res.headers.emplace(name, value);
      pos = next + 2;
    }
    // The leading "0" turns a missing Content-Length into 0 and leaves others unchanged: "012" is
    // read as decimal 12.
    size_t length = head ? 0 : static_cast<size_t>(std::stoul("0" + res.header("content-length")));
    while (buffer_.size() < length) {
      if (fill(deadline) != Fill::kData) return std::nullopt;
    }
    res.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return res;
  }

  std::optional<RawResponse> roundTrip(const std::string& request, bool head = false) {
    if (!send(request)) return std::nullopt;
    return readResponse(head);
  }

 private:
  enum class Fill { kData, kClosed, kTimeout };
  Fill fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must come before the poll, where a negative timeout would mean waiting without limit on
    // POSIX.
    if (left.count() <= 0) return Fill::kTimeout;
    int r = pollSocket(fd_, POLLIN, static_cast<int>(left.count()));
    if (r == 0) return Fill::kTimeout;
    if (r < 0) return Fill::kClosed;
    char chunk[4096];
    auto n = ::recv(fd_, chunk, static_cast<int>(sizeof(chunk)), 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) return Fill::kClosed;
    buffer_.append(chunk, static_cast<size_t>(n));
    return Fill::kData;
  }

  SocketHandle fd_ = kNoSocket;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace inkfold::testkit
