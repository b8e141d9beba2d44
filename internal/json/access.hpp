#pragma once
// Inside access to Value and Object for the reader and the writer only: they
// build values in place and adopt member lists already in key order, which
// the public interface rightly does not allow.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/json/value.hpp"

namespace gatewarden::json::detail {

struct Access {
  // v becomes a literal number holding text, a string, an array, an object.
  static void setLiteral(Value& v, std::string_view text) {
    v.v_.emplace<Value::Literal>(Value::Literal{std::string(text)});
  }
  static void setString(Value& v, std::string_view text) { v.v_.emplace<std::string>(text); }
  static void setString(Value& v, std::string&& text) { v.v_.emplace<std::string>(std::move(text)); }
  static void setArray(Value& v, Array&& a) { v.v_.emplace<Array>(std::move(a)); }
  static void setObject(Value& v, Object&& o) { v.v_.emplace<Object>(std::move(o)); }
  // An object made of members whose keys are unique and strictly ascending.
  static Object adoptSorted(std::vector<Object::Member>&& members) {
    Object o;
    o.members_ = std::move(members);
    return o;
  }
  // The literal text of a literal number, else nullptr.
  static const std::string* literalText(const Value& v) {
    const auto* l = std::get_if<Value::Literal>(&v.v_);
    return l ? &l->text : nullptr;
  }
  static const std::vector<Object::Member>& members(const Object& o) { return o.members_; }
};

}  // namespace gatewarden::json::detail
