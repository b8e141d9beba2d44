/*
 * Implements the shared paging and top-list helpers. pageSize and pageOffset normalise a request,
 * and newestPage works out the paging block counting back from the newest item. selectNewestPage
 * pairs that block with takeNewest to cut one page out of a decoded window.
 */
#include "internal/collectors/logs/page.hpp"

#include <algorithm>

namespace gatewarden::logs {

std::vector<TopItem> topN(const Counts& counts, int64_t n) {
  std::vector<TopItem> rows;
  rows.reserve(counts.size());
  for (const auto& [k, c] : counts) {
    if (!k.empty()) rows.push_back(TopItem{k, c});
  }
  auto better = [](const TopItem& a, const TopItem& b) { return a.count != b.count ? a.count > b.count : a.key < b.key; };
  // A non-positive n keeps nothing; otherwise keep is at most the number of non-empty keys, so
  // partial_sort never runs past the end.
  const std::size_t keep = n <= 0 ? 0 : std::min(rows.size(), static_cast<std::size_t>(n));
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(), better);
  rows.resize(keep);
  return rows;
}

int64_t pageSize(int64_t limit, int64_t recentLimit) {
  int64_t n = limit >= 1 ? limit : (recentLimit >= 1 ? recentLimit : kFallbackPageSize);
  return std::min(n, kMaxPageSize);
}

int64_t pageOffset(int64_t offset) { return offset < 0 ? 0 : offset; }

PageInfo unreadPage(int64_t n, int64_t offset) {
  PageInfo p;
  p.limit = n;
  p.offset = offset;
  p.note = kUnreadPageNote;
  return p;
}

PageInfo newestPage(std::size_t total, int64_t n, int64_t o, const char* note) {
  PageInfo p;
  p.limit = n;
  p.offset = o;
  p.totalAvailableInWindow = static_cast<int64_t>(total);
  p.note = note;
  if (o > 0) {
    p.hasPrev = true;
    // This is clamped at 0, so with n 3 and offset 2 the previous page starts at 0.
    p.prevOffset = std::max<int64_t>(o - n, 0);
  }
  const auto L = static_cast<int64_t>(total);
  // An empty window, or an offset at or past its end, returns nothing and has no next page, but
  // hasPrev set above still stands.
  if (L == 0 || o >= L) return p;
  p.returned = std::min(n, L - o);
  if (o + p.returned < L) {
    p.hasNext = true;
    p.nextOffset = o + p.returned;
  }
  return p;
}

ObjectPage selectNewestPage(std::vector<json::Value> objects, int64_t n, int64_t offset) {
  ObjectPage out;
  out.page = newestPage(objects.size(), n, offset, kAccessPageNote);
  out.objects = takeNewest(std::move(objects), out.page);
  return out;
}

}  // namespace gatewarden::logs
