#include "yaml/node.h"

#include "base/error.h"

namespace yaml {

Node parse_node_tree(std::string_view) { throw base::Error("yaml: not implemented yet"); }

}  // namespace yaml
