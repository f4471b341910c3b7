/*
 * Turns kubeconfig files or text, or a pod's environment, into a RestConfig and a default
 * namespace. Text is parsed to a JSON tree, each file becomes a Kubeconfig with its paths made
 * absolute, and the files are merged so that earlier ones win. Selection then applies the
 * overrides to pick a context, cluster and user, and validation gathers its complaints before a
 * RestConfig is built. When the sole complaint is a blank cluster, the error carries a tag, which
 * lets a deferred ClientConfig fall back to the pod's service account.
 */
#include "kube/kubeconfig.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <set>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "kube/internal.h"
#include "yaml/yaml.h"

namespace kube {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kEmptyConfigText =
    "no configuration has been provided, try setting KUBERNETES_MASTER environment variable";
// This text doubles as a marker: confirm_usable compares the collected error with it to recognise
// a blank cluster, so validate_cluster must push exactly this constant.
constexpr std::string_view kEmptyClusterText = "cluster has no server defined";
constexpr std::string_view kEmptyConfigTag = "EmptyConfig";

// An absent or null key reads as "", so callers cannot tell "not set" from "set to empty". Numbers
// and booleans are accepted through their JSON text, so a token written as 12345 without quotes
// becomes "12345"; lists and objects throw.
std::string string_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  throw base::errorf("json: cannot unmarshal {} into field \"{}\" of type string", it->type_name(),
                     key);
}

// Besides real booleans, just the exact strings "true" and "false" are accepted; "True" or the
// number 1 throws. An absent or null key means false.
bool bool_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string() && (*it == "true" || *it == "false")) return *it == "true";
  throw base::errorf("json: cannot unmarshal {} into field \"{}\" of type bool", it->type_name(),
                     key);
}

// Returns a reference into `object`, or to a shared static empty object when the key is absent or
// null, so the caller must keep `object` alive while using the result.
const json& object_field(const json& object, const char* key) {
  static const json kEmpty = json::object();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return kEmpty;
  if (!it->is_object()) {
    throw base::errorf("json: cannot unmarshal {} into field \"{}\" of type object",
                       it->type_name(), key);
  }
  return *it;
}

// Returns a copy of the elements, unlike object_field, so callers can loop over the result
// directly. An absent or null key gives an empty list and the loop simply does not run.
std::vector<json> list_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) {
    throw base::errorf("json: cannot unmarshal {} into field \"{}\" of type list", it->type_name(),
                       key);
  }
  return it->get<std::vector<json>>();
}

// The result is the decoded bytes, not the base64 text in the file; direct_rest_config has to
// encode the CA again when it passes it to an exec plugin.
std::string decode_data(const json& object, const char* key) {
  std::string text = string_field(object, key);
  if (text.empty()) return "";
  return base::base64_decode(text);
}

// An empty path must stay empty because the rest of the code reads that as "not set"; joined to
// the base it would turn into the folder itself. Normalising works on the text alone, without
// following symlinks: "../pki/ca.crt" with base "/etc/kube" gives "/etc/pki/ca.crt".
std::string resolve(const std::string& path, std::string_view base) {
  if (path.empty() || base.empty()) return path;
  fs::path p(path);
  if (p.is_absolute()) return path;
  return (fs::path(base) / p).lexically_normal().string();
}

// Builds the plugin settings without judging them: a missing command, version or variable name
// stays "" and is reported later by validate_exec. The command path is not resolved here, since
// this function does not know the base folder; parse_kubeconfig does that afterwards.
ExecConfig parse_exec(const json& exec) {
  ExecConfig out;
  out.command = string_field(exec, "command");
  for (const json& arg : list_field(exec, "args")) {
    // Arguments that are not strings keep their JSON text, so 3 becomes "3" and true becomes
    // "true".
    out.args.push_back(arg.is_string() ? arg.get<std::string>() : arg.dump());
  }
  for (const json& env : list_field(exec, "env")) {
    if (!env.is_object()) continue;
    out.env.emplace_back(string_field(env, "name"), string_field(env, "value"));
  }
  out.api_version = string_field(exec, "apiVersion");
  out.install_hint = string_field(exec, "installHint");
  out.provide_cluster_info = bool_field(exec, "provideClusterInfo");
  out.interactive_mode = string_field(exec, "interactiveMode");
  // Older plugin versions may leave the mode out; v1 plugins must say whether they want stdin.
  if (out.interactive_mode.empty() &&
      (out.api_version == "client.authentication.k8s.io/v1beta1" ||
       out.api_version == "client.authentication.k8s.io/v1alpha1")) {
    out.interactive_mode = "IfAvailable";
  }
  return out;
}

