// A record's members listed once, as a table, for both directions: encoding
// writes them in table order, decoding reads them leniently by key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace pontis::core::json {

inline constexpr bool kOmitEmpty = true;

template <typename T>
struct Field {
  using Member = std::variant<std::string T::*, int64_t T::*, int T::*, double T::*, bool T::*>;
  std::string_view key;
  Member member;
  bool omitEmpty = false;  // left out of the encoding when empty, zero or false
};

template <typename T>
using Fields = std::span<const Field<T>>;

template <typename T>
void writeFields(ObjectWriter& w, const T& v, Fields<T> fields) {
  for (const auto& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& value = v.*member;
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::string>) {
            f.omitEmpty ? w.strOpt(f.key, value) : w.str(f.key, value);
          } else if constexpr (std::is_same_v<V, bool>) {
            f.omitEmpty ? w.boolOpt(f.key, value) : w.boolean(f.key, value);
          } else if constexpr (std::is_same_v<V, double>) {
            f.omitEmpty ? w.f64Opt(f.key, value) : w.f64(f.key, value);
          } else {
            f.omitEmpty ? w.i64Opt(f.key, value) : w.i64(f.key, value);
          }
        },
        f.member);
  }
}

template <typename T>
std::string encodeFields(const T& v, Fields<T> fields) {
  ObjectWriter w;
  writeFields(w, v, fields);
  return std::move(w).text();
}

// Every listed member is zeroed first, so that a missing one reads as zero
// whatever the record's own default.
template <typename T>
void readFields(ObjectReader& r, T& v, Fields<T> fields) {
  for (const auto& f : fields) {
    std::visit(
        [&](auto member) {
          auto& value = v.*member;
          using V = std::remove_cvref_t<decltype(value)>;
          value = V{};
          if constexpr (std::is_same_v<V, std::string>) {
            r.str(f.key, value);
          } else if constexpr (std::is_same_v<V, bool>) {
            r.boolean(f.key, value);
          } else if constexpr (std::is_same_v<V, double>) {
            r.f64(f.key, value);
          } else if constexpr (std::is_same_v<V, int>) {
            r.i32(f.key, value);
          } else {
            r.i64(f.key, value);
          }
        },
        f.member);
  }
}

template <typename T>
Result<T> decodeFields(std::string_view text, Fields<T> fields) {
  return decode<T>(text, [&](ObjectReader& r, T& v) { readFields(r, v, fields); });
}

}  // namespace pontis::core::json
