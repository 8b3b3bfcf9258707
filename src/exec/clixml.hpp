// Cleaning PowerShell's serialized progress records out of command output.
#pragma once

#include <string>
#include <string_view>

namespace pontis::exec {

std::string stripProgressCLIXML(std::string_view output);

namespace detail {
bool progressOnlyCLIXML(std::string_view block);
// The block's strings, decoded and joined; the block itself when it has none.
std::string clixmlText(std::string_view block);
std::string decodeCLIXMLString(std::string_view s);
}  // namespace detail

}  // namespace pontis::exec
