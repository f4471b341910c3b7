// bench-list: lists every PackageInstall across namespaces through the project's client library
// and writes the list as JSON to stdout, the same work as `kubectl get packageinstalls -A -o json`.
//
//   bench-list --kubeconfig PATH [--chunk N]
//
// --chunk N asks for pages of N items (0, the default, asks for one response).

#include <cstdio>
#include <iostream>
#include <string>

#include "base/error.h"
#include "kube/client.h"
#include "kube/http_client.h"
#include "kube/kubeconfig.h"
#include "kube/typed.h"

int main(int argc, char** argv) {
  try {
    std::string kubeconfig;
    std::int64_t chunk = 0;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--kubeconfig" && i + 1 < argc) {
        kubeconfig = argv[++i];
      } else if (arg == "--chunk" && i + 1 < argc) {
        chunk = std::stoll(argv[++i]);
      } else {
        throw base::errorf("usage: bench-list --kubeconfig PATH [--chunk N]");
      }
    }
    if (kubeconfig.empty()) throw base::Error("usage: bench-list --kubeconfig PATH [--chunk N]");
    kube::RestConfig config =
        kube::direct_rest_config(kube::load_kubeconfig_file(kubeconfig), kube::ConfigOverrides{});
    config.qps = 1000;
    config.burst = 1000;
    auto client = kube::new_http_client(config);
    auto resource = client->resource(kube::gvrs::kPackageInstalls, "");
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
