#pragma once
// GeoIP settings for unit tests: the test databases (tests/fixtures/geoip)
// and a configuration whose databases do not exist, so every lookup gives
// its fallback answer.
#include <string>

#include "internal/config/config.hpp"

namespace gatewarden::testsupport {

inline const std::string kGeoipTestData = GW_GEOIP_TESTDATA;
inline const std::string kGeoipCityDB = kGeoipTestData + "/GeoLite2-City-Test.mmdb";
inline const std::string kGeoipCountryDB = kGeoipTestData + "/GeoLite2-Country-Test.mmdb";
inline const std::string kGeoipASNDB = kGeoipTestData + "/GeoLite2-ASN-Test.mmdb";

// Databases under /nonexistent/geoip and a fallback of country XX
// "Nowhere", city "Nocity", region "Noregion", 1.5/-2.5, AS 64512 "Noorg".
inline config::GeoIPConfig GeoipFallbackConfig() {
  config::GeoIPConfig c;
  c.DBDir = "/nonexistent/geoip";
  c.CountryDB = "/nonexistent/geoip/GeoLite2-Country.mmdb";
  c.CityDB = "/nonexistent/geoip/GeoLite2-City.mmdb";
  c.ASNDB = "/nonexistent/geoip/GeoLite2-ASN.mmdb";
  c.Fallback.CountryCode = "XX";
  c.Fallback.CountryName = "Nowhere";
  c.Fallback.City = "Nocity";
  c.Fallback.Region = "Noregion";
  c.Fallback.Latitude = "1.5";
  c.Fallback.Longitude = "-2.5";
  c.Fallback.Organization = "Noorg";
  c.Fallback.ASN = 64512;
  return c;
}

}  // namespace gatewarden::testsupport
