#pragma once
// The page bundle is addressed by request paths. Both the desktop host (serving from the table
// compiled into the executable) and the reference server (serving a folder to browsers) answer a
// path with the first bundle entry that exists among a fixed list of candidates.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnholm::bundle {

// Decodes %XX escapes, drops the query and fragment, and returns the path as a bundle key
// ("/a/b.js"). Returns nothing for a path that could reach outside the bundle: a ".." or "."
// segment (encoded or not), a backslash, a NUL byte, or a malformed escape.
std::optional<std::string> normalize_bundle_path(std::string_view request_path);

// The keys to try, in order: the path itself ("/" means "/index.html"), the path + ".html",
// the path + "/index.html", and finally "/index.html". Duplicates are removed.
std::vector<std::string> bundle_candidates(std::string_view normalized_path);

// Runs the lookup against `exists`; returns the first key that exists, or nothing.
std::optional<std::string> bundle_lookup(std::string_view request_path,
                                         const std::function<bool(const std::string&)>& exists);

// Content type by file extension, for everything the bundle carries.
std::string_view content_type_for(std::string_view path);

}  // namespace tarnholm::bundle
