/*
 * Talks to a Kubernetes API server over libcurl. A resource handle turns a call into a path, query
 * and body; the shared Transport takes a rate-limit token, adds credentials, runs the transfer on
 * the calling thread's curl handle and turns a non-2xx answer into an error. List items can be
 * decoded while bytes still arrive. A watch instead owns a curl handle and a background thread
 * that splits the stream into lines and queues events for next(). Both end on a stop request or
 * when no byte moves for too long.
 */
#include "kube/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "kube/decode.h"
#include "kube/errors.h"
#include "kube/exec_plugin.h"
#include "kube/internal.h"
#include "kube/list_stream.h"
#include "kube/rate_limiter.h"
#include "kube/retry.h"
#include "log/log.h"

namespace kube {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// curl_global_init has to come before other libcurl use and is not thread-safe in every build, so
// call_once makes the first caller run it while others wait.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex& logger_mutex() {
  static std::mutex m;
  return m;
}
RequestLogger& logger_ref() {
  static RequestLogger logger;
  return logger;
}

// Tests the logger again because it may have been removed since logging_enabled was asked. The
// logger runs with the mutex held, so it must not send a request or set a logger itself: that
// would lock the same mutex twice.
void log_line(const std::string& line) {
  std::lock_guard lock(logger_mutex());
  if (logger_ref()) logger_ref()(line);
}

// Asked first so that trace lines are not formatted when nobody listens.
bool logging_enabled() {
  std::lock_guard lock(logger_mutex());
  return static_cast<bool>(logger_ref());
}

// One easy handle per thread, run by a multi handle of the thread's, keeps connections (and TLS
// sessions) alive between requests; the multi handle lets a stop request wake a request in flight.
struct ThreadHandle {
  CURL* handle = nullptr;
  CURLM* multi = nullptr;
  ThreadHandle() {
    ensure_curl();
    open();
  }
  ~ThreadHandle() { close(); }
  void open() {
    handle = curl_easy_init();
    multi = curl_multi_init();
  }
  // Nulling both pointers makes a second close harmless, which matters because
  // close_idle_connections closes and reopens before the destructor closes again. The easy handle
  // goes first; perform has already taken it out of the multi handle.
  void close() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    if (multi != nullptr) curl_multi_cleanup(multi);
    handle = nullptr;
    multi = nullptr;
  }
};

// thread_local gives each thread its own pair, so requests on different threads need no lock
// around curl. The pair is freed when the thread ends.
ThreadHandle& thread_state() {
  thread_local ThreadHandle handle;
  return handle;
}

// Keeps the unreserved URL characters and writes other bytes as %XX, so "a/b c" becomes
// "a%2Fb%20c". The loop takes unsigned char because isalnum is undefined for negative values,
// which bytes of UTF-8 text could otherwise be.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Gives the verb the form used in error texts: "GET" becomes "Get".
std::string method_word(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using Query = std::vector<std::pair<std::string, std::string>>;

std::string encode_query(const Query& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    // The first pair gets "?" and later ones "&": limit=5 and continue=a= give
    // "?limit=5&continue=a%3D". An empty query adds nothing to the URL.
    out += out.empty() ? "?" : "&";
    out += percent_encode(key) + "=" + percent_encode(value);
  }
  return out;
}

struct Credentials {
  std::string bearer;
  std::string cert_pem;
  std::string key_pem;
  // Tells request that a 401 may be cured by running the plugin again; other credentials have no
  // such second try.
  bool from_exec = false;
};

struct Response {
  long code = 0;
  std::string body;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names

  // Gives the first value when a header was repeated and "" when it is absent. The name must be
  // passed in lower case, as collect_header stores it.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() || it->second.empty() ? "" : it->second.front();
  }
};

// Where a response body goes: a successful list answer into the item stream as it arrives, any
// other answer into the response (for the error it may hold).
struct BodyTarget {
  CURL* handle = nullptr;
  Response* response = nullptr;
  ListItemStream* stream = nullptr;
  bool decided = false;
  bool streaming = false;
  std::exception_ptr error;
};

// libcurl calls this for each piece of body. The status code is known by the first piece, so the
// destination is chosen once: the stream for a 2xx answer when there is one, otherwise the
// response. A 401 or 500 body therefore never reaches the list decoder.
size_t route_body(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<BodyTarget*>(user);
  size_t n = size * count;
  if (!target->decided) {
    long code = 0;
    curl_easy_getinfo(target->handle, CURLINFO_RESPONSE_CODE, &code);
    target->streaming = target->stream != nullptr && code >= 200 && code <= 299;
    target->decided = true;
  }
  if (!target->streaming) {
    target->response->body.append(data, n);
    return n;
  }
  try {
    target->stream->feed(std::string_view(data, n));
  } catch (...) {
    // Ends the transfer; the error is rethrown once curl has returned.
    target->error = std::current_exception();
    // Taking fewer bytes than offered makes libcurl fail the transfer. The exception must not
    // leave the callback, because it would unwind through C code.
    return 0;
  }
  return n;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // a new response (after 100-continue or a redirect)
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Header names are case-insensitive, and HTTP/2 sends them in lower case, so one spelling
    // serves both versions.
    std::string name = lower(line.substr(0, colon));
    response->headers[name].push_back(std::string(base::trim_space(line.substr(colon + 1))));
  }
  return size * count;
}

// Supplies the words for trace lines, since HTTP/2 answers carry no reason phrase. A code not
// listed gives an empty text.
std::string reason_phrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The text of a Warning header value: `299 - "text"` gives the quoted text with its backslash
// escapes undone; a value without a quoted text is shown whole.
std::string warning_text(std::string_view value) {
  const size_t open = value.find('"');
  if (open == std::string_view::npos) return std::string(value);
  std::string text;
  // A backslash makes the next character literal, so a quote after it does not end the text: "say
  // \"hi\"" yields say "hi".
  for (size_t i = open + 1; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      text += value[++i];
    } else if (value[i] == '"') {
      return text;
    } else {
      text += value[i];
    }
  }
  return std::string(value);  // the quote never closes
}

