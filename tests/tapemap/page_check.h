// Checks of a report page without a browser: tags balance, nothing points
// outside the file, and the embedded record reads back.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

// Empty when every element opened is closed in order (void elements and
// self-closed SVG elements aside; script and style bodies are raw text);
// else what went wrong first.
std::string page_tag_fault(const std::string& html);

// Empty when the page loads nothing from elsewhere: no URL scheme, no
// src, no link or import, hrefs and url() only to ids in the page.
std::string page_external_reference(const std::string& html);

// The record embedded for the script.
nlohmann::json page_data(const std::string& html);

// How often `part` occurs in `s`.
size_t count_of(const std::string& s, const std::string& part);
