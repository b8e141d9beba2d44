#pragma once
// Byte-level scanning of the tail window: line limits, the one-object-per-
// line test, and the brace scanner for objects spread over several lines.
// Braces and quotes inside JSON strings (escaped quotes included) never
// count; every byte that matters is ASCII, so UTF-8 text (valid or not)
// scans the same byte by byte as character by character.
#include <cstddef>
#include <functional>
#include <string_view>

namespace gatewarden::logs {

// Where line mode stops: the start of the first line of kMaxLineBytes or
// more (line feed not counted), else the end of text.
std::size_t lineModeEnd(std::string_view text);

// A line (without its line feed) reduced to the text to parse: one ending
// carriage return dropped, white space trimmed. Empty when what is left does
// not begin with '{' or does not end exactly where that brace's object
// closes (an unclosed object, or text after it).
std::string_view objectLine(std::string_view line);

// The position of the brace closing the object that opens at text[0] ('{'),
// or npos when it never closes.
std::size_t objectEnd(std::string_view text);

// Calls fn with the text of each brace-balanced object that opens at depth 0
// and closes back to it, in order. A closing brace at depth 0 is ignored.
void scanBraceObjects(std::string_view text, const std::function<void(std::string_view)>& fn);

}  // namespace gatewarden::logs
