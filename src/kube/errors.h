#pragma once
// API errors: base::Error values carrying the server's Status (reason, code, message; the error's
// text is the server's message), tests that look through wraps, and constructors with the API
// server's usual wording so that in-memory stores and the HTTP client report the same texts.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/client.h"

namespace kube {

// Reasons (metav1.StatusReason values).
inline constexpr std::string_view kReasonNotFound = "NotFound";
inline constexpr std::string_view kReasonAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kReasonConflict = "Conflict";
inline constexpr std::string_view kReasonForbidden = "Forbidden";
inline constexpr std::string_view kReasonUnauthorized = "Unauthorized";
inline constexpr std::string_view kReasonGone = "Gone";
inline constexpr std::string_view kReasonExpired = "Expired";
inline constexpr std::string_view kReasonInvalid = "Invalid";
inline constexpr std::string_view kReasonBadRequest = "BadRequest";
inline constexpr std::string_view kReasonMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kReasonTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kReasonTimeout = "Timeout";
inline constexpr std::string_view kReasonServerTimeout = "ServerTimeout";
inline constexpr std::string_view kReasonInternalError = "InternalError";
inline constexpr std::string_view kReasonServiceUnavailable = "ServiceUnavailable";
inline constexpr std::string_view kReasonUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kReasonNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kReasonUnknown = "Unknown";

bool is_not_found(const base::Error& e);
bool is_already_exists(const base::Error& e);
bool is_conflict(const base::Error& e);
bool is_forbidden(const base::Error& e);
bool is_unauthorized(const base::Error& e);
// 410: a watch or list from a resourceVersion that is too old ("Gone" or "Expired").
bool is_gone(const base::Error& e);
bool is_invalid(const base::Error& e);
bool is_too_many_requests(const base::Error& e);
// Same tests for any exception (false for exceptions that are not base::Error).
bool is_not_found(const std::exception& e);
bool is_already_exists(const std::exception& e);
bool is_conflict(const std::exception& e);

// The error for a Status object (its message becomes the error text; an empty message gets the
// usual fallback text for the code).
base::Error error_from_status(const nlohmann::json& status);
// The Status object ("kind": "Status", "status": "Failure") for an error with an API status.
nlohmann::json status_to_json(const base::ApiStatus& status, const nlohmann::json& details = {});
// An error with this status; the text is the message.
base::Error api_error(std::string_view reason, int code, std::string message);

// The server's usual errors. `gr` is the resource in "resource.group" form
// (GroupVersionResource::group_resource()).
base::Error new_not_found(std::string_view gr, std::string_view name);  // `%s "%s" not found`
base::Error new_already_exists(std::string_view gr,
                               std::string_view name);  // `%s "%s" already exists`
// `Operation cannot be fulfilled on %s "%s": %s`
base::Error new_conflict(std::string_view gr, std::string_view name, std::string_view detail);
// `%s "%s" is forbidden: %s`
base::Error new_forbidden(std::string_view gr, std::string_view name, std::string_view detail);
// `%s "%s" is invalid: %s`
base::Error new_invalid(std::string_view kind_gr, std::string_view name, std::string_view detail);
base::Error new_bad_request(std::string message);
base::Error new_gone(std::string message);  // 410 "Expired" as the server sends it for old versions
base::Error new_internal_error(std::string message);
base::Error new_method_not_allowed(std::string message);
base::Error new_too_many_requests(std::string message);

}  // namespace kube