// Reads the kubeconfig list form, where each element pairs a "name" with a body under `item_key`,
// into a map. Elements that are not objects are skipped. A missing body is parsed as an empty
// object, so the name still gets an entry with default fields.
template <typename T, typename F>
void read_named(const json& doc, const char* list_key, const char* item_key,
                std::map<std::string, T>& out, F parse) {
  for (const json& entry : list_field(doc, list_key)) {
    if (!entry.is_object()) continue;
    std::string name = string_field(entry, "name");
    // Within one file the later entry of a name wins, as when decoding into a map.
    out[name] = parse(object_field(entry, item_key));
  }
}

// One error is returned bare, several as "[a, b]". An empty list would give "[]", so callers check
// for errors first.
std::string aggregate(const std::vector<std::string>& errors) {
  if (errors.size() == 1) return errors.front();
  return fmt::format("[{}]", fmt::join(errors, ", "));
}

base::Error invalid_configuration(const std::vector<std::string>& errors) {
  return base::Error("invalid configuration: " + aggregate(errors));
}

// The tag, not the wording, is what is_empty_config_error looks for, and so what decides whether
// the in-cluster fallback is tried.
base::Error empty_config_error() {
  base::Error e("invalid configuration: " + std::string(kEmptyConfigText));
  e.with_tag(std::string(kEmptyConfigTag));
  return e;
}

// The outcome of applying overrides to a Kubeconfig. Names are kept even when the lookup fails, so
// that errors can quote them; the matching entry then stays default-constructed.
struct Selection {
  std::string context_name;
  KubeconfigContext context;
  bool context_exists = false;
  std::string cluster_name;
  KubeconfigCluster cluster;
  std::string user_name;
  KubeconfigAuthInfo user;
};

// Picks the context, cluster and user, failing for names that the overrides require.
Selection select(const Kubeconfig& config, const ConfigOverrides& overrides) {
  Selection s;
  // An override replaces the file's current context. An unknown name from the file is not an error
  // yet; context_exists records it for confirm_usable.
  s.context_name = overrides.context.empty() ? config.current_context : overrides.context;
  if (auto it = config.contexts.find(s.context_name); it != config.contexts.end()) {
    s.context = it->second;
    s.context_exists = true;
  }
  // User and cluster names come from the context unless overridden, so the context has to be
  // looked up first. A name that came from an override must exist and throws here, while an
  // unknown one from the context leaves a blank entry. The user is checked before the context, so
  // with both overrides unknown the user error is the one reported.
  s.user_name = overrides.user.empty() ? s.context.user : overrides.user;
  if (auto it = config.users.find(s.user_name); it != config.users.end()) {
    s.user = it->second;
  } else if (!overrides.user.empty()) {
    throw base::errorf("auth info \"{}\" does not exist", s.user_name);
  }
  if (!s.context_exists && !overrides.context.empty()) {
    throw base::errorf("context \"{}\" does not exist", s.context_name);
  }
  s.cluster_name = overrides.cluster.empty() ? s.context.cluster : overrides.cluster;
  if (auto it = config.clusters.find(s.cluster_name); it != config.clusters.end()) {
    s.cluster = it->second;
  } else if (!overrides.cluster.empty()) {
    throw base::errorf("cluster \"{}\" does not exist", s.cluster_name);
  }
  // Changes the copy of the context held in the selection; the Kubeconfig itself is left as
  // loaded.
  if (!overrides.namespace_name.empty()) s.context.namespace_name = overrides.namespace_name;
  return s;
}

