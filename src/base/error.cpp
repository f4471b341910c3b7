#include "base/error.h"

namespace base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, const Error& cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(cause)) {}

Error::Error(std::string message, ApiStatus status)
    : message_(std::move(message)), status_(std::move(status)) {}

namespace {

std::string substitute(std::string_view format, std::string_view text) {
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] == '%' &&
        (format[i + 1] == 's' || format[i + 1] == 'v' || format[i + 1] == 'w')) {
      std::string out(format.substr(0, i));
      out += text;
      out += format.substr(i + 2);
      return out;
    }
  }
  std::string out(format);
  out += ": ";
  out += text;
  return out;
}

}  // namespace

Error wrap(std::string_view format, const Error& cause) {
  return Error(substitute(format, cause.message()), cause);
}

Error wrap(std::string_view format, const std::exception& cause) {
  if (auto* e = dynamic_cast<const Error*>(&cause)) return wrap(format, *e);
  return Error(substitute(format, cause.what()), Error(cause.what()));
}

const ApiStatus* find_status(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    if (cur->status()) return &*cur->status();
  }
  return nullptr;
}

bool has_reason(const Error& e, std::string_view reason) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    if (cur->tag() == reason) return true;
    if (cur->status() && cur->status()->reason == reason) return true;
  }
  return false;
}

}  // namespace base
