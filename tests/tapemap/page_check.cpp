/*
 * Checks a finished page by scanning its text, without building a document tree. The tag check
 * keeps a stack of open elements, the reference check searches a lowercased copy for telltale
 * substrings, and the record is cut out between its script tags and parsed. The functions keep no
 * state between calls and report trouble through their return values, so a test can compare and
 * print it directly.
 */
#include "page_check.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// The character is taken as unsigned because tolower is undefined for negative values. The length
// stays the same, so offsets found in the copy also hold in the original.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// These elements have no end tag, so pushing them on the stack would leave them open forever.
bool is_void(const std::string& name) {
  static const char* const names[] = {"area",  "base", "br",   "col",    "embed", "hr", "img",
                                      "input", "link", "meta", "source", "track", "wbr"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

std::string page_tag_fault(const std::string& html) {
  std::vector<std::string> open;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string::npos) {
    // Comments must be tested before other "<!" forms, since a '>' inside a comment does not end
    // it.
    if (html.compare(i, 4, "<!--") == 0) {
      size_t e = html.find("-->", i);
      if (e == std::string::npos) return "unclosed comment";
      i = e + 3;
      continue;
    }
    if (html.compare(i, 2, "<!") == 0) {
      i = html.find('>', i);
      if (i == std::string::npos) return "unclosed declaration";
      continue;
    }
    bool closing = html.compare(i, 2, "</") == 0;
    size_t p = i + (closing ? 2 : 1), q = p;
    while (q < html.size() &&
           (std::isalnum(static_cast<unsigned char>(html[q])) || html[q] == '-' || html[q] == ':'))
      ++q;
    std::string name = lower(html.substr(p, q - p));
    // Text such as "a < b" ends up here, because no name follows the '<'.
    if (name.empty()) return "a bare '<' at byte " + std::to_string(i);
    // The end of the tag, with '>' inside quoted values skipped.
    char quote = 0;
    size_t e = q;
    for (; e < html.size(); ++e) {
      if (quote) {
        if (html[e] == quote) quote = 0;
      } else if (html[e] == '"' || html[e] == '\'') {
        quote = html[e];
      } else if (html[e] == '>') {
        break;
      }
    }
    if (e >= html.size()) return "unterminated tag <" + name;
    bool self_closed = html[e - 1] == '/';
    i = e + 1;
    if (closing) {
      if (open.empty() || open.back() != name)
        return "</" + name + "> closes <" + (open.empty() ? std::string("nothing") : open.back()) +
               ">";
      open.pop_back();
    } else if (!self_closed && !is_void(name)) {
      if (name == "script" || name == "style") {
        // Script and style bodies may hold '<' freely, so the scan jumps to the end tag. That tag
        // is left for the next round, which pops the name pushed below.
        size_t end = lower(html.substr(i)).find("</" + name);
        if (end == std::string::npos) return "unclosed <" + name + ">";
        i += end;
      }
      open.push_back(name);
    }
  }
  if (!open.empty()) return "<" + open.back() + "> never closed";
  return "";
}

std::string page_external_reference(const std::string& html) {
  std::string l = lower(html);
  // These match anywhere, even in visible text or script code, so a page that merely shows "src="
  // is reported as well.
  for (const char* bad :
       {"http:", "https:", "ftp:", "file:", "//cdn", "src=", "<link", "@import", "<iframe",
        "<object", "<embed", "xlink:href", "fetch(", "xmlhttprequest"}) {
    if (l.find(bad) != std::string::npos) return bad;
  }
  for (const char* ref : {"href=\"", "url("}) {
    size_t p = 0;
    while ((p = l.find(ref, p)) != std::string::npos) {
      p += std::string(ref).size();
      // Returns the reference with up to 20 characters of its target: href="#b3" passes, while
      // href="a.css" is reported.
      if (l[p] != '#') return std::string(ref) + l.substr(p, 20);
    }
  }
  return "";
}

// The opening tag must match byte for byte. A missing tag gives JSON null and bad JSON gives a
// discarded value instead of an exception; neither is an object, so callers test is_object().
nlohmann::json page_data(const std::string& html) {
  const std::string open = "<script type=\"application/json\" id=\"tape-data\">";
  size_t a = html.find(open);
  if (a == std::string::npos) return nullptr;
  a += open.size();
  size_t b = html.find("</script>", a);
  if (b == std::string::npos) return nullptr;
  return nlohmann::json::parse(html.substr(a, b - a), nullptr, false);
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty, or
// the search would never move on.
size_t count_of(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + part.size())) ++n;
  return n;
}