// The error for a failed response: the server's Status when it sent one.
base::Error response_error(const Response& response) {
  json body;
  try {
    body = parse_json(response.body);
  } catch (const base::Error&) {
    body = nullptr;
  }
  if (body.is_object() && body.value("kind", "") == "Status") {
    // A Status whose code is missing, not an integer or 0 gets the HTTP code instead, so the error
    // still carries a usable number.
    if (!body.contains("code") || !body["code"].is_number_integer() || body["code"] == 0) {
      body["code"] = response.code;
    }
    return error_from_status(body);
  }
  // The answer held no Status, so a minimal one is made from the code. With no message set,
  // error_from_status picks its usual text.
  json status = {{"code", response.code}};
  std::string text = std::string(base::trim_space(response.body));
  if (response.code >= 500 && !text.empty()) {
    // A proxy may answer with a whole page, so the quoted text is cut to 512 bytes and marked with
    // dots.
    if (text.size() > 512) text = text.substr(0, 512) + "...";
    status["message"] = fmt::format(
        "an error on the server (\"{}\") has prevented the request from succeeding", text);
  }
  return error_from_status(status);
}

// Retry-After in seconds (only the delta form is honoured; a date counts as 1 second).
std::optional<int> retry_after(const Response& response) {
  std::string value = response.header("retry-after");
  if (value.empty()) return std::nullopt;
  int seconds = 0;
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 1;
    // The cap of 3600 is applied at each digit, which also keeps the int from overflowing: "99999"
    // runs 9, 99, 999, 3600, 3600.
    seconds = std::min(seconds * 10 + (c - '0'), 3600);
  }
  return seconds;
}

// Why a transfer was ended before curl finished it.
enum class Cut { none, stopped, stalled };

// Bytes moved so far either way, headers included: what counts as progress.
curl_off_t bytes_moved(CURL* h) {
  // The two size counters cover body bytes, so the header size is added; without it a server still
  // sending headers would look stalled.
  curl_off_t down = 0;
  curl_off_t up = 0;
  long headers = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headers);
  return down + up + headers;
}

// Runs the transfer on `h` through `multi` until curl is done with it, `stop` is requested or no
// byte has moved for `stall_limit`. Returns curl's result (CURLE_OK when cut).
CURLcode perform(CURL* h, CURLM* multi, const std::stop_token& stop, Clock::duration stall_limit,
                 Cut& cut) {
  cut = Cut::none;
  if (CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK) return CURLE_FAILED_INIT;
  // The stop may be requested on another thread while this one sleeps in curl_multi_poll, and
  // curl_multi_wakeup may be called from there. The callback's destructor waits for a running
  // call, so multi is not used after this function returns.
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  curl_off_t seen = 0;
  Clock::time_point last_progress = Clock::now();
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    // The message queue is where a multi handle reports a transfer's result; curl_multi_perform
    // itself returns only errors of the multi handle.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        done = true;
      }
    }
    // Comes before the stop and stall tests, so a transfer that finished in this round keeps its
    // result even if a stop came at the same moment.
    if (done || running == 0) break;
    if (stop.stop_requested()) {
      cut = Cut::stopped;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (curl_off_t moved = bytes_moved(h); moved != seen) {
      seen = moved;
      // Any change restarts the stall clock, so a slow transfer may go on for long as long as
      // bytes keep moving.
      last_progress = now;
    } else if (now - last_progress >= stall_limit) {
      cut = Cut::stalled;
      break;
    }
    auto until_stall =
        std::chrono::duration_cast<std::chrono::milliseconds>(last_progress + stall_limit - now);
    // The added millisecond makes up for the cast's rounding down, so the poll does not wake just
    // short of the limit and spin. With 250 ms left the wait is 251 ms; with 17 s left it is cut
    // to 1000 ms.
    int wait_ms = static_cast<int>(std::clamp<std::int64_t>(until_stall.count() + 1, 1, 1000));
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(multi, h);  // a cut transfer's connection is closed
  return result;
}

// The error of a transfer that was cut: stopped by the caller, or stalled.
base::Error cut_error(Cut cut, std::string_view method, const std::string& shown,
                      Clock::duration stall_limit) {
  if (cut == Cut::stopped) {
    // The text uses the display URL, and the tag lets callers tell a cancelled request from a
    // timed-out one without reading the words.
    base::Error e(fmt::format("{} \"{}\": request canceled", method_word(method), shown));
    e.with_tag("Canceled");
    return e;
  }
  base::Error e(fmt::format("{} \"{}\": the server sent nothing for {}", method_word(method), shown,
                            base::go_duration(stall_limit)));
  e.with_tag("Timeout");
  return e;
}

