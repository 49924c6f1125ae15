// Forced into every source of the agent (CMakeLists.txt): a path joined or extended with a narrow
// text does not compile. Windows reads such bytes in the ANSI code page, not as UTF-8, so a
// Chinese name would turn into one character per byte. Texts become path elements through
// pathFromUtf8 (base/paths.hpp); ASCII literals ("output", ".part") stay allowed.
// scripts/check-narrow-paths.sh covers the crossings an overload cannot catch.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace inkfold {

template <class T>
concept NarrowPathText = std::same_as<std::remove_cvref_t<T>, std::string> ||
                         std::same_as<std::remove_cvref_t<T>, std::string_view>;

template <NarrowPathText T>
std::filesystem::path operator/(const std::filesystem::path&, const T&) = delete;
template <NarrowPathText T>
std::filesystem::path& operator/=(std::filesystem::path&, const T&) = delete;
template <NarrowPathText T>
std::filesystem::path& operator+=(std::filesystem::path&, const T&) = delete;

}  // namespace inkfold
