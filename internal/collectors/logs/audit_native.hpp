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
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.hpp"

namespace gatewarden::logs {

// Whether line (without its line feed) is a boundary line of either form.
bool isNativeBoundary(std::string_view line);

// Whether text holds a boundary line.
bool hasNativeBoundary(std::string_view text);

// How many lines of text are Z boundary lines (a transaction's end).
std::size_t countNativeEndLines(std::string_view text);

// The complete transactions of a text, oldest first: each span runs from
// its A boundary line through its Z boundary line. Text before the first A
// (a transaction cut by the window's start), a transaction that a new A
// interrupts or that has no Z by the end of the text, one holding a line of
// kMaxLineBytes or more and one of kMaxRecordBytes or more are not returned
// but counted in skipped.
// cutAtStart: the text began inside a transaction (one of the skipped).
struct NativeSpans {
  std::vector<std::string_view> spans;
  std::size_t skipped = 0;
  bool cutAtStart = false;
};
NativeSpans nativeTransactionSpans(std::string_view text);

// The same transactions found in lines handed one at a time, in order (the
// lines of a LineSplitter), so a window read in chunks holds only the open
// transaction: while its lines lie in one chunk it is a view of the chunk;
// endChunk, called before that chunk's memory is reused, copies it.
class NativeTxFramer {
 public:
  // fn gets each complete transaction's text (valid during the call).
  void line(std::string_view raw, bool tooLong, bool inChunk, const std::function<void(std::string_view)>& fn);
  void endChunk();
  // The end of the text: an open transaction is incomplete.
  void finish();
  std::size_t skipped() const { return skipped_; }
  // The first boundary line seen was not an A: the text began inside a
  // transaction.
  bool cutAtStart() const { return cutAtStart_; }

 private:
  void release();
  void append(std::string_view raw, bool inChunk);
  bool inTx_ = false, damaged_ = false, orphan_ = false, buffered_ = false;
  bool seenBoundary_ = false, cutAtStart_ = false;
  std::string txId_;
  std::string_view view_;  // the open transaction, while it lies in one chunk
  std::string buf_;        // ... else its bytes
  std::size_t skipped_ = 0;
};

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
