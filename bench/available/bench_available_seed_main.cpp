// bench-available-seed: creates N PackageMetadatas and N Packages (one version per package, 100
// packages per namespace, namespaces "bench-000"...) through the project's client library, for
// the `package available list` benchmark.
//
//   bench-available-seed --kubeconfig PATH [--count N] [--threads T]

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "kube/client.h"
#include "kube/errors.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/typed.h"

namespace {

// Both ns_of and the stride of main's namespace loop use this value, so each index falls in a
// namespace that was created beforehand.
constexpr std::int64_t kPerNamespace = 100;

// Integer division groups the indexes: 0 to 99 give bench-000, 100 to 199 give bench-001. The
// width is a minimum, so longer numbers are not cut.
std::string ns_of(std::int64_t i) { return fmt::format("bench-{:03}", i / kPerNamespace); }

kube::Json metadata(std::int64_t i) {
  // Must stay the same format as ref in package(), whose refName has to match this name.
  std::string name = fmt::format("pkg-{:05}.bench.example.com", i);
  return {{"apiVersion", "data.packaging.ostrim.dev/v1alpha1"},
          {"kind", "PackageMetadata"},
          {"metadata", {{"name", name}, {"namespace", ns_of(i)}}},
          {"spec",
           {{"displayName", fmt::format("Package {:05}", i)},
            {"shortDescription", "A package made for the listing benchmark"},
            {"longDescription",
             "A package made for the listing benchmark; its text is about as long as a real "
             "package's description."},
            {"providerName", "Bench"},
            {"maintainers", {{{"name", "Bench Maintainer"}}}},
            {"categories", {"bench", "example"}}}}};
}

kube::Json package(std::int64_t i) {
  std::string ref = fmt::format("pkg-{:05}.bench.example.com", i);
  // Versions repeat every 50 indexes, but the object name stays unique through ref: index 123
  // gives version 1.23.0 and the name pkg-00123.bench.example.com.1.23.0.
  std::string version = fmt::format("1.{}.0", i % 50);
  return {{"apiVersion", "data.packaging.ostrim.dev/v1alpha1"},
          {"kind", "Package"},
          {"metadata", {{"name", ref + "." + version}, {"namespace", ns_of(i)}}},
          {"spec",
           {{"refName", ref},
            {"version", version},
            {"releasedAt", "2026-01-02T03:04:05Z"},
            {"licenses", {"Apache-2.0"}},
            {"template",
             {{"spec",
               {{"fetch", {{{"hurlexBundle", {{"image", "registry.example.com/bench/" + ref}}}}}},
                {"template", {{{"zub", kube::Json::object()}}}},
                {"deploy", {{{"plon", kube::Json::object()}}}}}}}},
            {"valuesSchema",
             {{"openAPIv3",
               {{"type", "object"},
                {"properties",
                 {{"replicas", {{"type", "integer"}, {"default", 1}}},
                  {"name", {{"type", "string"}, {"description", "Name of the thing"}}}}}}}}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string kubeconfig;
    std::int64_t count = 10000;
    int threads = 8;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--kubeconfig" && i + 1 < argc) {
        kubeconfig = argv[++i];
      } else if (arg == "--count" && i + 1 < argc) {
        count = std::stoll(argv[++i]);
      } else if (arg == "--threads" && i + 1 < argc) {
        threads = std::stoi(argv[++i]);
      } else {
        throw base::Error(
            "usage: bench-available-seed --kubeconfig PATH [--count N] [--threads T]");
      }
    }
    if (kubeconfig.empty())
      throw base::Error("usage: bench-available-seed --kubeconfig PATH [--count N] [--threads T]");
    kube::RestConfig config =
        kube::direct_rest_config(kube::load_kubeconfig_file(kubeconfig), kube::ConfigOverrides{});
    // High limits keep the client's own request throttling from setting the pace of the seeding.
    config.qps = 100000;
    config.burst = 100000;
    auto client = kube::new_http_client(config);
    // The namespaces must exist before the workers start, since the objects are created inside
    // them. A count of 250 visits 0, 100 and 200, and so makes bench-000 to bench-002.
    for (std::int64_t i = 0; i < count; i += kPerNamespace) {
      try {
        client->resource(kube::gvrs::kNamespaces)
            ->create(kube::Json{{"metadata", {{"name", ns_of(i)}}}});
      } catch (const base::Error& e) {
        // A namespace left from an earlier run is accepted; any other error ends the run.
        if (!kube::is_already_exists(e)) throw;
      }
    }
    std::atomic<std::int64_t> next{0};
    // One slot per worker, sized before the threads start, so each writes its own element without
    // a lock.
    std::vector<std::string> errors(threads);
    {
      // Leaving this block joins the jthreads, so errors is read only after the last write to it.
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          try {
            // The atomic increment hands each index to exactly one worker, and a faster worker
            // simply takes more of them.
            for (std::int64_t i = next++; i < count; i = next++) {
              client->resource(kube::gvrs::kPackageMetadatas, ns_of(i))->create(metadata(i));
              client->resource(kube::gvrs::kPackages, ns_of(i))->create(package(i));
            }
          } catch (const std::exception& e) {
            // An exception that left the thread function would terminate the process, so its text
            // is kept for main to throw again.
            errors[t] = e.what();
            // Moves the counter to the end, so the other workers stop after the item they are on.
            next = count;
          }
        });
      }
    }
    // With several failures, the one reported is that of the lowest worker number, not the
    // earliest in time.
    for (const auto& e : errors) {
      if (!e.empty()) throw base::Error(e);
    }
    std::cerr << count << " packages\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
