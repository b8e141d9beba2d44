/*
 * Turns a caught exception into text by rethrowing it and matching the kinds a throw may carry.
 */
#include "internal/util/error.hpp"

namespace gatewarden::util {

std::string DescribeException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace gatewarden::util
