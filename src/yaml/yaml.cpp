#include "yaml/yaml.h"

#include "base/error.h"

namespace yaml {

nlohmann::json parse(std::string_view) { throw base::Error("yaml: not implemented yet"); }
std::vector<nlohmann::json> parse_all(std::string_view) {
  throw base::Error("yaml: not implemented yet");
}
std::string emit(const nlohmann::json&) { throw base::Error("yaml: not implemented yet"); }
std::vector<std::string> split_documents(std::string_view) {
  throw base::Error("yaml: not implemented yet");
}

}  // namespace yaml
