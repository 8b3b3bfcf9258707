// The release manifest: decoding, the channel and component lookup, and the
// download prefix a manifest's own address implies.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "update/release_info.hpp"

namespace pontis::update {

// The release of `component` on `channel` (its entry under "channels" first,
// then under "components"), with the "tray" entry looked up the same way.
// Errors: "manifest: decode response: …", "manifest: missing %q component",
// "manifest: %q component missing version or url".
core::Result<ReleaseInfo> releaseFromManifest(std::string_view bytes, std::string_view channel,
                                              std::string_view component);

// scheme://host/ plus the first path segment when the path has more than one
// (a manifest in a storage bucket allows that bucket); empty when the URL does
// not parse with a host and the scheme http or https.
std::string manifestImpliedPrefix(std::string_view manifestUrl);

}  // namespace pontis::update
