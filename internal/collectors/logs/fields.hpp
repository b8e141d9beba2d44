#pragma once
// Field conversions shared by the access and audit event builders: the
// first-present key rule and text and float views of decoded values.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/json/value.hpp"
#include "internal/util/context.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

// The GeoIP enrichment of client addresses lives in the GeoIP package; the
// event builders call it under these names.
using geoip::GeoCache;
using geoip::GeoLite;
using geoip::kGeoCutSource;
using geoip::kGeoInvalidSource;
using geoip::lookup;
using geoip::prefetchGeo;

// The first of keys that the object holds (whatever its value, null
// included), or nullptr when it holds none of them.
const json::Value* firstPresent(const json::Object& obj, std::initializer_list<std::string_view> keys);

// str of the first present key ("" when none is present).
std::string firstStr(const json::Object& obj, std::initializer_list<std::string_view> keys);

// Text of a decoded value: none or null -> "", a string as it is, a number
// as its shortest round-trip digits (exponent form below 1e-4 and from 1e6:
// 200, 0.005, 1.5e+06), a boolean as true/false, an array or object as its
// compact JSON text (json::EncodeCompact).
std::string str(const json::Value* v);
std::string str(const json::Value& v);

// Float of a decoded value: a number as it is, a text parsed as a decimal
// float; anything else, unparsable text and non-finite results give 0.
double f64(const json::Value* v);
double f64(const json::Value& v);


}  // namespace gatewarden::logs
