/*
 * Splits paths at "/" and judges them as text, without resolving links or "..". The views handed
 * back point into the caller's text, so that text must outlive them. Comparisons go through
 * components(), so spelling differences it drops do not count.
 */
#include "core/base/base_path.h"

namespace morrowen {

bool is_plain_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    const std::string_view c = rel.substr(start, end - start);
    // A trailing slash fails here too: for "a/" the second round starts at 2, the end of the text,
    // and finds an empty component.
    if (c.empty() || c == "." || c == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view without_trailing_slash(std::string_view rel) {
  if (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  return rel;
}

std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    // The empty piece before a leading "/" is dropped, its root already added above: "/a//./b/"
    // gives "/", "a", "b", while "./a" keeps its first ".".
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool path_is_inside(std::string_view inner, std::string_view outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  // Equal lengths are refused as well, which is what keeps a path from being inside itself.
  if (in.size() <= out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (in[i] != out[i]) return false;
  return true;
}

}  // namespace morrowen
