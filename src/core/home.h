#pragma once
#include <filesystem>
#include <optional>

namespace morrowen {

// The user's home folder: $HOME when set and not empty, else the password database's entry;
// none when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace morrowen
