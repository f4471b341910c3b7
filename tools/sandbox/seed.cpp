/*
 * Fills a store with starting objects: the basic namespaces and one ready node, or a numbered
 * series of PackageInstalls for listing large collections. Both functions write straight to the
 * store, without going through HTTP. An object that create() reports as already existing is
 * accepted, while any other error is passed on to the caller.
 */
#include <fmt/format.h>

#include "kinds/kinds.h"
#include "kube/errors.h"
#include "kube/typed.h"
#include "server.h"

namespace sandbox {

namespace memstore = kube::memstore;
using kube::Json;

using kube::gvrs::kNamespaces;
using kube::gvrs::kNodes;

void seed_cluster(memstore::Store& store) {
  for (const char* ns : {"default", "kube-public", "kube-system"}) {
    try {
      store.create(kNamespaces, "", Json{{"metadata", {{"name", ns}}}});
    } catch (const base::Error& e) {
      if (!kube::is_already_exists(e)) throw;
    }
  }
  // The extra pair of braces around the conditions and around each address makes an array of
  // objects; with one pair fewer, a list of string pairs would be read as a single object.
  Json node = {{"apiVersion", "v1"},
               {"kind", "Node"},
               {"metadata",
                {{"name", "sandbox"},
                 {"labels",
                  {{"kubernetes.io/hostname", "sandbox"},
                   {"kubernetes.io/os", "linux"},
                   {"kubernetes.io/arch", "amd64"},
                   {"node-role.kubernetes.io/control-plane", ""}}}}},
               {"spec", Json::object()},
               {"status",
                {{"conditions",
                  {{{"type", "Ready"},
                    {"status", "True"},
                    {"reason", "KubeletReady"},
                    {"message", "sandbox node is ready"}}}},
                 {"addresses",
                  {{{"type", "InternalIP"}, {"address", "127.0.0.1"}},
                   {{"type", "Hostname"}, {"address", "sandbox"}}}},
                 {"nodeInfo",
                  {{"kubeletVersion", "v1.32.0-sandbox"},
                   {"osImage", "sandbox"},
                   {"operatingSystem", "linux"},
                   {"architecture", "amd64"},
                   {"containerRuntimeVersion", "none"},
                   {"kernelVersion", ""}}}}}};
  try {
    store.create(kNodes, "", node);
  } catch (const base::Error& e) {
    if (!kube::is_already_exists(e)) throw;
  }
}

// Names follow from the index alone, with 100 objects to a namespace: i = 250 gives pkgi-00250 in
// bench-002. The widths are minimums, so larger numbers just grow longer. A count of zero adds
// nothing.
void seed_packageinstalls(memstore::Store& store, std::int64_t count) {
  const std::int64_t per_namespace = 100;
  for (std::int64_t i = 0; i < count; ++i) {
    std::string ns = fmt::format("bench-{:03}", i / per_namespace);
    // True for the first index of each block of 100, so a namespace is created once per run and
    // before the objects in it.
    if (i % per_namespace == 0) {
      try {
        store.create(kNamespaces, "", Json{{"metadata", {{"name", ns}}}});
      } catch (const base::Error& e) {
        // The namespace may already be there, for instance from a loaded state that was seeded
        // before.
        if (!kube::is_already_exists(e)) throw;
      }
    }
    std::string name = fmt::format("pkgi-{:05}", i);
    // The object is added with its status filled in, so it reads as successfully reconciled from
    // the start.
    store.add(
        Json{{"apiVersion", kinds::kPackageInstall.api_version},
             {"kind", kinds::kPackageInstall.kind},
             {"metadata",
              {{"name", name},
               {"namespace", ns},
               {"labels", {{"bench", "list"}}},
               {"annotations", {{"packaging.ostrim.dev/package", name + "-" + ns}}},
               {"finalizers", {"finalizers.packageinstall.packaging.ostrim.dev/delete"}}}},
             {"spec",
              {{"serviceAccountName", name + "-" + ns + "-sa"},
               {"packageRef",
                {{"refName", "web.example.com"}, {"versionSelection", {{"constraints", "1.2.0"}}}}},
               {"values", {{{"secretRef", {{"name", name + "-" + ns + "-values"}}}}}}}},
             {"status",
              {{"conditions", {{{"type", "ReconcileSucceeded"}, {"status", "True"}}}},
               {"friendlyDescription", "Reconcile succeeded"},
               {"observedGeneration", 1},
               {"version", "1.2.0"},
               {"lastAttemptedVersion", "1.2.0"}}}});
  }
}

}  // namespace sandbox
