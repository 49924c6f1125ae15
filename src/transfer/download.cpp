// Input download and file digests. The response body travels through a small ring of buffers:
// the transfer thread only copies into it (and pauses the transfer when it is full), one thread
// writes the ring to the partial file and another hashes it, so receiving, writing and hashing
// overlap and memory stays the size of the ring whatever the file's size.
#include "transfer/download.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "platform/crypto.hpp"
#include "platform/file.hpp"

namespace inkfold {

namespace fs = std::filesystem;

namespace {

constexpr size_t kDigestBufferBytes = 1 << 20;
constexpr size_t kSlotBytes = 1 << 20;  // one ring slot
constexpr size_t kMaxSlots = 8;         // so at most 8 MiB of body is held at any time
constexpr long kReceiveBufferBytes = 256 * 1024;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Error statusError(int status) { return Error("download returned HTTP " + std::to_string(status)); }

// Feeds exactly the first `length` bytes of `path` into `sha` through a second, read-only handle.
Status hashPrefix(const fs::path& path, int64_t length, Sha256& sha) {
  auto file = File::openRead(path);
  if (!file) return fail(file.error());
  std::vector<char> buffer(std::min<int64_t>(length, kDigestBufferBytes));
  int64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(buffer.size())));
    auto n = file->readAt(buffer.data(), want, done);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("read " + pathToUtf8(path) + ": unexpected EOF");
    sha.update(buffer.data(), *n);
    done += static_cast<int64_t>(*n);
  }
  return file->close();
}

// The body's way from the transfer thread to the writer and the hasher.
class BodyRing {
 public:
  BodyRing(fs::path partial, int64_t resumeAt, int64_t expected, CancelFunc cancelTransfer)
      : partial_(std::move(partial)), resumeAt_(resumeAt), expected_(expected), cancelTransfer_(std::move(cancelTransfer)) {}

  std::shared_ptr<HttpBodyGate> gate() const { return gate_; }