// Appends problems instead of throwing, so one message can list them all. A user with neither
// certificate nor key passes, since other credentials may be in use. Giving a file and inline data
// for the same item counts as an error and stops the configuration from being used.
void validate_client_certificate(const std::string& name, const KubeconfigAuthInfo& user,
                                 std::vector<std::string>& errors) {
  bool has_cert = !user.client_certificate.empty() || !user.client_certificate_data.empty();
  bool has_key = !user.client_key.empty() || !user.client_key_data.empty();
  if (has_cert || has_key) {
    if (!user.client_certificate.empty() && !user.client_certificate_data.empty()) {
      errors.push_back(
          fmt::format("client-cert-data and client-cert are both specified for {}. "
                      "client-cert-data will override.",
                      name));
    }
    if (!user.client_key.empty() && !user.client_key_data.empty()) {
      errors.push_back(fmt::format(
          "client-key-data and client-key are both specified for {}; client-key-data will override",
          name));
    }
    if (!has_key) {
      errors.push_back(
          fmt::format("client-key-data or client-key must be specified for {} to use the "
                      "clientCert authentication "
                      "method.",
                      name));
    } else if (!has_cert) {
      errors.push_back(fmt::format(
          "client-cert-data or client-cert must be specified for {} to use the clientCert "
          "authentication method.",
          name));
    }
    // The file is read just to prove it is readable and its content is dropped. This is skipped
    // when inline data is present, because the data then takes the file's place.
    if (!user.client_certificate.empty() && user.client_certificate_data.empty()) {
      try {
        base::read_file(user.client_certificate);
      } catch (const base::Error& e) {
        errors.push_back(fmt::format("unable to read client-cert {} for {} due to {}",
                                     user.client_certificate, name, e.message()));
      }
    }
    if (!user.client_key.empty() && user.client_key_data.empty()) {
      try {
        base::read_file(user.client_key);
      } catch (const base::Error& e) {
        errors.push_back(fmt::format("unable to read client-key {} for {} due to {}",
                                     user.client_key, name, e.message()));
      }
    }
  }
}

// Does nothing for a user without an exec section. Otherwise each rule is checked independently,
// so a plugin lacking both command and apiVersion yields two errors.
void validate_exec(const std::string& name, const KubeconfigAuthInfo& user,
                   std::vector<std::string>& errors) {
  if (user.exec) {
    if (!user.auth_provider_name.empty()) {
      errors.push_back(fmt::format(
          "authProvider cannot be provided in combination with an exec plugin for {}", name));
    }
    if (user.exec->command.empty()) {
      errors.push_back(
          fmt::format("command must be specified for {} to use exec authentication plugin", name));
    }
    if (user.exec->api_version.empty()) {
      errors.push_back(fmt::format(
          "apiVersion must be specified for {} to use exec authentication plugin", name));
    }
    for (const auto& [env_name, value] : user.exec->env) {
      if (env_name.empty()) {
        errors.push_back(fmt::format(
            "env variable name must be specified for {} to use exec authentication plugin", name));
      }
    }
    const std::string& mode = user.exec->interactive_mode;
    // An empty mode gets this far for versions other than v1beta1 and v1alpha1, for which
    // parse_exec fills in "IfAvailable".
    if (mode.empty()) {
      errors.push_back(fmt::format(
          "interactiveMode must be specified for {} to use exec authentication plugin", name));
    } else if (mode != "Never" && mode != "IfAvailable" && mode != "Always") {
      errors.push_back(fmt::format("invalid interactiveMode for {}: \"{}\"", name, mode));
    }
  }
}

void validate_auth_info(const std::string& name, const KubeconfigAuthInfo& user,
                        std::vector<std::string>& errors) {
  validate_client_certificate(name, user, errors);
  validate_exec(name, user, errors);
}

void validate_cluster(const std::string& name, const KubeconfigCluster& cluster,
                      std::vector<std::string>& errors) {
  // Blank means equal to a default-constructed cluster in every field. A cluster that sets just
  // insecure-skip-tls-verify is not blank: it gets the named "no server found" error below, which
  // does not trigger the in-cluster fallback.
  if (cluster == KubeconfigCluster{}) {
    errors.emplace_back(kEmptyClusterText);
    return;
  }
  if (cluster.server.empty()) {
    errors.push_back(name.empty() ? std::string("default cluster has no server defined")
                                  : fmt::format("no server found for cluster \"{}\"", name));
  }
  if (!cluster.certificate_authority.empty() && !cluster.certificate_authority_data.empty()) {
    errors.push_back(fmt::format(
        "certificate-authority-data and certificate-authority are both specified for {}. "
        "certificate-authority-data will override.",
        name));
  }
  // Unlike the client certificate check, the CA file is read even when inline data is present, so
  // an unreadable file then adds a second error.
  if (!cluster.certificate_authority.empty()) {
    try {
      base::read_file(cluster.certificate_authority);
    } catch (const base::Error& e) {
      errors.push_back(fmt::format("unable to read certificate-authority {} for {} due to {}",
                                   cluster.certificate_authority, name, e.message()));
    }
  }
}

