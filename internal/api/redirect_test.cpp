/*
 * Unit tests for the redirect helpers. A table checks cleanPath, then redirectLocation is checked
 * for re-encoding the cleaned path, keeping the query and honouring kMaxRedirectLocation, and
 * finally permanentRedirect's 301 and 414 answers and htmlEscape. Every row prints its input when
 * it fails.
 */
#include "internal/api/redirect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace gatewarden::api {
namespace {

// Slashes collapse and "." drops. A ".." removes the previous segment but stops at the root, a
// trailing slash survives, and an empty path becomes "/".
TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},           {"", "/"},           {"//a", "/a"},       {"/a//b/", "/a/b/"},
      {"/a/./b", "/a/b"},   {"/a/../b", "/b"},   {"/..", "/"},        {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},  {"/a/.", "/a"},      {"/x/", "/x/"},      {"/../../etc", "/etc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// The location is the cleaned path, percent-encoded byte by byte, followed by the query taken from
// target. CR, LF, NUL, quotes, angle brackets, "#", "?" and non-ASCII bytes in the path are
// encoded, while sub-delimiters and "~:@" are kept.
TEST(Redirect, LocationIsReEncodedAndBounded) {
  struct Case {
    std::string path, target;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/b", "/a//b", "/a/b"},
      {"/a/b", "/a//b?x=1&y", "/a/b?x=1&y"},
      {"/a/", "/a//?", "/a/?"},
      {"/\r\nSet-Cookie: x=1", "", "/%0D%0ASet-Cookie:%20x=1"},
      {"/\"><script>", "", "/%22%3E%3Cscript%3E"},
      {"/caf\xC3\xA9/~a!$&'()*+,;=:@", "", "/caf%C3%A9/~a!$&'()*+,;=:@"},
      {"/%41", "", "/%2541"},                 // a decoded "%" is encoded again
      {"/#frag?", "", "/%23frag%3F"},
      {std::string("/\0x", 3), "", "/%00x"},
      // The query is kept as sent, except bytes no query may hold.
      {"/q", "/q?a=%41%zz%4", "/q?a=%41%25zz%254"},
      {"/q", "/q?a=\r\n b\"<>#", "/q?a=%0D%0A%20b%22%3C%3E%23"},
      {"/q", "/q?x?y/z:@!", "/q?x?y/z:@!"},
      {"/q", "/q?\x80\xff", "/q?%80%FF"},
      {"/q", "http://h/q?abs=1", "/q?abs=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(redirectLocation(c.path, c.target), c.want) << c.path << " " << c.target;

  // q has bound minus 3 bytes, so "/a?" + q is exactly kMaxRedirectLocation long; one byte more is
  // refused.
  const std::string q(kMaxRedirectLocation - 3, 'q');
  EXPECT_EQ(redirectLocation("/a", "/a?" + q), "/a?" + q);  // exactly the bound
  EXPECT_EQ(redirectLocation("/a", "/a?" + q + "q"), std::nullopt);
  EXPECT_EQ(redirectLocation("/" + std::string(kMaxRedirectLocation, 'p'), ""), std::nullopt);
  // Encoding can make a short text too long: 3,000 blanks are 9,000 bytes.
  EXPECT_EQ(redirectLocation("/" + std::string(3000, ' '), ""), std::nullopt);
  // Each quote becomes %22, so 3,000 of them in the query also exceed the bound.
  EXPECT_EQ(redirectLocation("/a", "/a?" + std::string(3000, '"')), std::nullopt);
}

TEST(Redirect, AnswerAndItsBody) {
  httpd::Request r;
  r.method = "GET";
  r.path = "/x//y";
  r.target = "/x//y?a=1&b=%22";
  httpd::Response w;
  // The given location is encoded and the request's query appended; the body's link is
  // HTML-escaped as well, which turns the query's "&" into "&amp;".
  permanentRedirect(r, w, "/x/y\"<");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.GetHeader("Location"), "/x/y%22%3C?a=1&b=%22");
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, "<a href=\"/x/y%22%3C?a=1&amp;b=%22\">Moved Permanently</a>.\n");

  // A query far past the bound leaves no redirect to make: the answer is 414 with a plain body and
  // no Location header.
  r.target = "/x//y?" + std::string(70000, 'a');
  httpd::Response big;
  permanentRedirect(r, big, "/x/y");
  EXPECT_EQ(big.status, 414);
  EXPECT_EQ(big.GetHeader("Location"), "");
  EXPECT_EQ(big.body, "414 URI Too Long\n");

  EXPECT_EQ(htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
}

}  // namespace
}  // namespace gatewarden::api
