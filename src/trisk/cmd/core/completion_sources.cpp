/*
 * Supplies shell completion candidates from the cluster and the kubeconfig. Each factory method
 * returns a closure holding its own copy of the sources, so it can outlive the object it came
 * from. When run, closures for namespaced objects first settle the namespace with
 * target_namespace, fetch values through list, and hand them with the typed prefix to
 * cli::matching. A failed lookup yields no candidates instead of an error. The free functions at
 * the end attach such closures to the subcommands of a group.
 */
#include "trisk/cmd/core/completion_sources.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "kube/typed.h"
#include "trisk/cmd/core/namespace_flags.h"

namespace trisk::cmd::core {

namespace {

// std::unique removes only neighbouring duplicates, so the sort must come first: b, a, b becomes
// a, b.
void sort_unique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// The string at `at` in an item; "" when it is missing or not a string.
std::string text_at(const kube::Json& item, const char* at) {
  const kube::Json::json_pointer pointer(at);
  // at() throws on a missing path, so the path is checked before it is read.
  if (!item.is_object() || !item.contains(pointer)) return "";
  const kube::Json& node = item.at(pointer);
  return node.is_string() ? node.get<std::string>() : "";
}

// The value the flag `name` was given on the line ("" when it was not).
std::string flag_text(cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.flag(name);
  // A flag left at its default counts as not given, so a default is never taken for the user's
  // choice.
  if (f == nullptr || !f->changed) return "";
  return f->value->string();
}

}  // namespace

CompletionSources::CompletionSources(std::shared_ptr<ConfigFactory> config, ClientBuilder builder,
                                     std::chrono::milliseconds deadline)
    : config_(std::move(config)), builder_(std::move(builder)), deadline_(deadline) {}

std::vector<std::string> CompletionSources::list(
    const kube::GroupVersionResource& gvr, const std::string& ns, const kube::ListOptions& options,
    const std::function<std::string(const kube::Json&)>& pick) const {
  std::vector<std::string> out;
  // The whole lookup is inside the try, from loading the configuration to reading the last item. A
  // failure halfway through the list also drops the values gathered so far, so a partial list is
  // never offered.
  try {
    kube::RestConfig config = config_->rest_config();
    // One request, bounded as a whole; a refusal is no reason to try again while a user waits
    // at the prompt, so the client is the plain one, without the commands' retries.
    config.timeout = deadline_;
    config.discard_warnings = true;
    std::shared_ptr<kube::Client> client = builder_(config);
    client->resource(gvr, ns)->list_each(options, [&](kube::Json&& item) {
      std::string value = pick(item);
      // An empty string is how pick rejects an item; versions() relies on this to drop items of
      // other packages.
      if (!value.empty()) out.push_back(std::move(value));
    });
  } catch (const std::exception&) {
    // No cluster, no rights, a bad kubeconfig or answer: no candidates, and no error text.
    return {};
  }
  // Several items can give the same value: three versions of one package yield its name three
  // times, and one is kept.
  sort_unique(out);
  return out;
}

std::vector<std::string> CompletionSources::names(const kube::GroupVersionResource& gvr,
                                                  const std::string& ns) const {
  return list(gvr, ns, {}, [](const kube::Json& item) { return text_at(item, "/metadata/name"); });
}

std::vector<std::string> CompletionSources::packages(const std::string& ns) const {
  return list(kube::gvrs::kPackages, ns, {},
              [](const kube::Json& item) { return text_at(item, "/spec/refName"); });
}

std::vector<std::string> CompletionSources::versions(const std::string& package,
                                                     const std::string& ns) const {
  kube::ListOptions options;
  options.field_selector = "spec.refName=" + package;
  // The lambda may hold package by reference because list() is done with it before returning.
  return list(kube::gvrs::kPackages, ns, options, [&](const kube::Json& item) {
    // The selector already narrows the list; a server that ignores it is not trusted for it.
    if (text_at(item, "/spec/refName") != package) return std::string();
    return text_at(item, "/spec/version");
  });
}

// Contexts come from the configuration alone, so no client is built and the deadline plays no
// part.
std::vector<std::string> CompletionSources::contexts() const {
  try {
    std::vector<std::string> out = config_->context_names();
    sort_unique(out);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// Three outcomes must be kept apart: an empty string means all namespaces, a name means that one,
// and nullopt means the namespace is unknown and callers offer nothing. Treating nullopt as empty
// would list across the whole cluster.
std::optional<std::string> CompletionSources::target_namespace(cli::Command& cmd) {
  if (cli::Flag* all = cmd.flag("all-namespaces"); all && all->changed) {
    // An explicit --all-namespaces=false is also marked changed, so the value is compared too;
    // false falls through to the namespace flag.
    if (all->value->string() == "true") return std::string();
  }
  cli::Flag* f = cmd.flag("namespace");
  // The cast gives null for a missing flag or for one whose value is of another type, since only
  // this type offers resolve() and name().
  auto* value = f ? dynamic_cast<NamespaceNameFlag*>(f->value.get()) : nullptr;
  if (value == nullptr) return std::nullopt;
  try {
    // The name is read only after this call, which settles it from the sources listed below.
    value->resolve();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Empty: neither the line, the variable nor a readable kubeconfig names one.
  if (value->name().empty()) return std::nullopt;
  return value->name();
}

cli::CompletionFunc CompletionSources::object_names(kube::GroupVersionResource gvr) const {
  // *this is captured by value; capturing the pointer would leave the closure dangling once the
  // sources object is gone.
  return [self = *this, gvr = std::move(gvr)](cli::Command& cmd, const cli::Args&,
                                              std::string_view prefix) {
    std::optional<std::string> ns = target_namespace(cmd);
    // No request is made without a namespace, and the directive keeps the shell from offering file
    // names instead.
    if (!ns) return cli::Completions{{}, cli::kCompNoFileComp};
    return cli::matching(self.names(gvr, *ns), prefix);
  };
}

cli::CompletionFunc CompletionSources::package_names() const {
  return [self = *this](cli::Command& cmd, const cli::Args&, std::string_view prefix) {
    std::optional<std::string> ns = target_namespace(cmd);
    if (!ns) return cli::Completions{{}, cli::kCompNoFileComp};
    return cli::matching(self.packages(*ns), prefix);
  };
}

cli::CompletionFunc CompletionSources::package_names_or_versions() const {
  return [self = *this](cli::Command& cmd, const cli::Args&, std::string_view prefix) {
    std::optional<std::string> ns = target_namespace(cmd);
    if (!ns) return cli::Completions{{}, cli::kCompNoFileComp};
    // The slash decides what is being completed. For "pkg" package names are offered; for "pkg/1."
    // the package is "pkg", and versions 1.0.0 and 2.0.0 become "pkg/1.0.0" and "pkg/2.0.0" before
    // matching.
    const size_t slash = prefix.find('/');
    if (slash == std::string_view::npos) return cli::matching(self.packages(*ns), prefix);
    const std::string package(prefix.substr(0, slash));
    std::vector<std::string> values;
    for (const std::string& version : self.versions(package, *ns)) {
      // The package is put back in front because the prefix still contains it; a bare version
      // would not match.
      values.push_back(package + "/" + version);
    }
    return cli::matching(values, prefix);
  };
}

cli::CompletionFunc CompletionSources::package_versions(std::string package_flag) const {
  return [self = *this, package_flag = std::move(package_flag)](cli::Command& cmd, const cli::Args&,
                                                                std::string_view prefix) {
    const std::string package = flag_text(cmd, package_flag);
    std::optional<std::string> ns = target_namespace(cmd);
    // Versions make sense only for a known package, so nothing is fetched until its flag has been
    // given on the line.
    if (package.empty() || !ns) return cli::Completions{{}, cli::kCompNoFileComp};
    return cli::matching(self.versions(package, *ns), prefix);
  };
}

cli::CompletionFunc CompletionSources::namespace_names() const {
  return [self = *this](cli::Command&, const cli::Args&, std::string_view prefix) {
    // Namespaces are not themselves namespaced, so the namespace passed is empty and the command's
    // own flags are not consulted.
    return cli::matching(self.names(kube::gvrs::kNamespaces, ""), prefix);
  };
}

cli::CompletionFunc CompletionSources::context_names() const {
  return [self = *this](cli::Command&, const cli::Args&, std::string_view prefix) {
    return cli::matching(self.contexts(), prefix);
  };
}

cli::CompletionFunc first_argument(cli::CompletionFunc fn) {
  return [fn = std::move(fn)](cli::Command& cmd, const cli::Args& args, std::string_view prefix) {
    // args holds the arguments before the word being completed; once one is there, fn is not
    // called and no lookup is made.
    if (!args.empty()) return cli::Completions{{}, cli::kCompNoFileComp};
    return fn(cmd, args, prefix);
  };
}

void complete_args_of(cli::Command& group, std::initializer_list<std::string_view> names,
                      const cli::CompletionFunc& fn) {
  for (std::string_view name : names) {
    // A name without a matching child is skipped, and each command found gets its own copy of the
    // function.
    if (cli::Command* cmd = group.find_child(name)) cmd->valid_args_function = first_argument(fn);
  }
}

void complete_flag_of(cli::Command& group, std::initializer_list<std::string_view> names,
                      const std::string& flag, const cli::CompletionFunc& fn) {
  for (std::string_view name : names) {
    cli::Command* cmd = group.find_child(name);
    // The flag is looked up first, so commands in the list that lack it are passed over.
    if (cmd != nullptr && cmd->flag(flag) != nullptr) cmd->register_flag_completion(flag, fn);
  }
}

}  // namespace trisk::cmd::core
