#pragma once
// The readers of the lines inside one native audit transaction, section by
// section; nativeTransactionObject (audit_native.hpp) frames the sections
// and calls them.
#include <string_view>
#include <vector>

#include "internal/json/value.hpp"

namespace gatewarden::logs::native {

// A transaction's headers in the order written (a name may repeat).
using Members = std::vector<json::Object::Member>;

// Section A's first line: time stamp, transaction id, client and server
// addresses and ports, set on tx.
void readSectionA(std::string_view line, json::Object& tx);

// Sections B and F: the request line (method, uri, http_version) and the
// status line (http_code, http_version), set on their objects.
void readRequestLine(std::string_view line, json::Object& request);
void readStatusLine(std::string_view line, json::Object& response);

// "Name: value" added to headers; false when the line is no header.
bool readHeader(std::string_view line, Members& headers);
// The header object: a name sent on several lines keeps every value, joined
// with ", ".
json::Object headerObject(Members headers);

// Section H: whether line holds one rule match, and its text without the
// prefix; readMessage turns that text into the message object.
bool messageText(std::string_view line, std::string_view& text);
json::Value readMessage(std::string_view line);

// "16/Dec/2026:23:39:14 +0000" (a section A header's time) as the JSON
// log's time stamp, the C library's ctime form in UTC; text of any other
// shape is kept as it is.
std::string auditTimeStamp(std::string_view t);

}  // namespace gatewarden::logs::native
