/*
 * Performs one HTTP request per send call with libcurl. send sets up an easy handle, attaches it
 * to a private multi handle and drives it in a poll loop that a cancelled context can wake and
 * stop. The header and body callbacks write into a per-call Transfer that points at the reply and
 * at the call's limits. After the loop, cancellation, oversize bodies, sink failures and timeouts
 * become wrapped errors, checked in that order.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/files.hpp"
#include "core/version.hpp"

namespace pontis::net {
namespace {

// libcurl's global setup runs once per process; call_once makes concurrent first callers wait
// until it has finished.
void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isTokenByte(unsigned char c) {
  // RFC 7230 tchar
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "POST" → "Post", as Go names the method in its transport errors.
std::string methodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
  }
  return out;
}

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Per-call state the libcurl callbacks write into.
struct Transfer {
  CURL* easy = nullptr;
  const HttpCallOptions* call = nullptr;
  HttpReply* response = nullptr;
  size_t received = 0;
  bool tooLarge = false;
  std::optional<core::Error> sinkError;
};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // an interim 100 Continue block is dropped
    return size * count;
  }
  const auto colon = line.find(':');
  // The blank line that ends a header block, and any line without a colon, is consumed but not
  // stored.
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Keys are canonicalized as they arrive, so a received "content-type" is stored as
  // "Content-Type"; repeated headers are kept as separate entries.
  t->response->headers.push_back({canonicalHeaderKey(line.substr(0, colon)), std::string(value)});
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // A non-2xx body is kept only up to errorBodyCap and never aborts the transfer. With a cap of
  // 1024, 1000 bytes held and 100 arriving, room is 24, so 24 bytes are kept and bodyCut is set.
  if (!isSuccess(status)) {
    const size_t room = t->call->errorBodyCap - std::min(t->call->errorBodyCap, t->response->body.size());
    t->response->body.append(data, std::min(room, n));
    if (n > room) t->response->bodyCut = true;
    return n;
  }
  // On success an overrun aborts the transfer with a write error; tooLarge lets send report
  // kResponseTooLarge instead of a generic libcurl failure.
  if (t->received + n > t->call->bodyCap) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  // With a sink the bytes are streamed and response.body stays empty; a sink error aborts the
  // transfer and is kept for send to report.
  if (t->call->sink) {
    if (auto st = t->call->sink(std::string_view(data, n)); !st) {
      t->sinkError = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  t->response->body.append(data, n);
  return n;
}

// Adds the extra CA's certificates to the store libcurl already filled with
// the system roots.
CURLcode addExtraCa(CURL* /*easy*/, void* sslCtx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // A PEM with no usable certificate fails the TLS setup rather than going ahead with the system
  // roots alone.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Rounds to milliseconds and raises anything below 1 ms to 1, since libcurl reads 0 as no limit or
// as its default; 500 µs becomes 1 ms.
long millisLeft(core::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<int64_t>(1, ms));
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  // A name with any non-token byte is returned untouched. Otherwise the first letter and each
  // letter after '-' are upper-cased and the rest are lowered: "x-REQUEST-id" becomes
  // "X-Request-Id".
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// Returns the first header whose name matches without regard to case; a missing header and an
// empty value both give an empty string.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (asciiEqualFold(h.name, name)) return h.value;
  }
  return {};
}

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {
  // A read failure leaves extraCaPem_ empty; send then fails every call instead of going ahead
  // without the extra CA.
  if (!opts_.extraCaFile.empty()) {
    if (auto pem = core::readFile(opts_.extraCaFile)) extraCaPem_ = std::move(*pem);
  }
}

