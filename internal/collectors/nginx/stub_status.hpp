#pragma once
// nginx's own counters as its stub_status page shows them:
//
//   Active connections: 291
//   server accepts handled requests
//    16630948 16630948 31070465
//   Reading: 6 Writing: 179 Waiting: 106
//
// The only counters a stock nginx offers; read when nginx.stubStatusUrl is set.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/json/record.hpp"
#include "internal/model/model.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::nginx {

inline constexpr const char* kStubStatusSchema = "quorix.gatewarden.nginx.stubstatus.v1";

// A page longer than this is not a stub_status page (a real one is about
// 100 bytes, with every counter at its largest under 250).
inline constexpr std::size_t kStubStatusMaxBytes = 4096;

// The record (shared with the overview document).
using StubStatus = model::NginxStubStatus;

// The route's document: the schema, then the record's fields.
struct StubStatusDoc {
  std::string Schema = kStubStatusSchema;
  StubStatus Status;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("schema", &StubStatusDoc::Schema), json::embed(&StubStatusDoc::Status)};
  }
};

// Reads the seven counters of a stub_status page into out. Lines may end in
// CRLF and carry extra blanks; blank lines after the last one are allowed.
// Anything else (another page, a missing or extra line, a negative or
// non-numeric value, a value beyond 2^63-1) is an error naming the line, and
// out's counters are left alone.
util::Error parseStubStatus(std::string_view page, StubStatus& out);

}  // namespace gatewarden::nginx
