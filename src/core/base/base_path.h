#pragma once
// Paths as text: the two questions every caller asks of a path, each answered in one place.
//
// A relative path from the index or from the page names something below a folder's root. It is
// used only when it is "plain": relative, "/"-separated, made of names only (no leading "/", no
// empty, "." or ".." component, no NUL byte), so it can neither leave the root nor name one item
// by two spellings ("a//b" and "a/./b" name a/b on the disk but no entry of a moment).
//
// An absolute folder path (a protected folder, the home or data folder, a candidate) is compared
// with another one component by component, without touching the disk.

#include <string_view>
#include <utility>
#include <vector>

namespace morrowen {

// True for a plain relative path (see above). The empty path is not plain.
bool is_plain_relative_path(std::string_view rel);

// `rel` without one trailing "/": the page may name a folder so ("a/b/"). Only one is taken off, so
// "a//" stays refused by is_plain_relative_path.
std::string_view without_trailing_slash(std::string_view rel);

// The folder part and the last name of a relative path: "a/b/c" → {"a/b", "c"}, "c" → {"", "c"}.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel);

// The components of a folder path: "/" first when it is absolute, then its names. Empty components
// (repeated or trailing separators) and "." components after the first are dropped; ".." is kept.
std::vector<std::string_view> components(std::string_view p);

// Component-wise path relations: repeated and trailing separators are ignored, and "inside" holds
// only at a component boundary ("/a/bc" is not inside "/a/b"). A path is not inside itself.
bool same_path(std::string_view a, std::string_view b);
bool path_is_inside(std::string_view inner, std::string_view outer);

}  // namespace morrowen
