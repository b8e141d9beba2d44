#pragma once
// A small line-based reader of Prometheus exposition text: one pattern per
// line gives a metric name, its label text and its value. Types, HELP texts
// and timestamps are not read, and escapes in label values are kept as
// written.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/json/record.hpp"

namespace gatewarden::promtext {

inline constexpr const char* kSchema = "quorix.gatewarden.prometheus.text.v1";

struct Sample {
  std::string Name;
  std::map<std::string, std::string> Labels;  // left out of the JSON when empty
  double Value = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Sample::Name),
                      json::field("labels", &Sample::Labels, json::OmitEmpty),
                      json::field("value", &Sample::Value)};
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct ParseResult {
  std::string Schema = kSchema;
  std::optional<std::vector<Sample>> Samples;  // null when no line was accepted
  std::map<std::string, std::vector<Sample>> ByName;
  std::string Raw;  // the input, only when asked for

  static constexpr auto jsonFields() {
    return std::tuple{json::field("schema", &ParseResult::Schema),
                      json::field("samples", &ParseResult::Samples),
                      json::field("byName", &ParseResult::ByName),
                      json::field("raw", &ParseResult::Raw, json::OmitEmpty)};
  }
};

// Reads every sample line of text (lines that do not read are skipped
// silently); keepRaw copies the input into Raw.
ParseResult Parse(std::string_view text, bool keepRaw);

// The label text between the braces as a map; nullopt when it is blank.
std::optional<std::map<std::string, std::string>> labels(std::string_view text);

// Splits label text at the commas outside double quotes; a backslash keeps
// the next character from splitting or quoting. Quotes and backslashes stay
// in the items; bad UTF-8 becomes U+FFFD; a trailing empty item is dropped.
std::vector<std::string> splitCSV(std::string_view text);

// The sample value: the usual decimal syntax (sign, digits, point, exponent)
// as a double; nullopt when it does not read or is out of range.
std::optional<double> parseValue(std::string_view text);

}  // namespace gatewarden::promtext