// Shared by a client and the resource handles it gives out.
class Transport {
 public:
  // bucket_ reads the member config_, not the moved-from parameter. This relies on config_ being
  // declared before bucket_, since members are initialised in that order.
  explicit Transport(RestConfig config)
      : config_(std::move(config)),
        bucket_(effective_rate_limits(config_).first, effective_rate_limits(config_).second) {
    ensure_curl();
    if (config_.host.empty()) throw base::Error("host must be a URL or a host:port pair");
    // A bare "host:6443" is taken as https. Trailing slashes are cut next, so that joining a path
    // that begins with a slash does not double it.
    if (config_.host.find("://") == std::string::npos) config_.host = "https://" + config_.host;
    while (config_.host.size() > 1 && config_.host.back() == '/') config_.host.pop_back();
    // A copy: config_.host is cut down to scheme and authority below while this is still read.
    const std::string host = config_.host;
    if (!host.starts_with("https://") && !host.starts_with("http://")) {
      throw base::errorf("host must be a URL or a host:port pair: \"{}\"", config_.host);
    }
    size_t scheme_end = host.find("://") + 3;
    size_t path_start = host.find('/', scheme_end);
    authority_ = host.substr(scheme_end, path_start - scheme_end);
    if (path_start != std::string::npos) {
      prefix_ = host.substr(path_start);
      config_.host = host.substr(0, path_start);
    }
    prefix_ += config_.api_path;
    scheme_ = host.substr(0, scheme_end);
    if (authority_.empty())
      throw base::errorf("host must be a URL or a host:port pair: \"{}\"", config_.host);

    if (!config_.ca_data.empty() || !config_.ca_file.empty()) {
      if (config_.insecure) {
        throw base::Error(
            "specifying a root certificates file with the insecure flag is not allowed");
      }
    }
    // Inline data wins over a file. The files are read here, at construction, so a certificate
    // replaced on disk later is not noticed by this Transport.
    if (config_.ca_data.empty() && !config_.ca_file.empty()) {
      config_.ca_data = base::read_file(config_.ca_file);
    }
    if (config_.cert_data.empty() && !config_.cert_file.empty()) {
      config_.cert_data = base::read_file(config_.cert_file);
    }
    if (config_.key_data.empty() && !config_.key_file.empty()) {
      config_.key_data = base::read_file(config_.key_file);
    }
    // The comparison is true when exactly one of the two is empty; neither or both is accepted.
    if (config_.cert_data.empty() != config_.key_data.empty()) {
      throw base::Error("tls: client certificate and key must be given together");
    }
    bool has_basic = !config_.username.empty() || !config_.password.empty();
    bool has_token = !config_.bearer_token.empty() || !config_.bearer_token_file.empty();
    if (has_basic && has_token) {
      throw base::Error("username/password or bearer token may be set, but not both");
    }
    if (config_.exec && (has_basic || has_token)) {
      // The exec plugin's credential replaces the static ones.
      config_.bearer_token.clear();
      config_.bearer_token_file.clear();
    }
    // The static token seeds the value that bearer_token falls back on when the token file cannot
    // be read.
    file_token_ = config_.bearer_token;
    std::string host_only = authority_.starts_with("[")
                                ? authority_.substr(0, authority_.find(']') + 1)
                                : authority_.substr(0, authority_.rfind(':'));
    loopback_ = host_only == "localhost" || host_only.starts_with("127.") || host_only == "[::1]";
  }

  const RestConfig& config() const { return config_; }
  std::string host() const { return config_.host; }
  TokenBucket& bucket() { return bucket_; }

  std::string url(std::string_view path, const Query& query) const {
    // With a TLS server name the request is addressed to that name and connected to the real host.
    std::string authority = authority_;
    if (!config_.tls_server_name.empty()) authority = tls_authority();
    return scheme_ + authority + prefix_ + std::string(path) + encode_query(query);
  }
  // Used for errors and traces, so they show the configured address even when the request URL
  // carries the TLS server name.
  std::string display_url(std::string_view path, const Query& query) const {
    return scheme_ + authority_ + prefix_ + std::string(path) + encode_query(query);
  }

  // refresh matters just for an exec plugin, where it passes over the cached credential. Without a
  // plugin the bearer comes from the config or its token file, and stays empty if there is none.
  Credentials credentials(bool refresh) {
    Credentials creds;
    if (config_.exec) {
      ExecCredential credential = exec_credential(*config_.exec, refresh);
      creds.bearer = credential.token;
      creds.cert_pem = credential.client_certificate_data;
      creds.key_pem = credential.client_key_data;
      creds.from_exec = true;
      return creds;
    }
    creds.bearer = bearer_token();
    return creds;
  }

