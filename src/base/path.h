// Lexical path handling with "/" as separator, independent of the host.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::path {

// Shortest lexically equivalent path: collapses "//", drops "." elements,
// resolves ".." (never above the root of an absolute path; kept at the front
// of a relative one), drops a trailing "/". "" becomes ".".
//   Clean("/a/../../b/") == "/b"   Clean("a//b/.") == "a/b"   Clean("") == "."
std::string Clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; all empty
// gives "". Join("/a", "b/../c") == "/a/c".
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);

// Last element after dropping trailing slashes: Base("/a/b/") == "b",
// Base("/") == "/", Base("") == ".".
std::string Base(std::string_view p);

// Everything but the last element, cleaned: Dir("/a/b") == "/a",
// Dir("b") == ".", Dir("/") == "/".
std::string Dir(std::string_view p);

// Text after the last "." of the last element, including the dot; "" if none.
std::string Ext(std::string_view p);

}  // namespace nimbrel::path
