/*
 * Writes the private local page that forwards the browser to the sign-in address. signInPageDir
 * picks the directory, and privateDir creates it or tightens it so it is 0700 and owned by the
 * effective uid. SignInPage::create then writes a randomly named 0600 HTML file there, and the
 * page object's destructor removes the file if any later step fails. fileUrl percent-encodes the
 * path for the browser, and remove deletes the file once; login calls it as soon as its callback
 * wait ends.
 */
#include "host/console/sign_in_page.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/files.hpp"
#include "state/state_dirs.hpp"

namespace pontis::host {
namespace {

// Escapes the five characters that could close a quoted attribute or start markup, because the url
// is placed inside both content="…" and href="…".
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

core::Error errnoError(const std::string& what, const std::string& path, int err) {
  return core::Error(what + " " + path + ": " + std::strerror(err));
}

// A directory of ours that nobody else can enter.
core::Status privateDir(const std::string& dir) {
  // Parents are created 0700 only when missing. The final directory is checked with lstat, so a
  // symlink in its place fails as "not a directory".
  if (auto st = core::mkdirAll(core::pathDir(dir), 0700); !st) return st;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(errnoError("create", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return core::fail(errnoError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return core::fail(dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return core::fail(dir + " belongs to another user");
  // Group and other bits (077) are cleared only when some are set: mode 0755 becomes 0700, while
  // mode 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return core::fail(errnoError("chmod", dir, errno));
  }
  return core::ok();
}

bool unreservedPathByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string signInPageDir() {
  // The session's runtime directory is the person's alone and gone at logout;
  // the state directory may be one that several accounts share, hence the uid.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    struct stat st {};
    // The runtime directory is used only when it is absolute, a real directory, owned by the
    // effective uid, and has no group or other bits.
    if (::lstat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
      return core::pathJoin(run, "pontis-remote");
    }
  }
  return core::pathJoin(state::userStateDir(), "sign-in-" + std::to_string(::geteuid()));
}

std::string signInPageHtml(const std::string& url) {
  const std::string u = htmlEscape(url);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         u + "\"><title>Sign in</title></head>\n<body><p><a href=\"" + u +
         "\">Continue to sign in</a></p></body></html>\n";
}

core::Result<SignInPage> SignInPage::create(const std::string& dir, const std::string& url) {
  if (auto st = privateDir(dir); !st) return std::unexpected(st.error());
  const std::string path = core::pathJoin(dir, "sign-in-" + core::randomHex(8) + ".html");
  // O_EXCL with O_NOFOLLOW makes creation fail rather than reuse an existing file or follow a link
  // at that name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(errnoError("create", path, errno));
  // From here on, page owns the path: any failing return destroys page and unlinks the partly
  // written file.
  SignInPage page(path);  // removed again on every failure below
  const std::string html = signInPageHtml(url);
  size_t done = 0;
  while (done < html.size()) {
    const ssize_t n = ::write(fd, html.data() + done, html.size() - done);
    // Retries on EINTR and loops over short writes. A return of 0 is treated as failure, reported
    // with errno as write left it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return core::fail(errnoError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // A close error also fails, and page's destructor then removes the file.
  if (::close(fd) != 0) return core::fail(errnoError("close", path, errno));
  return page;
}

std::string SignInPage::fileUrl() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Each byte outside unreservedPathByte becomes '%' followed by two uppercase hex digits; for
  // example, a space in the path becomes "%20", while letters, digits and '/' stay as they are.
  for (unsigned char c : path_) {
    if (unreservedPathByte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void SignInPage::remove() {
  // Clearing path_ turns later calls, including the destructor and the moved-from object's
  // destructor, into no-ops.
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace pontis::host