  // Sets up the handle for one request; `headers` must outlive the transfer.
  void configure(CURL* h, std::string_view method, const std::string& url, const std::string* body,
                 std::string_view content_type, const Credentials& creds, curl_slist*& headers,
                 curl_slist*& connect_to, char* error_buffer, bool streaming) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // At least 1 ms, because libcurl reads 0 as a request for its own default.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(config_.connect_timeout.count(), 1)));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // Compressed streams arrive in compressor-sized lumps, so watches ask for none; nor does a
    // server on this machine, for which compressing a large list costs more than it saves.
    if (!streaming && !loopback_) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // This limit covers the whole transfer, so it would cut a healthy watch; watches rely on the
    // stall limit instead.
    if (!streaming && config_.timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
    }
    // GET is what a reset handle sends, so other verbs need naming. libcurl copies the string, so
    // the temporary may go at once.
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    if (body != nullptr) {
      // libcurl keeps this pointer and does not copy the bytes, so body must live until the
      // transfer ends. The explicit size saves it from measuring the text up to a zero byte.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // TLS.
    if (config_.insecure) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      // 2 is the value that makes libcurl require the certificate to match the host name in the
      // URL.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (!config_.ca_data.empty()) {
      // CURL_BLOB_COPY gives libcurl its own copy, so the local blob may go out of scope. The cast
      // is needed because the struct's pointer is not const.
      curl_blob blob{const_cast<char*>(config_.ca_data.data()), config_.ca_data.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // only the given authorities
    }
    // A plugin's pair replaces the configured one. Testing each half alone cannot mix them: run
    // refuses a plugin answer with one half, and the constructor refuses such a config.
    const std::string& cert = creds.cert_pem.empty() ? config_.cert_data : creds.cert_pem;
    const std::string& key = creds.key_pem.empty() ? config_.key_data : creds.key_pem;
    if (!cert.empty()) {
      curl_blob cert_blob{const_cast<char*>(cert.data()), cert.size(), CURL_BLOB_COPY};
      curl_blob key_blob{const_cast<char*>(key.data()), key.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!config_.tls_server_name.empty()) {
      connect_to = curl_slist_append(nullptr, (tls_authority() + ":" + authority_).c_str());
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
    }
    if (!config_.proxy_url.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXY, config_.proxy_url.c_str());
    } else if (loopback_) {
      // Proxies from the environment apply, but never to loopback addresses.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    // Credentials.
    if (creds.bearer.empty() && (!config_.username.empty() || !config_.password.empty())) {
      // Reached only without a bearer token, so a request does not carry two kinds of credentials.
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_USERNAME, config_.username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, config_.password.c_str());
    }
    headers = curl_slist_append(headers, "Accept: application/json");
    if (!content_type.empty()) {
      headers = curl_slist_append(headers, fmt::format("Content-Type: {}", content_type).c_str());
    }
    // A header with no value removes the one libcurl would add. Otherwise a large body could wait
    // for a "100 Continue" answer before being sent.
    headers = curl_slist_append(headers, "Expect:");
    std::string agent = config_.user_agent.empty() ? "jex-package" : config_.user_agent;
    headers = curl_slist_append(headers, ("User-Agent: " + agent).c_str());
    if (!creds.bearer.empty()) {
      headers = curl_slist_append(headers, ("Authorization: Bearer " + creds.bearer).c_str());
    }
    if (!config_.impersonate_user.empty()) {
      headers =
          curl_slist_append(headers, ("Impersonate-User: " + config_.impersonate_user).c_str());
    }
    if (!config_.tls_server_name.empty()) {
      // The URL names the TLS server, so libcurl would put that name into Host; this restores the
      // configured authority.
      headers = curl_slist_append(headers, ("Host: " + authority_).c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }

  // One request with rate limiting and one credential refresh on 401 for exec credentials. Throws
  // base::Error for transport failures and non-2xx answers; a 429 or 503 carries the server's
  // Retry-After for the retry policy (kube/retry.h), which alone decides whether to try again.
  // The request ends when the calling thread's call stop (CallStopScope) is requested, when no
  // byte moves for the configured stall time, and at the configured whole-request time-out.
  // With `stream`, a successful answer's body goes into the stream as it arrives instead of into
  // the response.
  Response request(std::string_view method, std::string_view path, const Query& query,
                   const std::string* body = nullptr, std::string_view content_type = "",
                   ListItemStream* stream = nullptr) {
    const std::string target = url(path, query);
    const std::string shown = display_url(path, query);
    const std::stop_token stop = current_call_stop();
    bool refreshed = false;  // the exec credential was renewed after a 401 once
    while (true) {
      // Taken inside the loop, so a repeat after a 401 spends a token too. False means that the
      // wait was ended by the stop.
      if (!bucket_.accept(stop)) throw cut_error(Cut::stopped, method, shown, {});
      Response response;
      // False on the first round, so a cached plugin credential is used; true after a 401, which
      // forces a new run.
      Credentials creds = credentials(refreshed);
      BodyTarget sink;
      sink.response = &response;
      sink.stream = stream;
      perform_once(method, target, shown, body, content_type, creds, sink, stop);
      report_warnings(response);
      // A second 401 falls through to the error below, so a plugin whose credentials are rejected
      // runs again at most once per request. A list stream is still unused here, because the 401
      // body went into the response, and the repeat can start it from the beginning.
      if (response.code == 401 && creds.from_exec && !refreshed) {
        refreshed = true;
        continue;
      }
      if (response.code < 200 || response.code > 299) {
        base::Error e = response_error(response);
        if (response.code == 429 || response.code == 503) {
          if (std::optional<int> wait = retry_after(response)) {
            // The wait travels on the error; nothing sleeps here.
            set_retry_after(e, std::chrono::seconds(*wait));
          }
        }
        throw e;
      }
      return response;
    }
  }

  // One transfer on the thread's handle into `sink`, with its trace line. Throws for a transfer
  // that failed or was cut; `sink.response` then holds the status code and headers.
  void perform_once(std::string_view method, const std::string& target, const std::string& shown,
                    const std::string* body, std::string_view content_type,
                    const Credentials& creds, BodyTarget& sink, const std::stop_token& stop) {
    ThreadHandle& state = thread_state();
    CURL* h = state.handle;
    // Removes the options of the thread's previous request, such as a custom verb or body, but
    // keeps its live connections for reuse.
    curl_easy_reset(h);
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    configure(h, method, target, body, content_type, creds, headers, connect_to, error_buffer,
              false);
    sink.handle = h;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, route_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, sink.response);
    const auto start = Clock::now();
    const Clock::duration stall_limit = config_.stall_timeout;
    Cut cut = Cut::none;
    CURLcode rc = perform(h, state.multi, stop, stall_limit, cut);
    // Prefers libcurl's detailed message to the general one for the code. It is copied now because
    // the buffer is local to this call.
    std::string detail = error_buffer[0] != 0 ? error_buffer : curl_easy_strerror(rc);
    // The handle outlives this frame (it keeps the connection): let it point at nothing of ours.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // Detached before the lists are freed below, since libcurl holds the pointers and does not
    // copy the lists.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Comes before the result code: when the decoder threw, libcurl reports no more than a write
    // error, and the decoder's own exception says what was wrong.
    if (sink.error) std::rethrow_exception(sink.error);
    if (cut != Cut::none || rc != CURLE_OK) {
      if (logging_enabled()) {
        log_line(fmt::format("{} {}  in {} milliseconds", method, shown, elapsed.count()));
      }
      if (cut != Cut::none) throw cut_error(cut, method, shown, stall_limit);
      base::Error e(fmt::format("{} \"{}\": {}", method_word(method), shown, detail));
      if (rc == CURLE_OPERATION_TIMEDOUT) e.with_tag("Timeout");
      throw e;
    }
    // Set after a completed transfer, whatever the status. request judges the code, so a 404 is
    // not a failure at this level.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &sink.response->code);
    if (logging_enabled()) {
      log_line(fmt::format("{} {} {} {} in {} milliseconds", method, shown, sink.response->code,
                           reason_phrase(sink.response->code), elapsed.count()));
    }
  }

  // A request answered with one object; `what` names the object for the error when the answer is
  // anything else ("a PackageInstall"). Only a DELETE may answer with nothing.
  json request_json(std::string_view method, std::string_view path, const Query& query,
                    std::string_view what, const json* body = nullptr,
                    std::string_view content_type = "application/json") {
    // Declared here because libcurl reads the bytes in place during the request. An absent body
    // also sends no Content-Type.
    std::string text;
    if (body != nullptr) text = body->dump();
    Response response = request(method, path, query, body != nullptr ? &text : nullptr,
                                body != nullptr ? content_type : std::string_view());
    // Opened after the request, so the "decoding response" wrap is added to unreadable answers
    // while transport and status errors pass unchanged.
    try {
      if (response.body.empty()) {
        if (method == "DELETE") return json::object();
        throw base::errorf("expected {}, got an empty answer", what);
      }
      json doc = parse_json(response.body);
      expect_object(doc, what);
      return doc;
    } catch (const base::Error& e) {
      throw base::wrap(e, "decoding response of {} {}: {}", method, display_url(path, query));
    }
  }

  // A list request whose items go to `fn` as they are decoded; returns the list without items.
  // The answer must be a list object of `gvr` (named in errors) with an array of objects as its
  // items.
  json request_list(std::string_view path, const Query& query, const GroupVersionResource& gvr,
                    const std::function<void(json&& item)>& fn) {
    // Items reach fn while the transfer runs, so fn may already have seen some when an error is
    // thrown. Callers that need all or nothing must hold the items back themselves.
    ListAnswer answer(fn, list_kind_text(gvr));
    try {
      request("GET", path, query, nullptr, "", &answer.stream());
      return answer.finish();
    } catch (const base::Error& e) {
      // Transport and status errors leave as they are. Just an answer that the decoder refused
      // gets the wrap naming the request.
      if (!answer.refused()) throw;
      throw base::wrap(e, "decoding response of GET {}: {}", display_url(path, query));
    }
  }

  // A list request answered with its body as it came (kube::ListBody); a body that is not a
  // list is its decoder's to refuse.
  ListBody request_list_body(std::string_view path, const Query& query) {
    Response response = request("GET", path, query);
    return {.text = std::move(response.body), .request = "GET " + display_url(path, query)};
  }

  void report_warnings(const Response& response) {
    if (config_.discard_warnings) return;
    // Stored names are in lower case, and repeated Warning headers are kept as separate values, so
    // each gets its own log line. Error answers are covered too, because this runs before the
    // status is judged.
    auto it = response.headers.find("warning");
    if (it == response.headers.end()) return;
    for (const std::string& value : it->second) {
      logging::default_logger().warning(warning_text(value));
    }
  }

 private:
  std::string tls_authority() const {
    size_t colon = authority_.rfind(':');
    // A closing bracket after the last colon means that the colon belongs to an IPv6 address:
    // "[::1]" has no port and gets the scheme's default, "[::1]:6443" keeps ":6443".
    bool has_port = colon != std::string::npos && authority_.find(']', colon) == std::string::npos;
    std::string port =
        has_port ? authority_.substr(colon) : (scheme_ == "https://" ? ":443" : ":80");
    return config_.tls_server_name + port;
  }

  std::string bearer_token() {
    if (config_.bearer_token_file.empty()) return config_.bearer_token;
    std::lock_guard lock(token_mutex_);
    auto now = Clock::now();
    // The file is read again after a minute, so a rotated token is picked up without a new client.
    // An empty token does not count as fresh and leads to another read.
    if (!file_token_.empty() && now - token_read_ < std::chrono::minutes(1)) return file_token_;
    try {
      std::string token = std::string(base::trim_space(base::read_file(config_.bearer_token_file)));
      // An empty file, perhaps caught in the middle of a rewrite, does not replace a token that is
      // already known.
      if (!token.empty()) file_token_ = std::move(token);
      token_read_ = now;
    } catch (const base::Error& e) {
      // With an earlier token at hand a read error is passed over and that token is used.
      // token_read_ stays unchanged, so the next call tries the file again.
      if (file_token_.empty()) throw;
    }
    return file_token_;
  }

  RestConfig config_;
  TokenBucket bucket_;
  std::string scheme_;
  std::string authority_;
  std::string prefix_;
  bool loopback_ = false;
  // Guards file_token_ and token_read_, since handles on several threads share one Transport.
  std::mutex token_mutex_;
  std::string file_token_;
  Clock::time_point token_read_{};
};

// A watch stream on a handle of its own, run by a thread that pushes decoded events into a queue.
class HttpWatch : public Watch {
 public:
  // Starts the stream and returns once a 200 answer's headers have arrived, so a refused watch
  // throws here and not from next(). Until then the calling thread waits on ready_ while the loop
  // thread drives curl.
  HttpWatch(std::shared_ptr<Transport> transport, std::string path, Query query)
      : transport_(std::move(transport)) {
    shown_ = transport_->display_url(path, query);
    url_ = transport_->url(path, query);
    stall_limit_ = stall_limit(transport_->config(), query);
    const std::stop_token stop = current_call_stop();
    if (!transport_->bucket().accept(stop)) throw cut_error(Cut::stopped, "GET", shown_, {});
    creds_ = transport_->credentials(false);
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    error_buffer_[0] = 0;
    // The last argument marks a stream: no compression, which would hold events back, and no limit
    // on the whole transfer.
    transport_->configure(easy_, "GET", url_, nullptr, "", creds_, headers_, connect_to_,
                          error_buffer_, true);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpWatch::on_data);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpWatch::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_multi_add_handle(multi_, easy_);
    started_ = Clock::now();
    // Started after the handle is fully set up, because from here on the loop thread drives it.
    thread_ = std::jthread([this] { loop(); });

