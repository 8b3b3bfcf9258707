// The published test vectors (tests/data/vectors), parsed whole.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "core/encoding.hpp"

namespace pontis::crypto::testing {

// Reads the named file under PONTIS_VECTORS_DIR whole and parses it; an open failure is only a
// non-fatal expectation, so parsing the empty text then throws.
inline nlohmann::json vectorFile(const std::string& name) {
  std::ifstream in(std::string(PONTIS_VECTORS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

// Turns a JSON string member holding hex into raw bytes; a non-string member throws from get.
inline std::string hexMember(const nlohmann::json& v) { return core::hexDecode(v.get<std::string>()).value(); }

}  // namespace pontis::crypto::testing
