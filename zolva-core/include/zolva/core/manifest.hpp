// What a sender offers and what a receiver accepts as a path.
//
// manifest::build turns the paths a user dropped or picked into the Manifest that travels in the
// offer, plus the absolute local path of every offered file (sending side only). A receiver runs
// validate_manifest before anything touches its disk; is_safe_relative is the per-path rule.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zolva/base/error.hpp"
#include "zolva/core/protocol.hpp"

namespace zolva::core {

// A Manifest and, parallel to its files, each file's absolute source path (same order and count).
struct SourceManifest {
  Manifest manifest;
  std::vector<std::filesystem::path> sources;
};

namespace manifest {

// Walks the given paths (blocking: run it on the pool for blocking work). Any failure aborts the
// whole build, so a sender never offers a partial selection.
base::Result<SourceManifest> build(const std::vector<std::filesystem::path>& paths);

// One path component as text, invalid UTF-8 replaced by U+FFFD.
std::string rel_to_string(const std::filesystem::path& component);

}  // namespace manifest

// Fails with "unsafe path in manifest: {}" for the first path is_safe_relative rejects (files
// first, then folders), or "empty transfer" when there is neither a file nor a folder.
base::Result<void> validate_manifest(const Manifest& manifest);

// True for a relative path that stays inside the folder it is joined to: not empty, no leading
// '/' or '\', no NUL, no drive-style "x:" prefix, no empty, "." or ".." component ('/' and '\'
// both separate components).
bool is_safe_relative(std::string_view path);

// The i-th numbered form of a name that is taken: "report (2).pdf" for report.pdf, the number
// before the last extension of a file and after the whole name of a folder or of a name whose
// only dot leads ("notes.old (2)", ".hidden (2)").
std::string numbered_name(const std::string& name, bool folder, int i);

// The last component of a path as text (invalid UTF-8 replaced), or "untitled" when there is
// none (the root, or a path ending in "..").
std::string file_name_of(const std::filesystem::path& path);

}  // namespace zolva::core