    // A server that accepts but never answers must not hold the caller (an informer being
    // stopped) forever, nor past its stop request. The callback runs at once when the stop is
    // already requested, so it is registered before the lock is taken.
    std::stop_callback wake(stop, [this] {
      std::lock_guard woken(mutex_);
      ready_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // The configured request time-out bounds the wait for headers; if it is 0 the stall time does,
    // so the wait has an end.
    auto header_wait = transport_->config().timeout.count() > 0
                           ? transport_->config().timeout
                           : transport_->config().stall_timeout;
    ready_.wait_for(lock, header_wait,
                    [&] { return headers_done_ || ended_ || stop.stop_requested(); });
    if (!headers_done_ && !ended_) {
      // shutdown joins the loop thread, and that thread takes mutex_ before it ends. Joining with
      // the lock held would hang both.
      lock.unlock();
      shutdown();
      if (stop.stop_requested()) throw cut_error(Cut::stopped, "GET", shown_, {});
      base::Error timeout(
          fmt::format("Get \"{}\": timed out waiting for the watch to start", shown_));
      timeout.with_tag("Timeout");
      throw timeout;
    }
    if (logging_enabled()) {
      log_line(fmt::format(
          "GET {} {} {} in {} milliseconds", shown_, code_, reason_phrase(code_),
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count()));
    }
    // From here on the consumer reads through next(). Events may already be queued, because the
    // loop thread did not wait for this check.
    if (code_ == 200 && headers_done_) return;
    // Failed: wait for the whole error body, then report it.
    ready_.wait(lock, [&] { return ended_; });
    lock.unlock();
    std::optional<base::Error> error;
    // Code 0 means that no status line arrived, so the transfer's own reason is reported. The
    // members can be read without the lock because the loop thread writes none of them after
    // setting ended_.
    if (code_ == 0 || (code_ == 200 && end_reason_)) {
      error =
          base::Error(fmt::format("Get \"{}\": {}", shown_, end_reason_.value_or("no response")));
    } else {
      // Filling a Response lets a refused watch produce the same error texts as a refused request.
      Response response;
      response.code = code_;
      response.body = error_body_;
      error = response_error(response);
    }
    // The destructor does not run for an object whose constructor throws, so the handles have to
    // be released here.
    shutdown();
    throw *error;
  }

  ~HttpWatch() override { shutdown(); }

  // Blocks until an event comes or the stream ends. Events queued before the end are still handed
  // out, and nullopt follows once the queue is empty.
  std::optional<WatchEvent> next() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || ended_; });
    return pop();
  }

  // nullopt means either that the time ran out or that the stream is over; ended() tells which.
  std::optional<WatchEvent> next_for(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; });
    return pop();
  }

  // The flag is set before the wakeup so that the loop finds it when it looks. The lock keeps
  // shutdown from freeing multi_ during the call. This does not wait for the thread.
  void stop() override {
    stop_requested_ = true;
    std::lock_guard lock(multi_mutex_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  // False while events are waiting, so a consumer that polls this does not lose the last ones.
  bool ended() const override {
    std::lock_guard lock(mutex_);
    return ended_ && queue_.empty();
  }

  // Empty when the server closed the stream normally or the caller stopped it.
  std::optional<std::string> end_reason() const override {
    std::lock_guard lock(mutex_);
    return end_reason_;
  }

 private:
  // The caller must hold mutex_.
  std::optional<WatchEvent> pop() {
    if (queue_.empty()) return std::nullopt;
    WatchEvent event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }

  // May be called more than once: the join and the frees are guarded. The thread is joined first
  // because the loop uses easy_ and multi_ without a lock, and the lists are freed after the
  // handle that points at them.
  void shutdown() {
    stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(multi_mutex_);
    if (multi_ != nullptr) {
      curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      easy_ = nullptr;
    }
    if (headers_ != nullptr) {
      curl_slist_free_all(headers_);
      headers_ = nullptr;
    }
    if (connect_to_ != nullptr) {
      curl_slist_free_all(connect_to_);
      connect_to_ = nullptr;
    }
  }

  // How long the stream may stay silent: the server ends it after its timeoutSeconds (the real
  // server within the hour when none is asked for), so only beyond that is silence a stall.
  static Clock::duration stall_limit(const RestConfig& config, const Query& query) {
    Clock::duration quiet = std::chrono::hours(1);
    for (const auto& [key, value] : query) {
      // With timeoutSeconds at 300 and a stall time of 30 seconds the stream counts as stalled
      // after 330 seconds of silence, late enough for the server to end it first.
      if (key == "timeoutSeconds") quiet = std::chrono::seconds(std::stoll(value));
    }
    return quiet + config.stall_timeout;
  }

  // Body of the watch thread. libcurl calls on_header and on_data from inside curl_multi_perform,
  // so they run on this thread too, and mutex_ must not be held around that call.
  void loop() {
    int running = 1;
    std::optional<std::string> reason;
    bool stalled = false;
    curl_off_t seen = 0;
    Clock::time_point last_progress = Clock::now();
    // Besides the caller, parse_line sets this flag when an event cannot be decoded.
    while (!stop_requested_) {
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK || running == 0) break;
      const Clock::time_point now = Clock::now();
      if (curl_off_t moved = bytes_moved(easy_); moved != seen) {
        seen = moved;
        last_progress = now;
      } else if (now - last_progress >= stall_limit_) {
        reason = fmt::format("the server sent nothing for {}", base::go_duration(stall_limit_));
        stalled = true;
        break;
      }
      // Returns early on socket activity or a wakeup. The 500 ms bound makes the stop and stall
      // tests run even when nothing happens.
      curl_multi_poll(multi_, nullptr, 0, 500, nullptr);
    }
    // After a stop or a stall the end is already explained, so curl's result is not consulted.
    if (!stop_requested_ && !stalled) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
          reason = error_buffer_[0] != 0 ? std::string(error_buffer_)
                                         : std::string(curl_easy_strerror(msg->data.result));
        }
      }
    }
    // Held to the end, so a waiting reader sees the last event, the reason and ended_ appear
    // together. A last line without a newline is still parsed, as the server may close right after
    // it.
    std::lock_guard lock(mutex_);
    // What a stalled stream left unfinished is no event.
    if (!line_.empty() && code_ == 200 && !stop_requested_ && !stalled) parse_line(line_);
    // The first reason stays. When on_data gives up on an oversized event, curl then reports a
    // mere write error, which must not replace the clearer text.
    if (reason && !end_reason_) end_reason_ = reason;
    ended_ = true;
    ready_.notify_all();
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpWatch*>(user);
    std::string_view line(data, size * count);
    std::lock_guard lock(self->mutex_);
    // The three characters after the first space are the code: "HTTP/1.1 200 OK" gives 200. A
    // later status line overwrites that of an interim answer.
    if (line.starts_with("HTTP/")) {
      size_t space = line.find(' ');
      if (space != std::string_view::npos)
        self->code_ = std::atol(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      // A blank line ends a header block. One that closes an interim 1xx answer is passed over,
      // since the real headers are still to come.
      if (self->code_ >= 200) {
        self->headers_done_ = true;
        self->ready_.notify_all();
      }
    }
    return size * count;
  }

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpWatch*>(user);
    size_t n = size * count;
    if (self->stop_requested_) return 0;  // aborts the transfer
    std::lock_guard lock(self->mutex_);
    if (self->code_ != 200) {
      // The kept error text stops growing at about 1 MiB. The rest is dropped but reported as
      // taken, so the transfer still ends normally and the constructor can report the status.
      if (self->error_body_.size() < (1u << 20)) self->error_body_.append(data, n);
      return n;
    }
    // Chunks do not follow event borders, so text gathers here until a newline comes. If line_
    // holds "A\nB\nC", A and B are parsed, start ends at 4, and one erase leaves "C" for the next
    // chunk.
    self->line_.append(data, n);
    size_t start = 0;
    while (true) {
      size_t nl = self->line_.find('\n', start);
      if (nl == std::string::npos) break;
      self->parse_line(std::string_view(self->line_).substr(start, nl - start));
      start = nl + 1;
    }
    self->line_.erase(0, start);
    // Measured after the complete lines are gone, so the limit applies to a single unfinished
    // event and not to a busy stream.
    if (self->line_.size() > (64u << 20)) {
      self->end_reason_ = "watch event larger than 64 MiB";
      return 0;
    }
    return n;
  }

  // Called with mutex_ held.
  void parse_line(std::string_view line) {
    std::string text = std::string(base::trim_space(line));
    if (text.empty()) return;
    try {
      json doc = parse_json(text);
      expect_object(doc, "a watch event");
      WatchEvent event;
      // The type is not examined: an ERROR event is queued like the others, and its object is left
      // to the consumer.
      event.type = doc.value("type", "");
      event.object = doc.value("object", json());
      expect_object(event.object, "an object in the watch event");
      queue_.push_back(std::move(event));
      ready_.notify_all();
    } catch (const std::exception& e) {
      // Catches every standard exception because this usually runs inside a libcurl callback,
      // which must not be left by one. The flag then ends the stream, while events queued earlier
      // can still be read.
      end_reason_ = fmt::format("decoding watch event: {}", e.what());
      stop_requested_ = true;
    }
  }

  std::shared_ptr<Transport> transport_;
  std::string url_;
  std::string shown_;
  Credentials creds_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  // Guards the life of multi_ between stop() and shutdown(). It is separate from mutex_, so stop()
  // need not wait for events being parsed.
  std::mutex multi_mutex_;
  curl_slist* headers_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  // libcurl writes here during the transfer, so it is a member and lives as long as easy_.
  char error_buffer_[CURL_ERROR_SIZE];
  Clock::time_point started_;
  Clock::duration stall_limit_{};

  // Guards the queue, the text buffers, the code and the end state, which the loop thread writes
  // and callers read. ready_ is signalled when they change in a way a waiter cares about.
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WatchEvent> queue_;
  std::string line_;
  std::string error_body_;
  long code_ = 0;
  bool headers_done_ = false;
  bool ended_ = false;
  std::optional<std::string> end_reason_;
  // Atomic because the loop and on_data read it without taking mutex_.
  std::atomic<bool> stop_requested_{false};
  std::jthread thread_;
};

