// The local page a sign-in opens the browser with. The sign-in address holds
// the sign-in's state, and a command line is readable by every local account:
// whoever reads the state can sign in with their own account in its place. So
// the browser gets only the path of a page that only the person can read
// (0600, in a 0700 directory of theirs), and the page sends it on.
#pragma once

#include <string>

#include "core/error.hpp"

namespace pontis::host {

// "pontis-remote" in the person's runtime directory, else "sign-in-<uid>" in
// the user state directory.
std::string signInPageDir();

class SignInPage {
 public:
  // Writes a new page in `dir` (made 0700 when missing; refused when it is a
  // link, not ours, or open to others) that sends the browser to `url`.
  static core::Result<SignInPage> create(const std::string& dir, const std::string& url);

  SignInPage(SignInPage&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  SignInPage& operator=(SignInPage&&) = delete;
  SignInPage(const SignInPage&) = delete;
  ~SignInPage() { remove(); }

  const std::string& path() const { return path_; }
  // "file://" and the path, for the browser.
  std::string fileUrl() const;
  // Deletes the page (also on destruction); later calls do nothing.
  void remove();

 private:
  explicit SignInPage(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The page's HTML: a refresh to `url`, and a link for a browser that does not
// follow it.
std::string signInPageHtml(const std::string& url);

}  // namespace pontis::host
