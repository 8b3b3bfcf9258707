/*
 * Streams an HTTP GET body into a file through Destination, which creates the file on the first
 * chunk, enforces the size cap and hashes each chunk as it writes it. downloadBinary then checks
 * the status, syncs and closes the file, and compares the digest. Each failure after the transfer
 * starts calls remove, which unlinks the file only if this object created it.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/sha256.hpp"
#include "update/release_http.hpp"

namespace pontis::update {
namespace {

core::Error errnoError(int err) { return core::Error(std::strerror(err)); }

// The destination file and the digest, filled as the body arrives.
class Destination {
 public:
  Destination(std::string path, int64_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}
  ~Destination() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Removes any file or link at the path, then makes a new one only we hold.
  core::Status create() {
    // Unlinking first means a file or symlink already at the path is replaced rather than written
    // through; ENOENT only means nothing was there. O_EXCL with O_NOFOLLOW then fails if something
    // reappears at the path between the two calls.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return core::failWrap("create dest file", core::Error::wrap("unlink " + path_, errnoError(errno)));
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd_ < 0) return core::failWrap("create dest file", core::Error::wrap("open " + path_, errnoError(errno)));
    created_ = true;
    return core::ok();
  }

  core::Status write(std::string_view chunk) {
    if (!created_) {
      if (auto st = create(); !st) return st;
    }
    // Checked before hashing or writing, so a chunk that would cross the cap is refused whole:
    // with a cap of 100 and 90 bytes written, a 20-byte chunk fails and none of it reaches the
    // file.
    if (written_ + static_cast<int64_t>(chunk.size()) > maxBytes_) {
      return core::failWrap("stream to file", core::Error(fmt::format("body longer than {} bytes", maxBytes_)));
    }
    hash_.update(chunk);
    written_ += static_cast<int64_t>(chunk.size());
    // A write may be partial or interrupted by a signal, so the loop retries on EINTR and
    // continues until the whole chunk is out.
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::failWrap("stream to file", core::Error::wrap("write " + path_, errnoError(errno)));
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return core::ok();
  }

  core::Status close() {
    const bool synced = ::fsync(fd_) == 0;
    // errno is copied right after each call because close may overwrite the value fsync left.
    const int syncErr = errno;
    const bool closed = ::close(fd_) == 0;
    const int closeErr = errno;
    fd_ = -1;
    // A sync failure is reported ahead of a close failure; fd_ is already -1, so a later remove
    // does not close the descriptor again.
    if (!synced) return core::failWrap("close dest file", errnoError(syncErr));
    if (!closed) return core::failWrap("close dest file", errnoError(closeErr));
    return core::ok();
  }

  // Finishes the running hash, so it is called once, after the last write.
  std::string hexDigest() { return core::hexEncode(crypto::digestBytes(hash_.finish())); }

  void remove() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // created_ is cleared so a second remove does nothing.
    if (created_) ::unlink(path_.c_str());
    created_ = false;
  }

  bool created() const { return created_; }

 private:
  std::string path_;
  int64_t maxBytes_;
  int fd_ = -1;
  bool created_ = false;
  int64_t written_ = 0;
  crypto::Sha256 hash_;
};

}  // namespace

core::Status downloadBinary(const core::Context& ctx, const std::string& url, const std::string& dest,
                            const std::string& expectedSha256, const DownloadOptions& opts) {
  net::HttpClientOptions httpOpts = opts.http;
  httpOpts.timeout = opts.timeout;
  const net::HttpClient client(httpOpts);
  // A maxBytes of zero or less falls back to kDownloadCap.
  Destination file(dest, opts.maxBytes > 0 ? opts.maxBytes : kDownloadCap);

  // Keeps the sink's own error so that a write failure is returned as "create dest file" or
  // "stream to file" rather than wrapped as "HTTP GET".
  std::optional<core::Error> sinkError;
  net::HttpCallOptions call;
  // The client's body cap is lifted; Destination enforces the limit instead.
  call.bodyCap = SIZE_MAX;
  call.sink = [&](std::string_view chunk) -> core::Status {
    auto st = file.write(chunk);
    if (!st) sinkError = st.error();
    return st;
  };
  // One time-out covers the whole transfer including every redirect; cancel runs as soon as the
  // reply is in.
  auto [dctx, cancel] = core::withTimeout(ctx, opts.timeout);
  auto reply = getFollowingRedirects(dctx, client, url, {{"User-Agent", kUserAgent}}, call);
  cancel();
  if (!reply) {
    file.remove();
    if (sinkError) return core::fail(*sinkError);
    return core::failWrap("HTTP GET", reply.error());
  }
  if (reply->status != 200) {
    file.remove();
    return core::fail(fmt::format("unexpected HTTP status {}", reply->status));
  }
  // A 200 with an empty body never reaches the sink, so the file is created here to leave an empty
  // file at dest.
  if (!file.created()) {
    if (auto st = file.create(); !st) return st;  // an empty body
  }
  if (auto st = file.close(); !st) {
    file.remove();
    return st;
  }
  // Empty after trimming means no check; otherwise the expected value is lower-cased to match the
  // lower-case hex digest.
  const std::string expected(core::trimSpace(expectedSha256));
  if (!expected.empty()) {
    const std::string got = file.hexDigest();
    if (core::asciiLower(expected) != got) {
      file.remove();
      return core::fail(fmt::format("SHA256 mismatch: expected {}, got {}", expected, got));
    }
  }
  return core::ok();
}

}  // namespace pontis::update
