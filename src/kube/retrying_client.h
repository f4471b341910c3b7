#pragma once
// A kube::Client whose requests are retried while the server refuses them for a passing reason
// (5xx, 429; the policy of kube/retry.h). A create whose reply was lost (a server error although
// the object was stored) returns the object its retry finds instead of failing with "already
// exists". Watches are handed through: the informers that use them resume by themselves. A stop
// request ends the pauses between attempts and the request in flight (a watch being opened too).
// `pause` replaces the pauses (tests that count them).
//
//   kube::CoreClientset core(kube::retrying_client(http_client, stop.get_token()));

#include <memory>
#include <stop_token>

#include "kube/client.h"
#include "kube/retry.h"

namespace kube {

std::shared_ptr<Client> retrying_client(std::shared_ptr<Client> inner, std::stop_token stop = {},
                                        PauseFunction pause = {});

}  // namespace kube