// Names become one path segment. percent_encode leaves dots alone and libcurl folds "." and ".."
// in paths, so such a name would address something else; an empty one would point at the
// collection.
void check_name(std::string_view name) {
  if (name.empty()) throw base::Error("resource name may not be empty");
  if (name == "." || name == "..") {
    throw base::errorf("invalid resource name \"{}\": [may not be '{}']", name, name);
  }
  if (name.find('/') != std::string_view::npos) {
    throw base::errorf("invalid resource name \"{}\": [may not contain '/']", name);
  }
  if (name.find('%') != std::string_view::npos) {
    throw base::errorf("invalid resource name \"{}\": [may not contain '%']", name);
  }
}

void add_common(Query& query, const CreateOptions& options) {
  if (options.dry_run) query.emplace_back("dryRun", "All");
  if (!options.field_manager.empty()) query.emplace_back("fieldManager", options.field_manager);
}

// Leaves out options that are not set, so the server's defaults apply. Plain lists and watches
// share it; watch adds its own parameter and, if wanted, bookmarks.
Query list_query(const ListOptions& options, bool watch) {
  Query query;
  if (watch) query.emplace_back("watch", "true");
  if (!options.label_selector.empty()) query.emplace_back("labelSelector", options.label_selector);
  if (!options.field_selector.empty()) query.emplace_back("fieldSelector", options.field_selector);
  if (!options.resource_version.empty()) {
    query.emplace_back("resourceVersion", options.resource_version);
  }
  if (options.timeout_seconds) {
    query.emplace_back("timeoutSeconds", std::to_string(*options.timeout_seconds));
  }
  if (options.limit > 0) query.emplace_back("limit", std::to_string(options.limit));
  if (!options.continue_token.empty()) query.emplace_back("continue", options.continue_token);
  if (watch && options.allow_watch_bookmarks) query.emplace_back("allowWatchBookmarks", "true");
  return query;
}

