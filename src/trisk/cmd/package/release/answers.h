#pragma once
// The release dialogues' answers that become a name or a reference, checked as the cluster and the
// registry will take them, before anything is written: a terminal asks again after a refusal, and a
// run without one (`--yes`, or answers that run out) fails with the reason. The checks trim the
// answer first, as the dialogue stores it trimmed.

#include <string>

#include "plugin/ui/ui.h"

namespace trisk::cmd::package::release {

// A PackageRepository's metadata.name: a DNS subdomain (lower-case letters, digits, '-' and '.',
// labels beginning and ending with a letter or digit, at most 253 characters).
plugin::ui::Validation validate_repository_name(const std::string& answer);

// The registry and repository a bundle is pushed to ("registry.example.com/packages/web"): a
// reference the release adds a tag to, so it carries no tag or digest of its own.
plugin::ui::Validation validate_bundle_repository(const std::string& answer);

}  // namespace trisk::cmd::package::release
