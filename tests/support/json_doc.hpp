#pragma once
// A JSON document fetched from a running agent, for black-box tests: the
// answer must be 200 and parse (numbers kept as written); either failure is
// a test failure naming the target and the answer.
#include <gtest/gtest.h>

#include <string>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {

inline json::Value GetDoc(const Agent& agent, const std::string& target) {
  HttpResponse r = agent.Get(target);
  EXPECT_EQ(r.status, 200) << target << "\n" << r.raw;
  json::ParseResult p = json::Parse(r.body, json::NumberMode::Literal);
  EXPECT_FALSE(p.err) << target << "\n" << r.raw;
  return p.value;
}

}  // namespace gatewarden::testsupport