core::Result<HttpReply> HttpClient::send(const core::Context& ctx, const HttpCall& req,
                                         const HttpCallOptions& call) const {
  curlGlobalInit();
  // The prefix, such as Post "<url>", heads every error this method returns.
  const std::string prefix = fmt::format("{} \"{}\"", methodWord(req.method), req.url);
  if (ctx.done()) return core::failWrap(prefix, ctx.err());
  if (!opts_.extraCaFile.empty() && extraCaPem_.empty()) {
    return core::failWrap(prefix, core::Error("extra CA file " + opts_.extraCaFile + " is unreadable or empty"));
  }

  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  // A private multi handle is used instead of a blocking easy perform, so curl_multi_wakeup can
  // interrupt the wait when the context ends.
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return core::failWrap(prefix, core::Error("libcurl: out of memory"));
  CURL* h = easy.get();

  HttpReply response;
  Transfer transfer;
  transfer.easy = h;
  transfer.call = &call;
  transfer.response = &response;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed and only http and https are allowed, so the caller sees any 3xx
  // reply itself.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_USERAGENT, ("pontis-remote/" + core::buildVersion()).c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millisLeft(opts_.connectTimeout));
  if (opts_.timeout > core::Duration::zero()) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millisLeft(opts_.timeout));
  if (!extraCaPem_.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addExtraCa);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extraCaPem_);
  }

  // A GET with a body falls through to the last branch: the body is sent, and CUSTOMREQUEST keeps
  // the method GET.
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    const std::string& body = req.body ? *req.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // COPYPOSTFIELDS makes libcurl copy the bytes, which matters because body may refer to a
    // temporary empty string.
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Only the headers the caller gives: libcurl's defaults (Accept, a form
  // Content-Type on POST, Expect) are switched off.
  curl_slist* list = nullptr;
  bool hasContentType = false;
  for (const auto& hd : req.headers) {
    // CR or LF in a value, or CR, LF or a colon in a name, would break the header line, so the
    // call is rejected; the list is freed here because nothing owns it yet.
    if (hd.value.find_first_of("\r\n") != std::string::npos || hd.name.find_first_of("\r\n:") != std::string::npos) {
      curl_slist_free_all(list);
      return core::failWrap(prefix, core::Error("invalid header " + canonicalHeaderKey(hd.name)));
    }
    const std::string name = canonicalHeaderKey(hd.name);
    if (name == "Content-Type") hasContentType = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = hd.value.empty() ? name + ";" : name + ": " + hd.value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
  // The list must outlive the transfer, because libcurl keeps this pointer rather than a copy of
  // the list.
  std::unique_ptr<curl_slist, SlistDeleter> headerList(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

  curl_multi_add_handle(multi.get(), h);
  std::atomic<bool> cancelled{false};
  CURLM* m = multi.get();
  auto wake = ctx.onDone([&] {
    cancelled = true;
    curl_multi_wakeup(m);
  });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    if (CURLMsg* msg = curl_multi_info_read(m, &queued); msg != nullptr && msg->msg == CURLMSG_DONE) {
      result = msg->data.result;
      break;
    }
    if (cancelled.load()) break;
    // Waits up to one second for socket activity or a wakeup; cancellation is checked both before
    // and after the wait, so a cancel during the wait ends the loop at once.
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (cancelled.load()) break;
  }
  wake.release();
  curl_multi_remove_handle(m, h);

  // Cancellation outranks every other outcome, and a failure after the context has ended is
  // reported as the context's error.
  if (cancelled.load() || (ctx.done() && result != CURLE_OK)) return core::failWrap(prefix, ctx.err());
  // These flags are checked before the libcurl code because each aborted the transfer through a
  // write error, and that code would hide the real cause.
  if (transfer.tooLarge) {
    return core::failWrap(
        prefix, core::Error::wrap(fmt::format("over {} bytes", call.bodyCap), core::Error(kResponseTooLarge)));
  }
  if (transfer.sinkError) return core::failWrap(prefix, *transfer.sinkError);
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return core::failWrap(
        prefix, core::Error::wrap(errbuf[0] ? errbuf : curl_easy_strerror(result), core::Error(kClientTimeout)));
  }
  if (result != CURLE_OK) return core::failWrap(prefix, core::Error(errbuf[0] ? errbuf : curl_easy_strerror(result)));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Any status, 4xx and 5xx included, comes back as a reply rather than an error; callers inspect
  // status and the capped body.
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace pontis::net
