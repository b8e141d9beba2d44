#pragma once
// A page counted from the newest end of a window walked forward: every
// record that counts is counted, only the page's own are kept. The newest
// offset+n are held while they are few (one walk); a deeper page is found
// by a second walk that takes the page's records by their place, so a page
// never costs more memory than itself, whatever the window's size.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "internal/collectors/logs/page.hpp"
#include "internal/collectors/logs/tail.hpp"

namespace gatewarden::logs {

template <class T>
struct WindowPage {
  PageInfo page;
  std::vector<T> items;     // the page's items, newest first
  std::size_t records = 0;  // records the first walk handed on (counted or not)
  WindowScan scan;          // the last walk (its err: the page is not the window's)
};

// take(WindowRecord& r, T* out) says whether r counts and, when out is not
// null, makes its item (it may move r.object away then). afterFirstWalk,
// when given, runs once the walk that counts is over (before a second).
template <class T, class Take>
WindowPage<T> newestWindowPage(LogWindow& w, RecordFormat format, const util::Context& ctx, int64_t n, int64_t o,
                               const char* note, Take take, const std::function<void()>& afterFirstWalk = {}) {
  WindowPage<T> out;
  NewestRing<T> ring(n, o);
  out.scan = forEachWindowRecord(w, format, ctx, [&](WindowRecord& r) {
    if (ring.holds()) {
      T item;
      if (take(r, &item)) ring.push(std::move(item));
    } else if (take(r, nullptr)) {
      ring.count();
    }
    return true;
  });
  out.records = out.scan.records;
  if (afterFirstWalk) afterFirstWalk();
  out.page = newestPage(ring.total(), n, o, note);
  if (out.scan.err || out.page.returned == 0) return out;
  if (ring.holds()) {
    out.items = ring.take(out.page);
    return out;
  }
  const std::size_t total = ring.total();
  const std::size_t past = total - static_cast<std::size_t>(o);  // the index after the page's newest
  std::vector<std::optional<T>> found(static_cast<std::size_t>(out.page.returned));
  std::size_t i = 0;
  const bool cut = out.scan.stopped;
  out.scan = forEachWindowRecord(w, format, ctx, [&](WindowRecord& r) {
    if (!take(r, nullptr)) return true;
    std::size_t at = 0;
    if (onPage(i, total, out.page, at)) {
      T item;
      take(r, &item);
      found[at] = std::move(item);
    }
    return ++i < past;
  });
  out.scan.stopped = cut || (out.scan.stopped && i < past);
  for (auto& f : found) {
    if (f) out.items.push_back(std::move(*f));
  }
  return out;
}

}  // namespace gatewarden::logs