  // Transfer thread: judges the answer's status. Only a 2xx answer that fits the request is
  // written; the writer and hasher start once this is decided.
  bool onHead(int status) {
    std::lock_guard lock(mu_);
    if (status < 200 || status > 299 || (resumeAt_ > 0 && status != 200 && status != 206)) {
      decision_ = Decision::kRefused;
    } else {
      if (status != 206) resumeAt_ = 0;  // the whole object comes: rewrite from byte 0
      decision_ = Decision::kWrite;
      // One byte more than expected, so an over-long body shows up without being read whole.
      limit_ = expected_ >= resumeAt_ ? expected_ - resumeAt_ + (expected_ < std::numeric_limits<int64_t>::max() ? 1 : 0)
                                      : 0;
      size_t total = static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(limit_, 1), kSlotBytes * kMaxSlots));
      slotBytes_ = std::min(total, kSlotBytes);
      slots_.resize((total + slotBytes_ - 1) / slotBytes_);
      lengths_.assign(slots_.size(), 0);
    }
    cv_.notify_all();
    return decision_ == Decision::kWrite;
  }

  // Transfer thread: takes a chunk whole, or nothing and pauses the transfer.
  Result<BodyFlow> onChunk(std::string_view chunk) {
    std::unique_lock lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    const int64_t room = limit_ - accepted_;
    const size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(chunk.size())));
    if (take == 0) return BodyFlow::kStop;
    if (take > slots_.size() * slotBytes_) return std::unexpected(Error("download chunk larger than the body buffer"));
    if (take > spaceLocked()) {
      publishPartialLocked();
      producerPaused_ = true;
      return BodyFlow::kPause;
    }
    size_t done = 0;
    while (done < take) {
      const size_t index = published_ % slots_.size();
      if (!slots_[index]) slots_[index] = std::make_unique_for_overwrite<char[]>(slotBytes_);
      const size_t n = std::min(take - done, slotBytes_ - filling_);
      std::memcpy(slots_[index].get() + filling_, chunk.data() + done, n);
      filling_ += n;
      done += n;
      if (filling_ == slotBytes_) publishPartialLocked();
    }
    accepted_ += static_cast<int64_t>(take);
    const BodyFlow flow = accepted_ >= limit_ ? BodyFlow::kStop : BodyFlow::kMore;
    lock.unlock();
    cv_.notify_all();
    return flow;
  }

  // Caller's thread, after the transfer ended: no more bytes come.
  void close() {
    {
      std::lock_guard lock(mu_);
      publishPartialLocked();
      closed_ = true;
      if (decision_ == Decision::kPending) decision_ = Decision::kNone;
    }
    cv_.notify_all();
  }

  void runWriter() {
    auto start = waitForDecision();
    if (!start) return;
    auto file = File::openWrite(partial_, start->truncate);
    if (!file) return setFailure(file.error());
    int64_t offset = start->offset;
    uint64_t next = 0;
    while (auto slot = nextSlot(next)) {
      if (auto st = file->writeAt(slot->first, slot->second, offset); !st) {
        (void)file->close();
        return setFailure(st.error());
      }
      offset += static_cast<int64_t>(slot->second);
      release(written_, ++next);
    }
    // A failure elsewhere ends the download with that failure; still close what was written.
    auto closed = file->close();
    std::lock_guard lock(mu_);
    if (!closed) closeError_ = closed.error();
  }

  void runHasher() {
    auto start = waitForDecision();
    if (!start) return;
    Sha256 sha;
    if (start->offset > 0) {
      if (auto st = hashPrefix(partial_, start->offset, sha); !st) return setFailure(st.error());
    }
    uint64_t next = 0;
    while (auto slot = nextSlot(next)) {
      sha.update(slot->first, slot->second);
      release(hashed_, ++next);
    }
    std::string digest = sha.hexDigest();
    std::lock_guard lock(mu_);
    digest_ = std::move(digest);
  }

  // After close() and both workers have returned.
  bool refused() const { return decision_ != Decision::kWrite; }
  int64_t resumeAt() const { return resumeAt_; }
  int64_t accepted() const { return accepted_; }
  const std::optional<Error>& failure() const { return failure_; }
  const std::optional<Error>& closeError() const { return closeError_; }
  const std::string& digest() const { return digest_; }

 private:
  enum class Decision { kPending, kWrite, kRefused, kNone };
  struct Start {
    int64_t offset;
    bool truncate;
  };

  std::optional<Start> waitForDecision() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return decision_ != Decision::kPending; });
    if (decision_ != Decision::kWrite) return std::nullopt;
    return Start{resumeAt_, resumeAt_ == 0};
  }

  // The next published slot for a worker whose position is `next`; none once the body has
  // ended (or failed) and everything published was seen.
  std::optional<std::pair<const char*, size_t>> nextSlot(uint64_t next) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return failure_ || next < published_ || closed_; });
    if (failure_ || next >= published_) return std::nullopt;
    const size_t index = next % slots_.size();
    return std::make_pair(static_cast<const char*>(slots_[index].get()), lengths_[index]);
  }

  // A worker finished a slot; the slot is free once both have.
  void release(uint64_t& counter, uint64_t value) {
    bool resume = false;
    {
      std::lock_guard lock(mu_);
      counter = value;
      // Resume only when half the ring is free again, so the transfer does not flap.
      if (producerPaused_ && (published_ - std::min(written_, hashed_)) * 2 <= slots_.size()) {
        producerPaused_ = false;
        resume = true;
      }
    }
    if (resume) gate_->resume();
  }

  void setFailure(const Error& e) {
    {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = e;
      producerPaused_ = false;
    }
    cv_.notify_all();
    gate_->resume();
    cancelTransfer_();
  }

  // Bytes the producer may still copy without overwriting a slot a worker has not finished.
  size_t spaceLocked() const {
    const uint64_t inUse = published_ - std::min(written_, hashed_);
    if (inUse >= slots_.size()) return 0;
    return (slotBytes_ - filling_) + (slots_.size() - 1 - inUse) * slotBytes_;
  }

  void publishPartialLocked() {
    if (filling_ == 0) return;
    lengths_[published_ % slots_.size()] = filling_;
    ++published_;
    filling_ = 0;
    cv_.notify_all();
  }

  const fs::path partial_;
  int64_t resumeAt_;
  const int64_t expected_;
  CancelFunc cancelTransfer_;
  std::shared_ptr<HttpBodyGate> gate_ = std::make_shared<HttpBodyGate>();

  std::mutex mu_;
  std::condition_variable cv_;
  Decision decision_ = Decision::kPending;
  int64_t limit_ = 0;
  int64_t accepted_ = 0;
  size_t slotBytes_ = 0;
  std::vector<std::unique_ptr<char[]>> slots_;
  std::vector<size_t> lengths_;
  size_t filling_ = 0;       // bytes in the slot being filled (index published_ % size)
  uint64_t published_ = 0;   // slots handed to the workers
  uint64_t written_ = 0;     // slots the writer has finished
  uint64_t hashed_ = 0;      // slots the hasher has finished
  bool producerPaused_ = false;
  bool closed_ = false;
  std::optional<Error> failure_;
  std::optional<Error> closeError_;
  std::string digest_;
};

}  // namespace

