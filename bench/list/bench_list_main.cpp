// bench-list: lists every PackageInstall across namespaces through the project's client library
// and writes the list as JSON to stdout, the same work as `kubectl get packageinstalls -A -o json`.
//
//   bench-list --kubeconfig PATH [--chunk N] [--walk elements|documents|stream]
//
// --chunk N asks for pages of N items (0, the default, asks for one response).
// --walk lists without writing the list: each item's name is read and counted, the items come from
// kube::list_paged_elements (pages of 500 fetched ahead, items as parsed elements),
// kube::list_paged (the same, items as documents) or one list_each (one request, items split and
// decoded as they arrive): the client's own cost of a list, for CPU figures.

#include <cstdio>
#include <iostream>
#include <string>

#include "base/error.h"
#include "kube/client.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/list_pages.h"
#include "kube/typed.h"

namespace {

// The number of items listed and the sum of their names' lengths (read, so the walk is not idle).
struct Walked {
  std::size_t items = 0;
  std::size_t name_bytes = 0;
};

Walked walk(kube::ResourceInterface& resource, const std::string& how) {
  Walked out;
  auto document = [&](kube::Json&& item) {
    ++out.items;
    out.name_bytes += kube::object_name(item).size();
  };
  if (how == "elements") {
    kube::list_paged_elements(resource, {}, [&](simdjson::dom::element item) {
      ++out.items;
      std::string_view name;
      if (item["metadata"]["name"].get(name) == simdjson::SUCCESS) out.name_bytes += name.size();
    });
  } else if (how == "documents") {
    kube::list_paged(resource, {}, document);
  } else if (how == "stream") {
    resource.list_each({}, document);
  } else {
    throw base::errorf("--walk takes elements, documents or stream, not {}", how);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: bench-list --kubeconfig PATH [--chunk N] [--walk elements|documents|stream]";
  try {
    std::string kubeconfig;
    std::int64_t chunk = 0;
    std::string how;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--kubeconfig" && i + 1 < argc) {
        kubeconfig = argv[++i];
      } else if (arg == "--chunk" && i + 1 < argc) {
        chunk = std::stoll(argv[++i]);
      } else if (arg == "--walk" && i + 1 < argc) {
        how = argv[++i];
      } else {
        throw base::Error(kUsage);
      }
    }
    if (kubeconfig.empty()) throw base::Error(kUsage);
    kube::RestConfig config =
        kube::direct_rest_config(kube::load_kubeconfig_file(kubeconfig), kube::ConfigOverrides{});
    config.qps = 1000;
    config.burst = 1000;
    auto client = kube::new_http_client(config);
    auto resource = client->resource(kube::gvrs::kPackageInstalls, "");
    if (!how.empty()) {
      const Walked walked = walk(*resource, how);
      std::fprintf(stderr, "%zu items, %zu bytes of names\n", walked.items, walked.name_bytes);
      return 0;
    }
    kube::ListOptions options;
    options.limit = chunk;
    kube::Json all = resource->list(options);
    while (all["metadata"].contains("continue") &&
           !all["metadata"]["continue"].get<std::string>().empty()) {
      options.continue_token = all["metadata"]["continue"];
      kube::Json page = resource->list(options);
      for (auto& item : page["items"]) all["items"].push_back(std::move(item));
      all["metadata"] = page["metadata"];
    }
    all["metadata"].erase("continue");
    all["metadata"].erase("remainingItemCount");
    std::string out = all.dump(4);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
    std::fprintf(stderr, "%zu items\n", all["items"].size());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
