/*
 * Converts between Kubernetes Status objects and base::Error, and classifies and builds such
 * errors. A server's answer enters through error_from_status, which fills gaps from a table keyed
 * by HTTP code; status_to_json goes the other way. The new_ functions make the same kind of error
 * locally, through api_error or, when an object is named, api_error_about. The is_ predicates then
 * test the reason the error carries, and for two of them the code as well, so callers need not
 * look at message text.
 */
#include "kube/errors.h"

#include <fmt/format.h>

namespace kube {

namespace {

// An error without a Status, such as one made from a message alone, matches no code.
bool has_code(const base::Error& e, int code) {
  const base::ApiStatus* status = base::find_status(e);
  return status != nullptr && status->code == code;
}

const base::Error* as_error(const std::exception& e) {
  return dynamic_cast<const base::Error*>(&e);
}

// The views refer to constants with static storage, which lets the table be constexpr and lets
// lookups use it without copying.
struct CodeInfo {
  int code;
  std::string_view reason;
  std::string_view message;
};

// The reason and generic text for a code when the server sent no Status.
constexpr CodeInfo kCodes[] = {
    {400, kReasonBadRequest, "the server rejected our request for an unknown reason"},
    {401, kReasonUnauthorized, "the server has asked for the client to provide credentials"},
    {403, kReasonForbidden, "the server does not allow access to the requested resource"},
    {404, kReasonNotFound, "the server could not find the requested resource"},
    {405, kReasonMethodNotAllowed,
     "the server does not allow this method on the requested resource"},
    {406, kReasonNotAcceptable,
     "the server was unable to respond with a content type that the client supports"},
    {409, kReasonConflict, "the server reported a conflict"},
    {410, kReasonGone, "the server could not find the requested resource version"},
    {415, kReasonUnsupportedMediaType,
     "the server was unable to handle the content type of the request"},
    {422, kReasonInvalid, "the server rejected our request due to an error in our request"},
    {429, kReasonTooManyRequests,
     "the server has received too many requests and has asked us to try again later"},
    {500, kReasonInternalError, "an error on the server has prevented the request from succeeding"},
    {503, kReasonServiceUnavailable, "the server is currently unable to handle the request"},
    {504, kReasonTimeout,
     "the server was unable to return a response in the time allotted, but may still be processing "
     "the request"},
};

}  // namespace

bool is_not_found(const base::Error& e) { return base::has_reason(e, kReasonNotFound); }
bool is_already_exists(const base::Error& e) { return base::has_reason(e, kReasonAlreadyExists); }
// Tests the reason and not the code, because 409 is shared: new_already_exists uses it too, and a
// retry after a fresh read would not help there.
bool is_conflict(const base::Error& e) { return base::has_reason(e, kReasonConflict); }
bool is_forbidden(const base::Error& e) { return base::has_reason(e, kReasonForbidden); }
bool is_unauthorized(const base::Error& e) { return base::has_reason(e, kReasonUnauthorized); }
// Both reasons occur with 410: the table gives Gone to a bare 410, while new_gone sets Expired.
// The code test also catches a 410 with some other reason.
bool is_gone(const base::Error& e) {
  return base::has_reason(e, kReasonGone) || base::has_reason(e, kReasonExpired) ||
         has_code(e, 410);
}
bool is_invalid(const base::Error& e) { return base::has_reason(e, kReasonInvalid); }
bool is_too_many_requests(const base::Error& e) {
  return base::has_reason(e, kReasonTooManyRequests) || has_code(e, 429);
}
// For handlers that caught a std::exception. The dynamic type decides, and an exception that is
// not a base::Error gives false. Passing *err selects the base::Error overload, so this does not
// call itself.
bool is_not_found(const std::exception& e) {
  const base::Error* err = as_error(e);
  return err != nullptr && is_not_found(*err);
}
bool is_already_exists(const std::exception& e) {
  const base::Error* err = as_error(e);
  return err != nullptr && is_already_exists(*err);
}
bool is_conflict(const std::exception& e) {
  const base::Error* err = as_error(e);
  return err != nullptr && is_conflict(*err);
}

base::Error api_error(std::string_view reason, int code, std::string message) {
  // The status takes a copy of the message, since the next line moves the original into the error.
  base::ApiStatus status{std::string(reason), code, message};
  return base::Error(std::move(message), std::move(status));
}

namespace {

// An API error whose details name the object: `gr` is "resource.group" (or "Kind.group"), split at
// its first dot as the server does.
base::Error api_error_about(std::string_view reason, int code, std::string message,
                            std::string_view gr, std::string_view name) {
  base::ApiStatus status{std::string(reason), code, message};
  // "packageinstalls.packaging.ostrim.dev" splits into kind "packageinstalls" and group
  // "packaging.ostrim.dev". Without a dot, as in "pods", substr takes the whole text as the kind
  // and the group stays empty.
  std::size_t dot = gr.find('.');
  status.details.kind = std::string(gr.substr(0, dot));
  if (dot != std::string_view::npos) status.details.group = std::string(gr.substr(dot + 1));
  status.details.name = std::string(name);
  return base::Error(std::move(message), std::move(status));
}

}  // namespace

// Accepts any JSON value, even one that is no Status: fields that are missing or of the wrong type
// count as absent and are filled in below.
base::Error error_from_status(const nlohmann::json& status) {
  int code = 0;
  std::string reason;
  std::string message;
  if (status.is_object()) {
    // A code sent as a string or a fraction is ignored and stays 0.
    if (auto it = status.find("code"); it != status.end() && it->is_number_integer()) {
      code = it->get<int>();
    }
    if (auto it = status.find("reason"); it != status.end() && it->is_string()) {
      reason = it->get<std::string>();
    }
    if (auto it = status.find("message"); it != status.end() && it->is_string()) {
      message = it->get<std::string>();
    }
  }
  // Fills only what the server left out. {"code": 404} gets the NotFound reason and its text,
  // while a 409 that says AlreadyExists keeps that reason.
  for (const CodeInfo& info : kCodes) {
    if (info.code != code) continue;
    if (reason.empty()) reason = info.reason;
    if (message.empty()) message = info.message;
  }
  // Reached by codes outside the table. A bare 418 gets the unknown reason and a message that
  // quotes the code; code 0 means none was given, so the message does not mention one.
  if (reason.empty()) reason = kReasonUnknown;
  if (message.empty()) {
    message = code != 0 ? fmt::format(
                              "the server responded with the status code {} but did not "
                              "return more information",
                              code)
                        : "an error on the server has prevented the request from succeeding";
  }
  // Built after the defaults are settled, so the Status and the error's own message agree.
  base::ApiStatus parsed{reason, code, message};
  if (status.is_object()) {
    if (auto d = status.find("details"); d != status.end() && d->is_object()) {
      auto text = [&](const char* key) {
        auto it = d->find(key);
        return it != d->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // Filled by position, so the order must follow the fields of the details struct.
      parsed.details = {text("name"), text("group"), text("kind")};
      if (auto cs = d->find("causes"); cs != d->end() && cs->is_array()) {
        for (const auto& c : *cs) {
          // Entries that are not objects are dropped; an object with missing fields is kept, with
          // empty strings in their place.
          if (!c.is_object()) continue;
          auto field = [&](const char* key) {
            auto it = c.find(key);
            return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
          };
          parsed.details.causes.push_back({field("reason"), field("message"), field("field")});
        }
      }
    }
  }
  return base::Error(std::move(message), std::move(parsed));
}

nlohmann::json status_to_json(const base::ApiStatus& status, const nlohmann::json& details) {
  nlohmann::json out = {
      {"kind", "Status"},    {"apiVersion", "v1"},        {"metadata", nlohmann::json::object()},
      {"status", "Failure"}, {"message", status.message}, {"reason", status.reason},
      {"code", status.code}};
  // Empty fields are left out instead of written as "", and without any details the key is absent.
  if (!status.details.empty()) {
    nlohmann::json d = nlohmann::json::object();
    if (!status.details.name.empty()) d["name"] = status.details.name;
    if (!status.details.group.empty()) d["group"] = status.details.group;
    if (!status.details.kind.empty()) d["kind"] = status.details.kind;
    for (const base::ApiStatus::Cause& c : status.details.causes) {
      nlohmann::json cause = nlohmann::json::object();
      if (!c.reason.empty()) cause["reason"] = c.reason;
      if (!c.message.empty()) cause["message"] = c.message;
      if (!c.field.empty()) cause["field"] = c.field;
      // The first push_back turns the null that d["causes"] creates into an array, so no "causes"
      // key appears when there are none.
      d["causes"].push_back(std::move(cause));
    }
    out["details"] = std::move(d);
  }
  // Details given by the caller replace those built from the status as a whole; the two are not
  // merged.
  if (details.is_object() && !details.empty()) out["details"] = details;
  return out;
}

base::Error new_not_found(std::string_view gr, std::string_view name) {
  return api_error_about(kReasonNotFound, 404, fmt::format("{} \"{}\" not found", gr, name), gr,
                         name);
}
base::Error new_already_exists(std::string_view gr, std::string_view name) {
  return api_error_about(kReasonAlreadyExists, 409,
                         fmt::format("{} \"{}\" already exists", gr, name), gr, name);
}
// For "pods", "web" and "stale" the message is: Operation cannot be fulfilled on pods "web":
// stale.
base::Error new_conflict(std::string_view gr, std::string_view name, std::string_view detail) {
  return api_error_about(
      kReasonConflict, 409,
      fmt::format("Operation cannot be fulfilled on {} \"{}\": {}", gr, name, detail), gr, name);
}
base::Error new_forbidden(std::string_view gr, std::string_view name, std::string_view detail) {
  // With no name, as for a request on a whole collection, the quoted part is dropped so the text
  // does not show an empty pair of quotes.
  std::string message = name.empty() ? fmt::format("{} is forbidden: {}", gr, detail)
                                     : fmt::format("{} \"{}\" is forbidden: {}", gr, name, detail);
  return api_error_about(kReasonForbidden, 403, std::move(message), gr, name);
}
// Takes the kind where the others take the resource: "App.example.com" gives details kind "App"
// and group "example.com".
base::Error new_invalid(std::string_view kind_gr, std::string_view name, std::string_view detail) {
  return api_error_about(kReasonInvalid, 422,
                         fmt::format("{} \"{}\" is invalid: {}", kind_gr, name, detail), kind_gr,
                         name);
}
base::Error new_bad_request(std::string message) {
  return api_error(kReasonBadRequest, 400, std::move(message));
}
// The reason is Expired, not Gone; is_gone accepts either.
base::Error new_gone(std::string message) {
  return api_error(kReasonExpired, 410, std::move(message));
}
base::Error new_internal_error(std::string message) {
  // The prefix goes into the Status message too, so callers pass just the cause.
  return api_error(kReasonInternalError, 500, fmt::format("Internal error occurred: {}", message));
}
base::Error new_method_not_allowed(std::string message) {
  return api_error(kReasonMethodNotAllowed, 405, std::move(message));
}
base::Error new_too_many_requests(std::string message) {
  return api_error(kReasonTooManyRequests, 429, std::move(message));
}

}  // namespace kube
