#pragma once
// What the server serves: every request it reads goes to one Service.
#include "internal/httpd/request.hpp"

namespace gatewarden::httpd {

class Service {
 public:
  virtual ~Service() = default;
  // Answers r. May block (fetches, child processes): the server runs it on
  // a worker thread unless Quick(r) says otherwise.
  virtual void Serve(const Request& r, Response& w) const = 0;
  // True when r is answered without anything that may block, so the server
  // may answer it on its network thread.
  virtual bool Quick(const Request& r) const = 0;
};

}  // namespace gatewarden::httpd
