#pragma once
// A kube::Client whose requests are retried while the server refuses them for a passing reason
// (5xx, 429; see trisk/cmd/app/api_retry.h). Watches are handed through: the informers that use
// them resume by themselves. A stop request ends the pauses between attempts.
//
//   kube::CoreClientset core(retrying_client(deps.core_client().client(), stop.get_token()));

#include <memory>
#include <stop_token>

#include "kube/client.h"

namespace trisk::cmd::app {

std::shared_ptr<kube::Client> retrying_client(std::shared_ptr<kube::Client> inner,
                                              std::stop_token stop = {});

}  // namespace trisk::cmd::app
