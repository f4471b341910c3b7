#pragma once
// Parts of the help texts that several tests compare byte for byte: the flags every command of the
// tree shares, as the root lists them and as a command below it lists them, and the repository
// group's help down to its global flags. Header only, so that unit tests of the command tree can
// use it too.

#include <string>

namespace help_texts {

// The flags every command of the tree shares, in the order help lists them: the two that sort
// before "help", then the rest.
inline constexpr char kFlagsBeforeHelp[] =
    "      --column strings              Filter to show only given columns\n"
    "      --debug                       Include debug output\n";
inline constexpr char kFlagsAfterHelp[] =
    "      --kube-api-burst int          Set Kubernetes API client burst limit (default 1000)\n"
    "      --kube-api-qps float32        Set Kubernetes API client QPS limit (default 1000)\n"
    "      --kubeconfig string           Path to the kubeconfig file ($JEX_KUBECONFIG)\n"
    "      --kubeconfig-context string   Kubeconfig context override ($JEX_KUBECONFIG_CONTEXT)\n"
    "      --kubeconfig-yaml string      Kubeconfig contents as YAML ($JEX_KUBECONFIG_YAML)\n"
    "      --verbose int32               Sets the log level between 0 to 9 for this command "
    "invocation.\n"
    "  -y, --yes                         Assume yes for any prompt\n";

// The lines below "Global Flags:" in the help of any command below the root.
inline const std::string kGlobalFlags = std::string(kFlagsBeforeHelp) + kFlagsAfterHelp;

// The lines below "Flags:" in the root's help: the same flags and the root's own --help.
inline const std::string kRootFlags = std::string(kFlagsBeforeHelp) +
                                      "  -h, --help                        help for package\n" +
                                      kFlagsAfterHelp;

// `package repository --help` from its first line to "Global Flags:\n".
inline constexpr char kRepositoryHelpHead[] =
    "Manage package repositories (add, delete, get, kick, list, release, update)\n"
    "\n"
    "Usage:\n"
    "  package repository [flags]\n"
    "  package repository [command]\n"
    "\n"
    "Aliases:\n"
    "  repository, repo, r\n"
    "\n"
    "Package Management Commands:\n"
    "  add         Add a package repository\n"
    "  delete      Delete a package repository\n"
    "  get         Get details for a package repository\n"
    "  kick        Trigger reconciliation for repository\n"
    "  list        List package repositories in a namespace\n"
    "  update      Update a package repository\n"
    "\n"
    "Package Authoring Commands:\n"
    "  release     Build and create a package repository (experimental)\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for repository\n"
    "\n"
    "Global Flags:\n";

}  // namespace help_texts
