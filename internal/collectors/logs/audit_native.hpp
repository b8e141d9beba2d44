#pragma once
// ModSecurity's native audit log (Serial, the format ModSecurity writes when
// no JSON format is set): each transaction is a run of sections between a
// boundary line with the letter A and one with the letter Z, in the
// ModSecurity 3 form "---<id>---A--" or the 2.x form "--<id>-A--".
//
// A transaction is read into the same object the JSON audit log holds for
// it ({"transaction": {client_ip, client_port, host_ip, host_port,
// time_stamp, unique_id, request{method, uri, http_version, headers},
// response{http_code, headers}, messages[{message, details{...}}]}}), so the
// event normaliser and every view after it read both logs alike. Sections A
// (time, id, addresses), B (request line and headers), F (response status
// line and headers) and H (one message per "ModSecurity: ..." or
// "Message: ..." line) are read; the others are passed over.
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/json/value.hpp"

namespace gatewarden::logs {

// The audit log's format setting: "" and "json" (any case) the JSON audit
// log, "native" the native one, "auto" native when the window holds a
// boundary line; anything else is Unknown (the log is then not read).
enum class AuditFormat { JSON, Native, Auto, Unknown };
AuditFormat auditFormat(std::string_view setting);

// Whether line (without its line feed) is a boundary line of either form.
bool isNativeBoundary(std::string_view line);

// Whether text holds a boundary line.
bool hasNativeBoundary(std::string_view text);

// How many lines of text are Z boundary lines (a transaction's end).
std::size_t countNativeEndLines(std::string_view text);

// The complete transactions of a text, oldest first: each span runs from
// its A boundary line through its Z boundary line. Text before the first A
// (a transaction cut by the window's start), a transaction that a new A
// interrupts or that has no Z by the end of the text, and one holding a line
// of kMaxLineBytes or more are not returned but counted in skipped.
// cutAtStart: the text began inside a transaction (one of the skipped).
struct NativeSpans {
  std::vector<std::string_view> spans;
  std::size_t skipped = 0;
  bool cutAtStart = false;
};
NativeSpans nativeTransactionSpans(std::string_view text);

// The JSON audit object of one span from nativeTransactionSpans (any text
// is accepted: what cannot be read is left out of the object).
json::Value nativeTransactionObject(std::string_view span);

// The objects of the complete transactions of text, handed to fn one at a
// time in order. Returns how many transactions were skipped.
std::size_t forEachNativeTransaction(std::string_view text, const std::function<void(json::Value&&)>& fn);

// The objects of the newest n complete transactions of text, oldest first;
// with skipped given, the text's skipped transactions are stored there.
std::vector<json::Value> newestNativeTransactions(std::string_view text, std::size_t n,
                                                  NativeSpans* skipped = nullptr);

}  // namespace gatewarden::logs