Result<FileDigest> fileDigest(const fs::path& path) {
  auto file = File::openRead(path);
  if (!file) return std::unexpected(file.error());
  Sha256 sha;
  auto buffer = std::make_unique_for_overwrite<char[]>(kDigestBufferBytes);
  int64_t total = 0;
  for (;;) {
    auto n = file->readAt(buffer.get(), kDigestBufferBytes, total);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha.update(buffer.get(), *n);
    total += static_cast<int64_t>(*n);
  }
  (void)file->close();
  return FileDigest{total, sha.hexDigest()};
}

Status downloadFile(const Context& ctx, APIClient& client, std::string_view url, const fs::path& path, int64_t size,
                    std::string_view sha256) {
  fs::path partial = path;
  partial += pathFromUtf8(kPartialSuffix);

  // A partial file shorter than the object is a prefix to resume from; one as long or longer
  // cannot be, so it goes.
  int64_t resumeAt = 0;
  std::error_code ec;
  if (auto st = fs::status(partial, ec); !ec && fs::exists(st)) {
    auto have = fs::file_size(partial, ec);
    if (!ec) {
      const auto haveBytes = static_cast<int64_t>(have);
      if (haveBytes >= 1 && haveBytes < size) {
        resumeAt = haveBytes;
      } else if (haveBytes >= size) {
        fs::remove(partial, ec);
      }
    }
  }

  // The writer or hasher failing stops the transfer at once through this child context.
  auto [transferCtx, cancelTransfer] = Context::withCancel(ctx);
  BodyRing ring(partial, resumeAt, size, cancelTransfer);

  HttpRequest req;
  req.method = "GET";
  req.url = std::string(url);
  if (resumeAt > 0) req.headers.emplace_back("Range", rangeFrom(resumeAt));
  req.receiveBufferSize = kReceiveBufferBytes;
  req.bodyGate = ring.gate();
  req.onHeaders = [&ring](const HttpResponseHead& head) { return ring.onHead(head.status); };
  req.onBodyFlow = [&ring](std::string_view chunk) { return ring.onChunk(chunk); };

  Result<HttpResponse> response = [&] {
    std::jthread writer([&ring] { ring.runWriter(); });
    std::jthread hasher([&ring] { ring.runHasher(); });
    auto r = client.doRequest(transferCtx, std::move(req));
    ring.close();
    return r;  // the workers are joined here, before anything is judged
  }();
  cancelTransfer();

  if (ring.failure()) return fail(*ring.failure());
  if (!response) return fail(response.error());
  if (ring.refused()) return fail(statusError(response->status));
  if (ring.closeError()) return fail(*ring.closeError());

  // The digest is only looked at when the size is right.
  const bool good = ring.resumeAt() + ring.accepted() == size && equalsIgnoreCase(ring.digest(), sha256);
  if (!good) {
    fs::remove(partial, ec);
    return fail(std::string(kDownloadMismatch));
  }
  fs::rename(partial, path, ec);
  if (ec) return fail("rename " + pathToUtf8(partial) + " " + pathToUtf8(path) + ": " + ec.message());
  return {};
}

}  // namespace inkfold
