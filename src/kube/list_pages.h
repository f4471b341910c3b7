#pragma once
// Lists in pages with the next page on its way while the items of one are handed over. The pages
// after the first are fetched on a thread of their own, one ahead at most, so what is held is two
// pages whatever the length of the list. Each answer's body is parsed whole by one reused parser on
// the calling thread and checked as every list answer is (kube/list_stream.h ListAnswer); an
// answer the parser refuses (a number beyond 64 bits, text that is not JSON, nesting deeper than
// kMaxJsonDepth) is read through ListItemStream instead, whose items or complaint then stand, as
// for a list read as it arrives. `list_paged` (kube/client.h) is this with documents for items.
//
//   kube::list_paged_elements(*installs, {}, [&](simdjson::dom::element item) { add_row(item); });

#include <simdjson.h>

#include <functional>

#include "kube/client.h"

namespace kube {

// Lists like list_paged (pages of kListPageSize; when a continue token has expired, the rest from
// one full list without the items already handed over), handing each item to `fn` on the calling
// thread, in the server's order, as a parsed element valid only during the call. Returns the list
// object without items and without a continue token. Options that ask for a limit or a continue
// token of their own are one request as given. An error of a page, an exception from `fn` (which
// propagates unchanged) or a stop (the client's, or the calling thread's CallStopScope) ends the
// fetching at once; no thread outlives the call.
Json list_paged_elements(ResourceInterface& resource, const ListOptions& options,
                         const std::function<void(simdjson::dom::element item)>& fn);

}  // namespace kube