// Validation of a selected configuration; returns the error to throw, if any.
std::optional<base::Error> confirm_usable(const Kubeconfig& config, const Selection& s) {
  std::vector<std::string> errors;
  if (!s.context_name.empty() && !s.context_exists) {
    errors.push_back(
        fmt::format("context was not found for specified context: {}", s.context_name));
  }
  validate_auth_info(s.user_name, s.user, errors);
  validate_cluster(s.cluster_name, s.cluster, errors);
  (void)config;
  // The blank cluster must be the only complaint to count as an empty configuration. If the
  // current context names "x" and no such context exists, there are two errors, so the result is
  // an ordinary "invalid configuration: [..., ...]" and no fallback follows.
  if (errors.size() == 1 && errors.front() == kEmptyClusterText) return empty_config_error();
  if (!errors.empty()) return invalid_configuration(errors);
  return std::nullopt;
}

std::string with_scheme(const std::string& server) {
  if (server.find("://") != std::string::npos) return server;
  return "https://" + server;
}

}  // namespace

Kubeconfig parse_kubeconfig(std::string_view text, std::string_view base_dir) {
  json doc = yaml::parse(text);
  Kubeconfig out;
  // Empty text parses to null and counts as an empty configuration, not as malformed input.
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    throw base::errorf("json: cannot unmarshal {} into Go value of type struct", doc.type_name());
  }
  std::string base;
  // Made absolute once, so that the resolved paths no longer depend on the working directory. With
  // no base folder `base` stays empty and resolve returns paths unchanged.
  if (!base_dir.empty()) base = fs::absolute(fs::path(base_dir)).lexically_normal().string();
  out.current_context = string_field(doc, "current-context");
  read_named(doc, "clusters", "cluster", out.clusters, [&](const json& c) {
    KubeconfigCluster cluster;
    cluster.server = string_field(c, "server");
    cluster.tls_server_name = string_field(c, "tls-server-name");
    cluster.insecure_skip_tls_verify = bool_field(c, "insecure-skip-tls-verify");
    cluster.certificate_authority = resolve(string_field(c, "certificate-authority"), base);
    cluster.certificate_authority_data = decode_data(c, "certificate-authority-data");
    cluster.proxy_url = string_field(c, "proxy-url");
    for (const json& ext : list_field(c, "extensions")) {
      if (ext.is_object())
        cluster.extensions[string_field(ext, "name")] = ext.value("extension", json());
    }
    return cluster;
  });
  read_named(doc, "users", "user", out.users, [&](const json& u) {
    KubeconfigAuthInfo user;
    user.client_certificate = resolve(string_field(u, "client-certificate"), base);
    user.client_certificate_data = decode_data(u, "client-certificate-data");
    user.client_key = resolve(string_field(u, "client-key"), base);
    user.client_key_data = decode_data(u, "client-key-data");
    user.token = string_field(u, "token");
    user.token_file = resolve(string_field(u, "tokenFile"), base);
    user.username = string_field(u, "username");
    user.password = string_field(u, "password");
    user.as = string_field(u, "as");
    const json& exec = object_field(u, "exec");
    // object_field gives the same empty object for a missing section and for an empty one, so
    // presence is tested separately. An empty "exec: {}" thus still creates a plugin entry, which
    // validate_exec then rejects for its missing command.
    if (u.contains("exec") && !u["exec"].is_null()) {
      user.exec = parse_exec(exec);
      // A command with a slash is a path: "./plugin" in a file under /home/u/.kube becomes
      // "/home/u/.kube/plugin". A bare name is left alone, since resolving it would wrongly tie it
      // to the file's folder.
      if (user.exec->command.find('/') != std::string::npos) {
        user.exec->command = resolve(user.exec->command, base);
      }
    }
    const json& provider = object_field(u, "auth-provider");
    // Just the name is kept, enough for validate_exec to refuse the combination with exec and for
    // direct_rest_config to name the provider in its error.
    if (!provider.empty()) user.auth_provider_name = string_field(provider, "name");
    return user;
  });
  read_named(doc, "contexts", "context", out.contexts, [&](const json& c) {
    KubeconfigContext context;
    context.cluster = string_field(c, "cluster");
    context.user = string_field(c, "user");
    context.namespace_name = string_field(c, "namespace");
    return context;
  });
  return out;
}