class HttpResource : public ResourceInterface {
 public:
  HttpResource(std::shared_ptr<Transport> transport, GroupVersionResource gvr, std::string ns)
      : transport_(std::move(transport)), gvr_(std::move(gvr)), namespace_(std::move(ns)) {
    // The core group lives under /api and named groups under /apis: v1 pods in namespace dev give
    // /api/v1/namespaces/dev/pods, and apps v1 deployments with no namespace give
    // /apis/apps/v1/deployments.
    base_ =
        gvr_.group.empty() ? "/api/" + gvr_.version : "/apis/" + gvr_.group + "/" + gvr_.version;
    if (!namespace_.empty()) {
      check_name(namespace_);
      base_ += "/namespaces/" + percent_encode(namespace_);
    }
    base_ += "/" + gvr_.resource;
  }

  const GroupVersionResource& gvr() const override { return gvr_; }
  const std::string& namespace_name() const override { return namespace_; }

  Json get(std::string_view name, const GetOptions& options) override {
    check_name(name);
    Query query;
    if (!options.resource_version.empty()) {
      query.emplace_back("resourceVersion", options.resource_version);
    }
    return transport_->request_json("GET", item(name), query, object_kind_text(gvr_));
  }

  Json list(const ListOptions& options) override {
    Json items = Json::array();
    Json list = transport_->request_list(base_, list_query(options, false), gvr_,
                                         [&](Json&& item) { items.push_back(std::move(item)); });
    // The streamed list comes back without its items, so the collected ones are put in to give the
    // caller the usual shape.
    list["items"] = std::move(items);
    return list;
  }

  Json list_each(const ListOptions& options, const std::function<void(Json&& item)>& fn) override {
    return transport_->request_list(base_, list_query(options, false), gvr_, fn);
  }
  ListBody list_body(const ListOptions& options) override {
    return transport_->request_list_body(base_, list_query(options, false));
  }

