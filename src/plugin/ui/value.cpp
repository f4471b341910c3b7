#include "base/error.h"
#include "base/text.h"
#include "plugin/ui/ui.h"
#include "yaml/yaml.h"

namespace plugin::ui {

int Value::compare(const Value& other) const {
  int c = string().compare(other.string());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string ValueStrings::string() const { return base::join(s_, "\n"); }

std::string ValueInterface::string() const {
  if (v_.is_null()) return "";
  if ((v_.is_array() || v_.is_object()) && v_.empty()) return "";
  try {
    return std::string(base::trim_space(yaml::emit(v_)));
  } catch (const std::exception&) {
    // The fallback must not throw for the same reason (text that is not UTF-8).
    return "<serialization error> : " +
           v_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace plugin::ui
