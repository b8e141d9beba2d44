#pragma once
// Shared by the GeoIP tests: settings whose databases all are missing and
// whose fallback location differs from the defaults in every field.
#include "internal/config/config.hpp"

namespace gatewarden::geoip::testing_support {

inline config::GeoIPConfig noDatabases() {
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

}  // namespace gatewarden::geoip::testing_support