  Json create(const Json& object, const CreateOptions& options) override {
    Query query;
    add_common(query, options);
    return transport_->request_json("POST", base_, query, object_kind_text(gvr_), &object);
  }

  Json update(const Json& object, const UpdateOptions& options) override {
    // The name comes from the object itself, so the path and the body cannot disagree.
    std::string name = object_name(object);
    check_name(name);
    Query query;
    add_common(query, options);
    return transport_->request_json("PUT", item(name), query, object_kind_text(gvr_), &object);
  }

  Json update_status(const Json& object, const UpdateOptions& options) override {
    std::string name = object_name(object);
    check_name(name);
    Query query;
    add_common(query, options);
    return transport_->request_json("PUT", item(name) + "/status", query, object_kind_text(gvr_),
                                    &object);
  }

  Json patch(std::string_view name, PatchType type, const Json& patch, const PatchOptions& options,
             std::string_view subresource) override {
    check_name(name);
    Query query;
    add_common(query, options);
    std::string path = item(name);
    if (!subresource.empty()) path += "/" + std::string(subresource);
    return transport_->request_json("PATCH", path, query, object_kind_text(gvr_), &patch,
                                    patch_content_type(type));
  }

  Json remove(std::string_view name, const DeleteOptions& options) override {
    check_name(name);
    // Delete options travel in the body, dry run included, and not in the query as for the other
    // writes. Absent ones are left out, so the server decides.
    Json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
    if (options.grace_period_seconds) body["gracePeriodSeconds"] = *options.grace_period_seconds;
    if (!options.propagation_policy.empty()) body["propagationPolicy"] = options.propagation_policy;
    // The server then deletes the object only if it still has this uid or resourceVersion, which
    // guards against removing a successor of the same name.
    if (options.precondition_uid || options.precondition_resource_version) {
      Json pre = Json::object();
      if (options.precondition_uid) pre["uid"] = *options.precondition_uid;
      if (options.precondition_resource_version) {
        pre["resourceVersion"] = *options.precondition_resource_version;
      }
      body["preconditions"] = pre;
    }
    if (options.dry_run) body["dryRun"] = Json::array({"All"});
    return transport_->request_json("DELETE", item(name), {},
                                    object_kind_text(gvr_) + " or a Status", &body);
  }

  std::unique_ptr<Watch> watch(const ListOptions& options) override {
    // Blocks until the server has answered, and throws if the watch is refused.
    return std::make_unique<HttpWatch>(transport_, base_, list_query(options, true));
  }

  Json create_subresource(std::string_view name, std::string_view subresource, const Json& body,
                          const CreateOptions& options) override {
    check_name(name);
    Query query;
    add_common(query, options);
    return transport_->request_json("POST", item(name) + "/" + std::string(subresource), query,
                                    "an object", &body);
  }

 private:
  std::string item(std::string_view name) const { return base_ + "/" + percent_encode(name); }

  std::shared_ptr<Transport> transport_;
  GroupVersionResource gvr_;
  std::string namespace_;
  std::string base_;
};

class HttpClient : public Client {
 public:
  // Copies the config into a Transport shared with the handles given out. They draw on one rate
  // limit and one cached file token, and a handle keeps working after the client is gone.
  explicit HttpClient(const RestConfig& config) : transport_(std::make_shared<Transport>(config)) {}

  std::shared_ptr<ResourceInterface> resource(const GroupVersionResource& gvr,
                                              std::string_view namespace_name) override {
    return std::make_shared<HttpResource>(transport_, gvr, std::string(namespace_name));
  }

  ServerVersion server_version() override {
    Json doc = transport_->request_json("GET", "/version", {}, "an object");
    ServerVersion v;
    // Fields the server leaves out become empty strings; raw keeps the full answer.
    v.major = doc.value("major", "");
    v.minor = doc.value("minor", "");
    v.git_version = doc.value("gitVersion", "");
    v.git_commit = doc.value("gitCommit", "");
    v.platform = doc.value("platform", "");
    v.raw = doc;
    return v;
  }

  Json server_groups() override {
    // The core group is served apart from the named ones, so it takes two requests, and a failure
    // of either fails the call.
    Json core = transport_->request_json("GET", "/api", {}, "an APIVersions");
    Json groups = transport_->request_json("GET", "/apis", {}, "an APIGroupList");
    Json out = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", Json::array()}};
    Json versions = Json::array();
    for (const Json& v : core.value("versions", Json::array())) {
      // For the core group the version is the whole groupVersion: "v1" gives "v1" in both fields.
      if (v.is_string()) versions.push_back({{"groupVersion", v}, {"version", v}});
    }
    if (!versions.empty()) {
      // Core goes in first, under the empty name, with its first listed version as the preferred
      // one. A server that lists no core versions gets no such entry.
      out["groups"].push_back(
          {{"name", ""}, {"versions", versions}, {"preferredVersion", versions.front()}});
    }
    for (const Json& g : groups.value("groups", Json::array())) out["groups"].push_back(g);
    return out;
  }

  Json server_resources(std::string_view group_version) override {
    // A slash tells a named group from core: "apps/v1" goes to /apis/apps/v1 and "v1" to /api/v1.
    std::string path = group_version.find('/') == std::string_view::npos
                           ? "/api/" + std::string(group_version)
                           : "/apis/" + std::string(group_version);
    return transport_->request_json("GET", path, {}, "an APIResourceList");
  }

  std::string host() const override { return transport_->host(); }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace

// Replaces the logger for the whole process; an empty one turns tracing off. It waits for a trace
// line that is being written.
void set_request_logger(RequestLogger logger) {
  std::lock_guard lock(logger_mutex());
  logger_ref() = std::move(logger);
}

std::shared_ptr<Client> new_http_client(const RestConfig& config) {
  return std::make_shared<HttpClient>(config);
}

void clear_exec_credential_cache() { clear_exec_credentials(); }

// Affects the calling thread's handle only, as other threads keep theirs. It is reopened at once
// because perform_once expects a usable handle.
void close_idle_connections() {
  ThreadHandle& state = thread_state();
  state.close();
  state.open();
}

}  // namespace kube
