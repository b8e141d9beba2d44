#include "internal/json/encode_compact.hpp"

#include <string>
#include <vector>

#include "internal/json/encode.hpp"

namespace gatewarden::json {

namespace {

// An open array or object: its next element or member and its end.
struct Open {
  bool object;
  bool first;
  const Value* elem;
  const Value* elemEnd;
  const Object::Member* mem;
  const Object::Member* memEnd;
};

// Writes a scalar and returns false; for an array or object writes the
// opening bracket, pushes it and returns true.
bool enter(const Value& v, std::string& out, std::vector<Open>& open) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return false;
    case Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return false;
    case Kind::Number:
      out += v.number_is_literal() ? v.number_text() : FormatFloat(v.as_double());
      return false;
    case Kind::String:
      out += QuoteString(v.as_string());
      return false;
    case Kind::Array: {
      const Array& a = v.as_array();
      out += '[';
      open.push_back(Open{false, true, a.data(), a.data() + a.size(), nullptr, nullptr});
      return true;
    }
    case Kind::Object: {
      const Object& o = v.as_object();
      out += '{';
      const Object::Member* m = o.empty() ? nullptr : &*o.begin();
      open.push_back(Open{true, true, nullptr, nullptr, m, m ? m + o.size() : nullptr});
      return true;
    }
  }
  return false;
}

}  // namespace

std::string EncodeCompact(const Value& v) {
  std::string out;
  std::vector<Open> open;
  enter(v, out, open);
  while (!open.empty()) {
    Open& f = open.back();
    if (f.object ? f.mem == f.memEnd : f.elem == f.elemEnd) {
      out += f.object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    const Value* next;
    if (f.object) {
      out += QuoteString(f.mem->first);
      out += ':';
      next = &(f.mem++)->second;
    } else {
      next = f.elem++;
    }
    enter(*next, out, open);  // may grow open: f is not used after this
  }
  return out;
}

}  // namespace gatewarden::json
