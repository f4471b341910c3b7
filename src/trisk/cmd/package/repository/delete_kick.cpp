// `repository delete` and `repository kick`.

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "kube/errors.h"
#include "kube/retry.h"
#include "kube/typed.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/package/repository/repo_tailer.h"
#include "trisk/cmd/package/repository/repository.h"

namespace trisk::cmd::package::repository {

void DeleteOptions::run(const cli::Args& args) {
  Name = args.empty() ? "" : args[0];
  if (Name.empty()) throw base::Error("Expected package repository name to be non-empty");
  auto repos = deps_factory->plonctrl_client().packaging_v1alpha1().package_repositories(
      NamespaceFlags.name);
  ui->print_line(
      fmt::format("Deleting package repository '{}' in namespace '{}'", Name, NamespaceFlags.name));
  ui->ask_for_confirmation();
  kube::with_api_retry([&] { return repos->remove(Name); });
  if (WaitFlags.enabled) wait_for_deletion(repos);
}

void DeleteOptions::wait_for_deletion(const kube::ResourcePtr& repos) {
  // The tail prints from its own task beside the poll; the UI serialises the two.
  const auto& shared_ui = ui;
  core::StatusLoggingUI status(shared_ui);
  status.print_message(fmt::format("Waiting for package repository reconciliation for '{}'", Name));
  std::string description = repository_description(Name, NamespaceFlags.name);
  core::DedupingMessagesUI messages(std::make_shared<core::PlainMessagesUI>(shared_ui));

  std::atomic<bool> tailing_failed{false};
  RepoTailer tailer(NamespaceFlags.name, Name, shared_ui, deps_factory->plonctrl_client(),
                    {.PrintCurrentState = false});
  std::jthread tail([&](std::stop_token stop) {
    try {
      tailer.tail_repo_status(stop);
    } catch (const base::Error& e) {
      status.print_message(
          fmt::format("Error tailing or reconciling Package Repository: {}", e.message()));
      tailing_failed = true;
    }
  });

  auto deadline = std::chrono::steady_clock::now() + WaitFlags.timeout;
  auto deleting = [&](std::string_view cause) {
    return base::Error(fmt::format("{}: Deleting: {}", description, cause));
  };
  for (;;) {
    auto next = std::chrono::steady_clock::now() + WaitFlags.check_interval;
    if (next > deadline) {
      std::this_thread::sleep_until(deadline);
      throw deleting("timed out waiting for the condition");
    }
    std::this_thread::sleep_until(next);
    kube::Json object;
    try {
      object = kube::with_api_retry([&] { return repos->get(Name); });
    } catch (const base::Error& e) {
      if (kube::is_not_found(e)) {
        messages.notify_section(fmt::format("{}: DeletionSucceeded", description));
        return;
      }
      throw deleting(e.message());
    }
    apis::PackageRepository repo = decode_repository_leniently(object);
    if (repo.metadata.generation != repo.status.generic.observed_generation) continue;
    for (const auto& c : repo.status.generic.conditions) {
      if (tailing_failed) messages.notify_section(fmt::format("{}: {}", description, c.type));
      if (c.type == apis::kConditionDeleteFailed && c.status == apis::kConditionTrue) {
        throw base::Error(fmt::format("{}: Deleting: {}. {}", description,
                                      repo.status.generic.useful_error_message,
                                      repo.status.generic.friendly_description));
      }
    }
  }
}

void KickOptions::run(const cli::Args& args) {
  Name = args.empty() ? "" : args[0];
  if (Name.empty()) throw base::Error("Expected repository name to be non empty");
  const std::string& ns = NamespaceFlags.name;
  auto client = deps_factory->plonctrl_client();
  auto repos = client.packaging_v1alpha1().package_repositories(ns);
  try {
    kube::with_api_retry([&] { return repos->get(Name); });
  } catch (const base::Error& e) {
    if (kube::is_not_found(e)) {
      throw base::Error(fmt::format("Repository '{}' does not exist in namespace '{}'", Name, ns));
    }
    throw;
  }

  std::string triggering = fmt::format(
      "Triggering reconciliation for package repository '{}' in namespace '{}'", Name, ns);
  // Ended here so that a question answered by --yes does not leave it running into the next line.
  ui->begin_line(triggering + "\n");
  ui->ask_for_confirmation();

  core::StatusLoggingUI status(ui);
  status.print_message(triggering);
  const kube::Json pause =
      kube::Json::array({{{"op", "add"}, {"path", "/spec/paused"}, {"value", true}}});
  const kube::Json resume = kube::Json::array({{{"op", "remove"}, {"path", "/spec/paused"}}});
  kube::with_api_retry([&] { return repos->patch(Name, kube::PatchType::kJson, pause); });
  kube::Json written =
      kube::with_api_retry([&] { return repos->patch(Name, kube::PatchType::kJson, resume); });

  if (!WaitFlags.enabled) return;
  status.print_message(fmt::format("Waiting for package repository reconciliation for '{}'", Name));
  RepoTailer(ns, Name, ui, client, {.PrintCurrentState = false})
      .tail_repo_status({}, WaitFlags.timeout, written);
}

}  // namespace trisk::cmd::package::repository
