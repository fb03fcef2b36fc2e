// The JSON document model of the parallel evaluation.
//
// A value is one of seven kinds. Objects keep unique keys sorted byte-wise, so every object is
// written back in key order. `Int` and `Float` stay distinct kinds: a number read from text is an
// `Int` when it is a plain decimal integer that fits in 64 bits, otherwise a `Float`, and a
// written `Float` always shows a fraction or an exponent. The reader refuses nesting deeper than
// MAX_DEPTH levels, so no operation on a read value recurses deeper than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarbel/result.hpp"

namespace quarbel_sim_meta::lattix {

struct JsonMember;

class Json {
 public:
  enum class Kind { Null, Bool, Int, Float, String, Array, Object };
  using Array = std::vector<Json>;
  using Object = std::vector<JsonMember>;  // sorted by key, keys unique

  static constexpr std::size_t MAX_DEPTH = 512;

  Json() = default;
  Json(std::nullptr_t) {}
  explicit Json(bool b) : v_(b) {}
  static Json integer(std::int64_t i) { return Json(V(std::in_place_index<2>, i)); }
  static Json number(double d) { return Json(V(std::in_place_index<3>, d)); }
  static Json string(std::string s) { return Json(V(std::in_place_index<4>, std::move(s))); }
  static Json array(Array a = {}) { return Json(V(std::in_place_index<5>, std::move(a))); }
  static Json object() { return Json(V(std::in_place_index<6>, Object{})); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }

  // Payload access; the kind must match.
  bool as_bool() const { return std::get<1>(v_); }
  std::int64_t as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const std::string& as_string() const { return std::get<4>(v_); }
  const Array& as_array() const { return std::get<5>(v_); }
  Array& as_array() { return std::get<5>(v_); }
  const Object& as_object() const { return std::get<6>(v_); }

  // The value under `key` in an object (exact key bytes); null when absent or not an object.
  const Json* find(std::string_view key) const;

  // Reads exactly one value from the whole text (whitespace may surround it), or an error text.
  static quarbel::Result<Json> parse(std::string_view text);

  // Appends the value's text at indentation depth `depth` (0 for a document); no final line
  // break. Non-finite floats are written as null.
  void write(std::string& out, unsigned depth = 0) const;
  std::string dump() const;

  // On an object: inserts the entry at its sorted place or replaces the value under `key`. On
  // any other kind nothing changes and `value` is dropped.
  void set(std::string_view key, Json value);

  // A deep copy.
  Json clone_json() const;

  friend bool operator==(const Json&, const Json&);

 private:
  using V = std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object>;
  explicit Json(V v) : v_(std::move(v)) {}
  V v_;
  friend class JsonParser;
};

struct JsonMember {
  std::string key;
  Json value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Reads one value starting at byte `pos` and leaves `pos` just past it.
quarbel::Result<Json> parse_value(std::string_view text, std::size_t& pos);

// The shortest decimal text that reads back to `x` (finite), in the layout of the writer:
// plain notation with a fraction for 0 and magnitudes in [1e-4, 1e16), else scientific.
std::string float_text(double x);

}  // namespace quarbel_sim_meta::lattix
