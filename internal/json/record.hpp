#pragma once
// Declaring how a record is written, once, next to the record:
//
//   struct Peer {
//     std::string server;
//     int64_t requests = 0;
//     std::optional<std::vector<std::string>> tags;  // nullopt -> null, {} -> []
//     std::vector<model::ErrorItem> errors;
//     static constexpr auto jsonFields() {
//       return std::tuple{
//           json::field("server", &Peer::server),
//           json::field("requests", &Peer::requests),
//           json::field("tags", &Peer::tags),
//           json::field("errors", &Peer::errors, json::OmitEmpty),
//       };
//     }
//   };
//
// The writer (encode.hpp) writes the fields in this order under these keys.
// json::OmitEmpty leaves a field out when it is empty: false, 0, 0.0, "",
// nullopt, an empty vector/map/Object, a null Value or Any. Records themselves and times are never "empty".
//
// json::embed(&T::base) writes the fields of a nested record in place, inside
// this record's object, as if they were its own.
//
// A field may also name a const member function without arguments (a view
// computed from other members, e.g. a part of a decoded document that is not
// stored twice): json::field("http", &Live::HTTP, json::OmitEmpty) writes
// what HTTP() returns.
//
// This header is light: model headers include it, not encode.hpp.
#include <string_view>
#include <tuple>
#include <type_traits>

namespace gatewarden::json {

struct OmitEmptyTag {};
inline constexpr OmitEmptyTag OmitEmpty{};

template <class C, class M, bool Inline = false>
struct Field {
  using Class = C;
  using Member = M;
  static constexpr bool kInline = Inline;
  std::string_view key;
  M C::*ptr;
  bool omitEmpty = false;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*ptr) {
  return Field<C, M>{key, ptr, false};
}

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*ptr, OmitEmptyTag) {
  return Field<C, M>{key, ptr, true};
}

// The members of the record M are written into the enclosing object.
template <class C, class M>
constexpr Field<C, M, true> embed(M C::*ptr) {
  return Field<C, M, true>{std::string_view{}, ptr, false};
}

// A type declared with a jsonFields() table.
template <class T>
concept Record = requires { T::jsonFields(); };

}  // namespace gatewarden::json
