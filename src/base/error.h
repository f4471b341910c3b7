#pragma once
// The one error type of the project: a message, an optional wrapped cause and, for errors that came
// from an API server, the server's status. `wrap` builds the "Context: cause" texts; the
// look-through helpers walk the cause chain.

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The status an API server attached to a failed request.
struct ApiStatus {
  std::string reason;   // "NotFound", "AlreadyExists", "Conflict", "Forbidden", ...
  int code = 0;         // HTTP status code
  std::string message;  // the server's message
  // The Status object's details: the object's name, its API group (empty for the core group) and
  // its kind as the server names it there (the plural resource for most reasons).
  // One entry of details.causes: what made the server refuse (its type, as the "reason" key).
  struct Cause {
    std::string reason;
    std::string message;
    std::string field;
  };
  struct Details {
    std::string name;
    std::string group;
    std::string kind;
    std::vector<Cause> causes{};
    bool empty() const { return name.empty() && group.empty() && kind.empty() && causes.empty(); }
  } details{};
};

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  Error(std::string message, const Error& cause);
  Error(std::string message, ApiStatus status);

  // The full text: for a wrapped error this already contains the cause's text.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

  // The wrapped error, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }
  // This error's own API status (not the cause's).
  const std::optional<ApiStatus>& status() const noexcept { return status_; }

  // An optional tag naming a sentinel condition ("NotFound" style) for errors that do not come from
  // an API server but that callers test for.
  const std::string& tag() const noexcept { return tag_; }
  Error& with_tag(std::string tag) {
    tag_ = std::move(tag);
    return *this;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<ApiStatus> status_;
  std::string tag_;
};

// fmt-formatted error.
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The error a wrap builds from its finished text: a base::Error cause keeps its chain and status,
// any other exception becomes a plain cause with its what() text.
Error wrapped(std::string message, const std::exception& cause);
// The text of `cause` as a wrap puts it into its context.
std::string cause_text(const std::exception& cause);

// Wraps `cause` in a context. `format` takes `args` and then, for its last `{}`, the cause's text:
//   base::wrap(e, "Writing file '{}': {}", path)   ->  "Writing file 'a.yml': permission denied"
// The cause is an argument like any other, so a path holding "{}" or "%s" is printed as it is.
// A context computed at run time goes through fmt::runtime(context).
template <typename... Args>
Error wrap(const std::exception& cause, fmt::format_string<Args..., const std::string&> format,
           Args&&... args) {
  const std::string text = cause_text(cause);
  return wrapped(fmt::vformat(fmt::string_view(format), fmt::make_format_args(args..., text)),
                 cause);
}

// The first API status found along the cause chain, or nullptr.
const ApiStatus* find_status(const Error& e);
// Whether any error along the chain has this tag or an API status with this reason.
bool has_reason(const Error& e, std::string_view reason);

}  // namespace base
