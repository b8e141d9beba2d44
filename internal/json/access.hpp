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
  // Appends a literal number holding text.
  static void pushLiteral(std::vector<Value>& vals, std::string_view text) {
    vals.emplace_back().v_.emplace<Value::Literal>(Value::Literal{std::string(text)});
  }
  // Appends a string value holding text.
  static void pushString(std::vector<Value>& vals, std::string_view text) {
    vals.emplace_back().v_.emplace<std::string>(text);
  }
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
