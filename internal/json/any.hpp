#pragma once
// json::Any, the type-erased encodable value; declared with the writer.
#include "internal/json/encode.hpp"
