// The budget of answers waiting for their clients, and handing freed
// memory back to the system once the server is quiet.
#include <malloc.h>

#include "internal/httpd/server_impl.hpp"

namespace gatewarden::httpd {

bool HttpServer::Impl::reserveAnswer(std::size_t bytes) {
  if (bytes >= kLargeAnswerBytes) ++largeSinceTrim;
  std::size_t before = pendingBytes.fetch_add(bytes);
  if (maxPending == 0 || bytes < kLargeAnswerBytes || before + bytes <= maxPending) return true;
  releaseAnswer(bytes);
  return false;
}

// Freed memory is handed back to the system: after a good amount of answer
// memory was freed (sent, refused, or its connection closed), and when no
// request is left running after large answers were made (building them
// freed more than the answers themselves). The allocator keeps freed arenas
// otherwise, and the agent would stay at the peak of a burst of large
// answers long after it.
constexpr std::size_t kTrimAfter = 16u << 20;
constexpr std::size_t kTrimQuiet = 1u << 20;

void HttpServer::Impl::releaseAnswer(std::size_t bytes) {
  pendingBytes.fetch_sub(bytes);
  if (releasedSinceTrim.fetch_add(bytes) + bytes >= kTrimAfter) trimSoon();
}

void HttpServer::Impl::trimWhenQuiet() {
  if (releasedSinceTrim.load() >= kTrimQuiet || largeSinceTrim.load() > 0) trimSoon();
}

// The trim waits until no request has started for kTrimQuietFor: requests
// that follow one another closely reuse the memory the previous one freed
// instead of taking it from the system again page by page (which costs
// more than building a large answer itself), and memory still goes back
// once the burst is over; under traffic that never pauses, at the latest
// kTrimWaitsAtMost after it was asked for.
constexpr std::chrono::milliseconds kTrimQuietFor{250};
constexpr std::chrono::seconds kTrimWaitsAtMost{30};

void HttpServer::Impl::trimSoon() {
  if (trimArmed.exchange(true)) return;  // a trim is already waiting
  const std::uint64_t started = requestsStarted.load();
  asio::post(acceptStrand, [this, started] { armTrim(started, std::chrono::steady_clock::now()); });
}

// On the accept strand.
void HttpServer::Impl::armTrim(std::uint64_t started, std::chrono::steady_clock::time_point asked) {
  if (shuttingDown) {
    trimArmed = false;
    return;
  }
  trimTimer.expires_after(kTrimQuietFor);
  trimTimer.async_wait([this, started, asked](beast::error_code ec) {
    if (ec || shuttingDown) {
      trimArmed = false;
      return;
    }
    const std::uint64_t now = requestsStarted.load();
    if (now != started && std::chrono::steady_clock::now() - asked < kTrimWaitsAtMost) {
      return armTrim(now, asked);  // not quiet yet: wait again
    }
    trimArmed = false;
    trim();
  });
}

// On a worker, not a network thread; a trim asked for while one runs makes
// it run once more, so the last frees of a burst are never left out.
void HttpServer::Impl::trim() {
  if (poolStopped) return;
  trimAgain = true;
  if (trimming.exchange(true)) return;
  pool.Submit([this] {
    do {
      while (trimAgain.exchange(false)) {
        releasedSinceTrim = 0;
        largeSinceTrim = 0;
        ::malloc_trim(0);
      }
      trimming = false;
    } while (trimAgain && !trimming.exchange(true));
  });
}

}  // namespace gatewarden::httpd