// The read is outside the try block, so a read failure leaves without the "error loading config
// file" prefix, while parse failures get it. ClientConfig::load relies on checking for that prefix
// to avoid adding it twice. A path without a folder, such as "config", uses "." as its base.
Kubeconfig load_kubeconfig_file(const std::string& path) {
  std::string text = base::read_file(path);
  try {
    return parse_kubeconfig(text, fs::path(path).parent_path().string().empty()
                                      ? std::string(".")
                                      : fs::path(path).parent_path().string());
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("error loading config file \"{}\": {}", path, e.message()), e);
  }
}

// emplace does nothing for a name already present, so entries are never blended: if the first file
// gives user "dev" a token and the second gives "dev" a certificate, the result has the token
// alone.
Kubeconfig merge_kubeconfigs(const std::vector<Kubeconfig>& configs) {
  Kubeconfig out;
  for (const Kubeconfig& config : configs) {
    if (out.current_context.empty()) out.current_context = config.current_context;
    for (const auto& [name, value] : config.clusters) out.clusters.emplace(name, value);
    for (const auto& [name, value] : config.users) out.users.emplace(name, value);
    for (const auto& [name, value] : config.contexts) out.contexts.emplace(name, value);
  }
  return out;
}

LoadingRules LoadingRules::from_environment() {
  LoadingRules rules;
  std::string list = internal::getenv_or("KUBECONFIG");
  std::set<std::string> seen;
  if (!list.empty()) {
    size_t start = 0;
    // The "<=" lets the scan visit an empty last item, and setting start past the end stops it.
    // "a::b:a" yields "a", "", "b" and "a"; the empty item and the repeat are dropped, leaving a,
    // b. A list of just ":" leaves no files, and HOME is not consulted.
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string item = list.substr(start, end - start);
      if (!item.empty() && seen.insert(item).second) rules.precedence.push_back(item);
      start = end + 1;
    }
  } else {
    std::string home = internal::getenv_or("HOME");
    if (!home.empty()) rules.precedence.push_back((fs::path(home) / ".kube" / "config").string());
  }
  return rules;
}

bool in_cluster_possible(const InClusterPaths& paths) {
  if (internal::getenv_or("KUBERNETES_SERVICE_HOST").empty() ||
      internal::getenv_or("KUBERNETES_SERVICE_PORT").empty()) {
    return false;
  }
  std::error_code ec;
  // The error_code overloads keep a failed lookup from throwing; it simply reads as "not in a
  // cluster".
  return fs::exists(paths.token_file, ec) && !fs::is_directory(paths.token_file, ec);
}

