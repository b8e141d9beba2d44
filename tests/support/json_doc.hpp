#pragma once
// JSON documents in a running agent's answers, for black-box tests: a body
// that does not parse (and, for GetDoc, an answer that is not a 200 JSON
// document) is a test failure naming the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {

// The body of any answer as a JSON document (numbers kept as written); a
// body that does not parse is a test failure showing the answer.
inline json::Value ParseDoc(const HttpResponse& r) {
  json::ParseResult p = json::Parse(r.body, json::NumberMode::Literal);
  EXPECT_FALSE(p.err) << r.raw;
  return p.value;
}

// The keys of an object, in the parsed document's order.
inline std::vector<std::string> KeysOf(const json::Value& v) {
  std::vector<std::string> k;
  for (const auto& [key, val] : v.as_object()) k.push_back(key);
  return k;
}

// The keys appear in this order at this indentation of the written document.
inline void ExpectKeyOrder(const std::string& text, int indent, const std::vector<std::string>& keys) {
  size_t last = 0;
  for (const auto& k : keys) {
    std::string needle = "\n";
    needle.append(static_cast<size_t>(indent), ' ').append("\"").append(k).append("\":");
    size_t at = text.find(needle, last);
    ASSERT_NE(at, std::string::npos) << k << " missing or out of order in\n" << text.substr(0, 4000);
    last = at;
  }
}

// The codes of an alerts array, in its order.
inline std::vector<std::string> AlertCodes(const json::Value& alerts) {
  std::vector<std::string> codes;
  for (const auto& a : alerts.as_array()) codes.push_back(a.get("code").as_string());
  return codes;
}

// The alert of an alerts array with this code, or nullptr.
inline const json::Value* FindAlert(const json::Value& alerts, const std::string& code) {
  for (const auto& a : alerts.as_array())
    if (a.get("code").as_string() == code) return &a;
  return nullptr;
}

inline json::Value GetDoc(const Agent& agent, const std::string& target) {
  HttpResponse r = agent.Get(target);
  EXPECT_EQ(r.status, 200) << target << "\n" << r.raw;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << target;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << target;
  json::ParseResult p = json::Parse(r.body, json::NumberMode::Literal);
  EXPECT_FALSE(p.err) << target << "\n" << r.raw;
  return p.value;
}

}  // namespace gatewarden::testsupport
