/*
 * Carries a privileged state change from an unprivileged requester to an elevated copy of the
 * program through files in a shared input directory. The requester writes the encoded request as a
 * new 0600 file named by a random id. It launches the helper with that id and the SHA-256 of the
 * body, then polls until the request file vanishes, an error file appears or the wait runs out.
 * The helper checks the file against that digest and the machine's hardware id, applies it and
 * deletes it. On failure the helper first writes the reason to "<request>.err", so a vanished
 * request with no error file is the only success signal.
 */
#include "device/elevated_apply.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/files.hpp"
#include "core/flags.hpp"
#include "core/text.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "device/elevated_request.hpp"
#include "device/hwid.hpp"
#include "device/token_store.hpp"
#include "device/unattended_password.hpp"
#include "state/state_dirs.hpp"

namespace pontis::device {
namespace {

// With the default 120 s wait, this gives about 600 checks before the requester gives up.
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// Limit passed to readRegularFile when the helper's error message is read back.
constexpr size_t kMaxErrorFile = 1024;

// The helper rebuilds this same name from its --id argument, so both sides must keep this format.
std::string requestFileName(std::string_view id) { return "apply-" + std::string(id) + ".json"; }

// A new file only: an existing entry, a symbolic link included, is never written through.
core::Status createExclusive(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return core::fail("create " + path + ": " + std::strerror(errno));
  // The mode given to open is reduced by the umask; fchmod sets it exactly.
  bool ok = ::fchmod(fd, mode) == 0;
  size_t off = 0;
  while (ok && off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // An interrupted write is retried without counting as a failure.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin forever.
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  // Kept before close, which may change errno, so the message names the first failing call.
  const int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return core::fail("write " + path + ": " + std::strerror(saved));
  }
  return core::ok();
}

// Gives nullopt while readRegularFile returns nothing, for example before the helper has written
// the file; otherwise gives the trimmed text, which becomes the requester's failure message.
std::optional<std::string> readErrorFile(const std::string& path) {
  auto text = core::readRegularFile(path, kMaxErrorFile);
  if (!text) return std::nullopt;
  return std::string(core::trimSpace(*text));
}

// Checks run in a fixed order: write permission, then the digest check inside loadElevatedRequest,
// then validation against this machine's id, and only then the write. Each failure message ends up
// in the error file.
core::Status performRequest(const ElevatedApplyEnv& env, const std::string& requestPath,
                            const std::string& expectedSha256) {
  if (!env.stateWritable) return core::fail("administrator rights were not granted");
  auto req = loadElevatedRequest(requestPath, expectedSha256);
  if (!req) return std::unexpected(req.error());
  if (auto st = validateElevatedRequest(*req, env.hwid); !st) return st;
  FileTokenStore tokens(env.deviceTokenPath);
  if (auto st = applyElevatedRequest(*req, env.devicePath, env.passwordHashPath, tokens, env.hwid); !st) {
    return core::failWrap("could not save", st.error());
  }
  return core::ok();
}

}  // namespace

// Only the 16 lower-case hex characters are allowed, so an id can never carry a path separator out
// of the input directory.
bool validElevatedRequestId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

core::Status launchElevatedHelper(const std::vector<std::string>&) {
  return core::fail("elevation is only available on Windows");
}

core::Status requestElevatedApply(const std::string& op, const std::string& passwordHash,
                                  const std::optional<DeviceFile>& device, const std::string& token) {
  // Production uses the user input directory and the 120 s wait from the header.
  return requestElevatedApplyWith(state::userInputDir(), launchElevatedHelper, kElevatedApplyWait, op, passwordHash,
                                  device, token);
}

core::Status requestElevatedApplyWith(const std::string& dir, const ElevatedLauncher& launch,
                                      std::chrono::milliseconds wait, const std::string& op,
                                      const std::string& passwordHash, const std::optional<DeviceFile>& device,
                                      const std::string& token) {
  const std::string body = encodeElevatedRequest({op, passwordHash, device, token});
  auto id = crypto::secureRandomHex(16);
  if (!id) return std::unexpected(id.error());
  const std::string requestPath = core::pathJoin(dir, requestFileName(*id));
  const std::string errorPath = requestPath + ".err";
  if (auto st = createExclusive(requestPath, body, 0600); !st) {
    return core::failWrap("could not prepare the request", st.error());
  }
  // It references the two strings declared before it, which are destroyed after it. Its destructor
  // removes both files on every return below, including success and timeout; unlink errors are
  // ignored.
  struct Cleanup {
    const std::string& request;
    const std::string& error;
    ~Cleanup() {
      ::unlink(request.c_str());
      ::unlink(error.c_str());
    }
  } cleanup{requestPath, errorPath};

  // The digest travels on the command line, so the helper refuses a request file whose bytes
  // changed after launch.
  if (auto st = launch({"elevated-apply", "--id", *id, "--sha256", crypto::sha256Hex(body)}); !st) {
    return core::fail("administrator approval is required (" + st.error().message() + ")");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
    // The error file is read again after the request is found gone. The helper writes the error
    // and then unlinks the request, and both steps can happen between the first read and the
    // existence check.
    if (auto err = readErrorFile(errorPath)) return core::fail(*err);
    if (!core::pathExists(requestPath)) {
      if (auto err = readErrorFile(errorPath)) return core::fail(*err);
      return core::ok();
    }
  }
  return core::fail("timed out waiting for administrator approval");
}

int runElevatedApplyWith(const std::vector<std::string>& args, const ElevatedApplyEnv& env) {
  core::FlagSet fs("elevated-apply");
  std::string id, sha256;
  fs.stringVar(&id, "id", "", "request id");
  fs.stringVar(&sha256, "sha256", "", "SHA-256 of the request file");
  // Exit code 2 comes before any file is touched. The sha256 text is not checked here; a bad
  // digest text makes loadElevatedRequest refuse the request.
  if (!fs.parse(args) || !validElevatedRequestId(id)) return 2;

  const std::string requestPath = core::pathJoin(env.inputDir, requestFileName(id));
  if (auto st = performRequest(env, requestPath, sha256); !st) {
    // The request stays when its error cannot be written: the requester then
    // times out rather than take the vanished request for success.
    if (createExclusive(requestPath + ".err", st.error().message(), 0644)) ::unlink(requestPath.c_str());
    return 1;
  }
  ::unlink(requestPath.c_str());
  return 0;
}

int runElevatedApply(const std::vector<std::string>& args) {
  ElevatedApplyEnv env;
  env.inputDir = state::userInputDir();
  // When state still needs elevation, performRequest refuses with "administrator rights were not
  // granted".
  env.stateWritable = !state::stateNeedsElevation();
  // The hardware id computed here is what a set-device request's MachineUUID must match.
  env.hwid = hwid::uuid();
  env.devicePath = devicePath();
  env.passwordHashPath = passwordHashPath();
  env.deviceTokenPath = deviceTokenPath();
  return runElevatedApplyWith(args, env);
}

}  // namespace pontis::device
