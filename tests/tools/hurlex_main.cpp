// Stand-in for the bundle tool: `hurlex push -b IMAGE:TAG -f DIR [-f DIR...] --tty=true` copies the
// files of the given directories (a file given with -f lands under its own name) into the directory
// registry as <root>/<authority>/<repository>/<tag>/ (replacing that tag) and prints the pushed
// reference with the content's digest on a "Pushed" line. Without a directory registry, a bundle
// for the OCI registry on this machine (127.0.0.1:PORT) is pushed there as a one-layer image
// (skopeo) and the manifest digest printed.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "pkg/imageref/imageref.h"
#include "standin_support.h"

namespace fs = std::filesystem;

namespace {

int body(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "push")
    standin::fail("expected the command push (only push is supported)");
  std::string bundle;
  std::vector<std::string> files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) standin::fail("flag " + a + " needs a value");
      return args[++i];
    };
    if (a == "-b" || a == "--bundle") {
      bundle = value();
    } else if (a == "-f" || a == "--file") {
      files.push_back(value());
    } else if (a == "--tty=true" || a == "--tty=false" || a == "--tty") {
    } else {
      standin::fail("unknown argument " + a);
    }
  }
  if (bundle.empty()) standin::fail("expected a bundle reference (-b)");
  if (files.empty()) standin::fail("expected at least one file or directory (-f)");
  if (bundle.find('@') != std::string::npos)
    standin::fail("bundle reference must name a tag, not a digest");
  pkg::imageref::Reference ref;
  try {
    ref = pkg::imageref::parse(bundle);
  } catch (const std::exception& e) {
    standin::fail(std::string("parsing bundle reference: ") + e.what());
  }
  const std::string root = standin::registry_root();
  if (root.empty()) {
    // The OCI registry on this machine: gather the files, then push them as one layer.
    standin::TempDir staging("hurlex-push-");
    for (const std::string& f : files) {
      std::error_code ec;
      if (fs::is_directory(f, ec)) {
        std::cout << "dir: " << f << "\n";
        standin::copy_tree(f, staging.path());
        for (const std::string& rel : standin::list_files(f)) std::cout << "file: " << rel << "\n";
      } else if (fs::is_regular_file(f, ec)) {
        std::cout << "file: " << fs::path(f).filename().string() << "\n";
        standin::write_file((fs::path(staging.path()) / fs::path(f).filename()).string(),
                            standin::read_file(f));
      } else {
        standin::fail("no such file or directory: " + f);
      }
    }
    const std::string digest = standin::registry_push(bundle, staging.path());
    std::cout << "Pushed '" << ref.registry << "/" << ref.repository << "@" << digest << "'\n"
              << "Succeeded\n";
    return 0;
  }

  const fs::path repo = fs::path(root) / ref.registry / ref.repository;
  std::error_code ec;
  fs::create_directories(repo, ec);
  if (ec) standin::fail("creating " + repo.string() + ": " + ec.message());
  // Stage next to the tag, then swap it in, so a failed push leaves the old content.
  const fs::path staging = repo / (".push-" + ref.tag + "-" + std::to_string(::getpid()));
  fs::remove_all(staging, ec);
  for (const std::string& f : files) {
    if (fs::is_directory(f, ec)) {
      std::cout << "dir: " << f << "\n";
      standin::copy_tree(f, staging.string());
      for (const std::string& rel : standin::list_files(f)) std::cout << "file: " << rel << "\n";
    } else if (fs::is_regular_file(f, ec)) {
      std::cout << "file: " << fs::path(f).filename().string() << "\n";
      fs::create_directories(staging, ec);
      standin::write_file((staging / fs::path(f).filename()).string(), standin::read_file(f));
    } else {
      fs::remove_all(staging, ec);
      standin::fail("no such file or directory: " + f);
    }
  }
  fs::create_directories(staging, ec);
  const std::string digest = standin::tree_digest(staging.string());
  const fs::path target = repo / ref.tag;
  fs::remove_all(target, ec);
  fs::rename(staging, target, ec);
  if (ec) standin::fail("storing the bundle: " + ec.message());
  std::cout << "Pushed '" << ref.registry << "/" << ref.repository << "@" << digest << "'\n"
            << "Succeeded\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return standin::run_main("hurlex", argc, argv, body); }
