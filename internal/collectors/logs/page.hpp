#pragma once
// Paging from the newest end of a window, and top lists: the pieces every
// log document shares.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/json/record.hpp"
#include "internal/json/value.hpp"

namespace gatewarden::logs {

inline constexpr const char* kOrderNewestFirst = "newest_first";
// The note of an access log page built from a window.
inline constexpr const char* kAccessPageNote =
    "server-side pagination over bounded tail read window; UI must not request the whole log";
// The note of an audit log page built from a (filtered) window.
inline constexpr const char* kAuditPageNote = "server-side pagination over filtered bounded tail read window";
// The note of a page of a log that was not read (disabled, missing, read error).
inline constexpr const char* kUnreadPageNote = "bounded tail window; request more pages with nextOffset";

// Largest page, and the page size used when neither the request nor the
// log's RecentLimit gives one.
inline constexpr int64_t kMaxPageSize = 200;
inline constexpr int64_t kFallbackPageSize = 50;

struct PageInfo {
  int64_t limit = 0;
  int64_t offset = 0;
  int64_t returned = 0;
  int64_t nextOffset = 0;
  int64_t prevOffset = 0;
  bool hasNext = false;
  bool hasPrev = false;
  int64_t totalAvailableInWindow = 0;
  std::string order = kOrderNewestFirst;
  std::string note;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("limit", &PageInfo::limit),
                      json::field("offset", &PageInfo::offset),
                      json::field("returned", &PageInfo::returned),
                      json::field("nextOffset", &PageInfo::nextOffset, json::OmitEmpty),
                      json::field("prevOffset", &PageInfo::prevOffset, json::OmitEmpty),
                      json::field("hasNext", &PageInfo::hasNext),
                      json::field("hasPrev", &PageInfo::hasPrev),
                      json::field("totalAvailableInWindow", &PageInfo::totalAvailableInWindow),
                      json::field("order", &PageInfo::order),
                      json::field("note", &PageInfo::note, json::OmitEmpty)};
  }
  friend bool operator==(const PageInfo&, const PageInfo&) = default;
};

// One row of a top list.
struct TopItem {
  std::string key;
  int64_t count = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("key", &TopItem::key), json::field("count", &TopItem::count)};
  }
  friend bool operator==(const TopItem&, const TopItem&) = default;
};

using Counts = std::unordered_map<std::string, int64_t>;

// At most n rows: every non-empty key, highest count first, equal counts by
// key in ascending byte order.
std::vector<TopItem> topN(const Counts& counts, int64_t n);

// The page size of a request: limit if >= 1, else recentLimit if >= 1, else
// 50; then at most 200.
int64_t pageSize(int64_t limit, int64_t recentLimit);
// A negative offset is 0.
int64_t pageOffset(int64_t offset);

// The paging block of a log that was not read: limit and offset as given,
// nothing returned, no neighbours, the unread note.
PageInfo unreadPage(int64_t n, int64_t offset);

// The paging block for a window of total items (oldest first), page size n
// and offset o (both normalised), with the given note. The page holds the
// items at positions total-1-o down to total-o-Returned.
PageInfo newestPage(std::size_t total, int64_t n, int64_t o, const char* note);

// The page's items, newest first, as newestPage placed them.
template <class T>
std::vector<T> takeNewest(std::vector<T>&& items, const PageInfo& p) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(p.returned));
  for (int64_t i = 0; i < p.returned; ++i) {
    out.push_back(std::move(items[items.size() - 1 - static_cast<std::size_t>(p.offset + i)]));
  }
  return out;
}

// Up to this many of the newest items are held while a window is walked for
// a page; a page deeper than that is taken by a second walk, so memory is
// bounded by the page, never by the window.
inline constexpr std::size_t kMaxHeldPageItems = 400;

// What a walk over a window keeps for the page at offset o of n items
// (both normalised): every item counted, the newest o+n held while they are
// at most kMaxHeldPageItems.
template <class T>
class NewestRing {
 public:
  NewestRing(int64_t n, int64_t o)
      : keep_(static_cast<std::size_t>(n) + static_cast<std::size_t>(o)),
        hold_(static_cast<uint64_t>(n) + static_cast<uint64_t>(o) <= kMaxHeldPageItems) {}
  // Whether pushed items are held (else push only counts them).
  bool holds() const { return hold_; }
  void push(T&& item) {
    ++total_;
    if (!hold_) return;
    held_.push_back(std::move(item));
    if (held_.size() > keep_) held_.pop_front();
  }
  void count() { ++total_; }
  std::size_t total() const { return total_; }
  // The page's items, newest first (holds() must be true).
  std::vector<T> take(const PageInfo& p) {
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(p.returned));
    for (int64_t i = 0; i < p.returned; ++i) {
      out.push_back(std::move(held_[held_.size() - 1 - static_cast<std::size_t>(p.offset + i)]));
    }
    return out;
  }

 private:
  std::size_t keep_;
  bool hold_;
  std::size_t total_ = 0;
  std::deque<T> held_;
};

// For a second walk over the same items: whether the item at index i
// (oldest first, 0-based) of total is on page p; its place in the page
// (newest first) in at.
inline bool onPage(std::size_t i, std::size_t total, const PageInfo& p, std::size_t& at) {
  const auto newest = static_cast<int64_t>(total) - 1 - static_cast<int64_t>(i);  // 0 for the newest
  if (newest < p.offset || newest >= p.offset + p.returned) return false;
  at = static_cast<std::size_t>(newest - p.offset);
  return true;
}

// One page of decoded objects (oldest first in, newest first out) with the
// access log's note.
struct ObjectPage {
  std::vector<json::Value> objects;
  PageInfo page;
};
ObjectPage selectNewestPage(std::vector<json::Value> objects, int64_t n, int64_t offset);

}  // namespace gatewarden::logs
