// Putting a verified release in place of the running executable, and
// restarting into it; or leaving that to the package manager that owns it.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"

namespace pontis::update {

// The Debian package that installed `path`, from dpkg's file lists in
// `infoDir` (the "<package>[:arch].list" files); empty when none lists it.
// A /usr/… path also matches its pre-merged-/usr spelling (/bin/…) and back.
std::string dpkgOwner(const std::string& path, const std::string& infoDir = "/var/lib/dpkg/info");

// Which package owns a path (empty: none); dpkgOwner unless a test gives another.
using PackageOwner = std::function<std::string(const std::string& path)>;

// Gives newPath the old executable's permission bits (and, when we may, its
// owner), syncs it, renames it over exePath and syncs the directory: the
// executable is the old or the new one at every moment.
core::Status replaceExecutable(const std::string& exePath, const std::string& newPath);

// Replaces this process with exePath, with the arguments this process was
// started with and the same environment. Returns only on failure.
core::Status restartInto(const std::string& exePath);

using Restart = std::function<core::Status(const std::string& exePath)>;

// replaceExecutable, then restart. Where executables cannot be replaced this
// way: "self-update unsupported on this OS".
core::Status applySelfUpdate(const std::string& exePath, const std::string& newPath, const Restart& restart);

}  // namespace pontis::update