RestConfig in_cluster_config(const InClusterPaths& paths) {
  std::string host = internal::getenv_or("KUBERNETES_SERVICE_HOST");
  std::string port = internal::getenv_or("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    throw base::Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig config;
  bool ipv6 = host.find(':') != std::string::npos;
  config.host = "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + port;
  // The token is required, so a read failure is passed on to the caller. Trimming removes a
  // trailing newline, which must not end up in the credential.
  config.bearer_token = std::string(base::trim_space(base::read_file(paths.token_file)));
  config.bearer_token_file = paths.token_file;
  // A missing or unreadable CA leaves the system roots in place, as pods without one expect.
  if (internal::file_exists(paths.ca_file)) config.ca_file = paths.ca_file;
  return config;
}

// An unreadable namespace file is treated like an empty one, so this falls through to "default"
// instead of failing.
std::string in_cluster_namespace(const InClusterPaths& paths) {
  std::string ns = internal::getenv_or("POD_NAMESPACE");
  if (!ns.empty()) return ns;
  try {
    ns = std::string(base::trim_space(base::read_file(paths.namespace_file)));
  } catch (const base::Error&) {
    ns.clear();
  }
  return ns.empty() ? "default" : ns;
}

RestConfig direct_rest_config(const Kubeconfig& config, const ConfigOverrides& overrides) {
  Selection s = select(config, overrides);
  // Validation comes before any field is copied; the code below relies on it for a non-empty
  // server and for inline data and file never both being set.
  if (auto error = confirm_usable(config, s)) throw *error;
  RestConfig out;
  out.host = with_scheme(s.cluster.server);
  out.tls_server_name = s.cluster.tls_server_name;
  out.insecure = s.cluster.insecure_skip_tls_verify;
  out.ca_data = s.cluster.certificate_authority_data;
  // The file is passed on just when there is no inline data, so the result names a single CA
  // source. The certificate and key below follow the same pattern.
  if (out.ca_data.empty()) out.ca_file = s.cluster.certificate_authority;
  out.proxy_url = s.cluster.proxy_url;

  const KubeconfigAuthInfo& user = s.user;
  // An inline token wins and its token file is not read here, though the path is still passed
  // along. With only a file, the token is read now, and a failed read makes the whole call fail.
  if (!user.token.empty()) {
    out.bearer_token = user.token;
    out.bearer_token_file = user.token_file;
  } else if (!user.token_file.empty()) {
    out.bearer_token = std::string(base::trim_space(base::read_file(user.token_file)));
    out.bearer_token_file = user.token_file;
  }
  out.username = user.username;
  out.password = user.password;
  out.impersonate_user = user.as;
  out.cert_data = user.client_certificate_data;
  if (out.cert_data.empty()) out.cert_file = user.client_certificate;
  out.key_data = user.client_key_data;
  if (out.key_data.empty()) out.key_file = user.client_key;
  if (!user.auth_provider_name.empty()) {
    throw base::errorf("no Auth Provider found for name \"{}\"", user.auth_provider_name);
  }
  if (user.exec) {
    ExecConfig exec = *user.exec;
    if (exec.interactive_mode.empty()) exec.interactive_mode = "IfAvailable";
    // Describes the cluster to the plugin under kubeconfig key names, adding optional keys just
    // when they are set. The CA always goes inline: a CA file is read and base64-encoded here, so
    // the plugin needs no access to the path.
    if (exec.provide_cluster_info) {
      json cluster = {{"server", out.host}};
      if (!s.cluster.tls_server_name.empty())
        cluster["tls-server-name"] = s.cluster.tls_server_name;
      if (s.cluster.insecure_skip_tls_verify) cluster["insecure-skip-tls-verify"] = true;
      std::string ca = s.cluster.certificate_authority_data;
      if (ca.empty() && !s.cluster.certificate_authority.empty()) {
        ca = base::read_file(s.cluster.certificate_authority);
      }
      if (!ca.empty()) cluster["certificate-authority-data"] = base::base64_encode(ca);
      if (!s.cluster.proxy_url.empty()) cluster["proxy-url"] = s.cluster.proxy_url;
      if (auto it = s.cluster.extensions.find("client.authentication.k8s.io/exec");
          it != s.cluster.extensions.end()) {
        // The extension with this reserved name holds the cluster's own settings for the plugin
        // and is handed over unchanged as "config".
        cluster["config"] = *it;
      }
      exec.cluster = std::move(cluster);
    }
    out.exec = std::move(exec);
  }
  return out;
}

std::string direct_namespace(const Kubeconfig& config, const ConfigOverrides& overrides) {
  // Returned before selection and validation, so a namespace override works even with a
  // configuration that could not be used to connect.
  if (!overrides.namespace_name.empty()) return overrides.namespace_name;
  Selection s = select(config, overrides);
  if (auto error = confirm_usable(config, s)) throw *error;
  return s.context.namespace_name.empty() ? "default" : s.context.namespace_name;
}

bool is_empty_config_error(const std::exception& e) {
  if (auto* err = dynamic_cast<const base::Error*>(&e)) {
    return base::has_reason(*err, kEmptyConfigTag);
  }
  return false;
}

ClientConfig ClientConfig::deferred(LoadingRules rules, ConfigOverrides overrides,
                                    InClusterPaths in_cluster) {
  ClientConfig c;
  c.mode_ = Mode::kDeferred;
  c.rules_ = std::move(rules);
  c.overrides_ = std::move(overrides);
  c.in_cluster_ = std::move(in_cluster);
  return c;
}

// The text is stored unparsed, so malformed text is reported by the first call that loads it, not
// here.
ClientConfig ClientConfig::from_text(std::string text, ConfigOverrides overrides) {
  ClientConfig c;
  c.mode_ = Mode::kDirect;
  c.text_ = std::move(text);
  c.from_text_ = true;
  c.overrides_ = std::move(overrides);
  return c;
}

ClientConfig ClientConfig::from_kubeconfig(Kubeconfig config, ConfigOverrides overrides) {
  ClientConfig c;
  c.mode_ = Mode::kDirect;
  c.config_ = std::move(config);
  c.overrides_ = std::move(overrides);
  return c;
}

// Direct mode returns the given configuration and ignores the loading rules. Deferred mode reads
// the files anew; if none exist, the merge yields an empty Kubeconfig, which later leads to the
// empty configuration error and possibly the in-cluster fallback.
Kubeconfig ClientConfig::load() const {
  if (mode_ == Mode::kDirect) {
    if (from_text_) return parse_kubeconfig(text_);
    return config_;
  }
  std::vector<std::string> files;
  if (!rules_.explicit_path.empty()) {
    if (!internal::file_exists(rules_.explicit_path)) {
      throw base::errorf("stat {}: {}", rules_.explicit_path, base::errno_text(ENOENT));
    }
    files.push_back(rules_.explicit_path);
  } else {
    files = rules_.precedence;
  }
  std::vector<Kubeconfig> configs;
  std::vector<std::string> errors;
  for (const std::string& file : files) {
    if (file.empty()) continue;
    // Listed files may be missing, but an explicit path is still tried, so that its disappearance
    // after the check above is reported and not skipped.
    if (!internal::file_exists(file) && file != rules_.explicit_path) continue;
    try {
      configs.push_back(load_kubeconfig_file(file));
    } catch (const base::Error& e) {
      errors.push_back(
          e.message().starts_with("error loading config file")
              ? e.message()
              : fmt::format("error loading config file \"{}\": {}", file, e.message()));
    }
  }
  // Loading continues past a bad file so that all failures appear together, but a single one fails
  // the whole load, even if other files were fine.
  if (!errors.empty()) throw base::Error(aggregate(errors));
  return merge_kubeconfigs(configs);
}

Kubeconfig ClientConfig::raw_config() const { return load(); }

RestConfig ClientConfig::rest_config() const {
  // Loading stays outside the try block, so a malformed or missing explicit file is reported and
  // never hidden by the in-cluster fallback.
  Kubeconfig config = load();
  if (mode_ == Mode::kDirect) return direct_rest_config(config, overrides_);
  try {
    return direct_rest_config(config, overrides_);
  } catch (const base::Error& e) {
    // The fallback needs both an empty configuration and a pod environment. A configuration with
    // any other fault is rethrown, so a mistake in a kubeconfig does not silently switch to the
    // pod's account.
    if (!is_empty_config_error(e) || !in_cluster_possible(in_cluster_)) throw;
  }
  return in_cluster_config(in_cluster_);
}

std::string ClientConfig::namespace_name() const {
  Kubeconfig config = load();
  if (mode_ == Mode::kDirect) return direct_namespace(config, overrides_);
  if (!overrides_.namespace_name.empty()) return overrides_.namespace_name;
  std::string ns;
  try {
    ns = direct_namespace(config, overrides_);
  } catch (const base::Error& e) {
    if (!is_empty_config_error(e) || !in_cluster_possible(in_cluster_)) throw;
    return in_cluster_namespace(in_cluster_);
  }
  // Outside a pod, or with a namespace other than "default", the kubeconfig's answer is final.
  // What remains is a "default" inside a pod, which may be written in the context or merely filled
  // in by direct_namespace, so the context is looked up again to tell the two apart.
  if (!in_cluster_possible(in_cluster_)) return ns;
  if (ns != "default") return ns;
  // An explicit "default" in the context stays; an implied one gives way to the pod's namespace.
  std::string context = overrides_.context.empty() ? config.current_context : overrides_.context;
  if (auto it = config.contexts.find(context);
      it != config.contexts.end() && !it->second.namespace_name.empty()) {
    return ns;
  }
  return in_cluster_namespace(in_cluster_);
}

}  // namespace kube
