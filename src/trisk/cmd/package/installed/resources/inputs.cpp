/*
 * Reads the values file and the overlay arguments, checks that they parse as YAML and hands back
 * their bytes unchanged. Standard input goes through one cached read, so "-" can serve as values
 * file and overlay on the same Inputs. Overlay arguments become a map from a numbered key to
 * contents, with directories listed by walk() and filtered by extension. Failures surface as
 * base::Error with the path or step put in front.
 */
#include "trisk/cmd/package/installed/resources/inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "base/error.h"
#include "base/files.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::installed::resources {
namespace {

namespace fs = std::filesystem;

std::string read_all_stdin() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) throw base::Error("read standard input: input/output error");
  return text;
}

// Throws a base::Error naming `what` when `bytes` is not a YAML stream. The files may hold
// secrets, so the text gives the position and the kind of fault, never what the file says there.
void check_yaml(const std::string& what, const std::string& bytes) {
  try {
    (void)yaml::parse_all(bytes, yaml::ReadOptions{.echo_content = false});
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("{}: {}", what, e.message()));
  }
}

bool yaml_extension(const fs::path& p) {
  auto ext = p.extension().string();
  return ext == ".yaml" || ext == ".yml";
}

std::string read_overlay(const std::string& path) {
  std::string bytes;
  try {
    bytes = base::read_file(path);
    check_yaml(path, bytes);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Reading file: {}");
  }
  return bytes;
}

// Regular entries of a directory tree with their paths relative to `root`, in the lexical order of
// a depth-first walk.
void walk(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // Uses the error_code forms, so a failure to open or to advance ends the loop and is reported
  // below with the root's path.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    throw base::Error(
        fmt::format("Recursing through directory: {}: {}", root.string(), ec.message()));
  }
  // The iterator gives entries in no fixed order; sorting makes the result, and which error comes
  // first, repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::error_code sec;
    // Looks at the link itself, so a symbolic link to a directory is listed as an entry and not
    // followed, which rules out endless loops.
    if (e.symlink_status(sec).type() == fs::file_type::directory) {
      walk(root, e.path(), out);
    } else {
      out.push_back(e.path().lexically_relative(root).string());
    }
  }
}

}  // namespace

Inputs::Inputs(StdinReader read_stdin)
    : read_stdin_(read_stdin ? std::move(read_stdin) : StdinReader(read_all_stdin)) {}

std::string Inputs::stdin_text() {
  // The stream can be consumed only once. If the reader throws, stdin_ stays empty.
  if (!stdin_) stdin_ = read_stdin_();
  return *stdin_;
}

std::string Inputs::values_file(const std::string& path) {
  try {
    std::string bytes = path == "-" ? stdin_text() : base::read_file(path);
    check_yaml("not valid YAML", bytes);
    return bytes;
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Reading data values file '{}': {}", path, e.message()));
  }
}

std::map<std::string, std::string> Inputs::overlay_files(const std::vector<std::string>& args) {
  std::map<std::string, std::string> data;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-") {
      std::string bytes;
      try {
        bytes = stdin_text();
        check_yaml("standard input", bytes);
      } catch (const base::Error& e) {
        throw base::wrap(e, "Reading file: {}");
      }
      data[fmt::format("{:04d}-stdin.yaml", i)] = std::move(bytes);
      continue;
    }
    std::error_code ec;
    auto st = fs::status(arg, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      throw base::Error(fmt::format("Checking file '{}'", arg));
    }
    if (st.type() == fs::file_type::directory) {
      std::vector<std::string> entries;
      walk(fs::path(arg), fs::path(arg), entries);
      for (const auto& rel : entries) {
        fs::path p(rel);
        // The order of these checks matters: nested files with other extensions are ignored, while
        // a nested YAML file is an error, even below a directory whose name starts with a dot.
        if (!yaml_extension(p)) continue;
        if (rel.find('/') != std::string::npos) {
          throw base::Error("Nested directories are not supported by `--zub-overlay-file`");
        }
        if (rel.starts_with(".")) continue;
        data[fmt::format("{:04d}-{}", i, rel)] = read_overlay((fs::path(arg) / rel).string());
      }
      continue;
    }
    if (!yaml_extension(fs::path(arg))) continue;
    // The position keeps equal file names apart: a/x.yml and b/x.yml become 0000-x.yml and
    // 0001-x.yml.
    data[fmt::format("{:04d}-{}", i, fs::path(arg).filename().string())] = read_overlay(arg);
  }
  return data;
}

}  // namespace trisk::cmd::package::installed::resources
