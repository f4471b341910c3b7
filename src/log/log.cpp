/*
 * Turns a logging call into one line of text and sends it to up to three places: an audit file, a
 * log file and the terminal. Logger::print is where the level methods meet; it gathers the
 * key/value pairs, has flatten render them and hands header and body to the process-wide Writer.
 * The Writer tests each destination separately, so a line hidden from the terminal can still reach
 * a file. Loggers share their threshold through a pointer, while the file limit is a global that
 * set_verbosity can raise. The default logger is built during static initialization.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>

#include "base/env.h"
#include "base/text.h"

namespace logging {

namespace {

// Process-wide limit for the log file; only ever raised.
std::int32_t g_file_verbosity_limit = 4;

// std::exit does not unwind the stack, so destructors of the callers' locals do not run; a caller
// must release what it holds first, as append_to_file does with its descriptor.
[[noreturn]] void fail_and_exit(std::ostream& err, const std::string& text) {
  err << text << '\n';
  err.flush();
  std::cout.flush();
  std::exit(1);
}

// Creates `dir` and any missing parents with owner-only permissions.
bool make_dirs(const std::string& dir) {
  // A log path without a slash arrives here as an empty directory, meaning the current one, which
  // needs no creating.
  if (dir.empty()) return true;
  struct stat st {};
  // An existing path settles the answer: a directory, or a link to one, is accepted and a plain
  // file is refused.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = dir.find_last_of('/');
  // Parents come first because mkdir makes one level only. For "/a/b/c" with just "/a" present,
  // the recursion makes "/a/b" and then this call makes "c". The test for slash > 0 stops at the
  // root.
  if (slash != std::string::npos && slash > 0) {
    if (!make_dirs(dir.substr(0, slash))) return false;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Lost a race with another creator: fine as long as it is a directory now.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens and closes the file for every line, so a file that was moved or deleted between lines is
// created again by the next one.
void append_to_file(const std::string& path, std::string_view text, std::ostream& err) {
  std::string dir;
  if (auto slash = path.find_last_of('/'); slash != std::string::npos) {
    // For "/x.log" the slash is at index 0 and substr would give an empty name, so the root is
    // named explicitly.
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  if (!make_dirs(dir)) fail_and_exit(err, "Unable to create log directory: " + dir);
  // O_APPEND puts every write at the current end of the file, also when another process appends to
  // it. Mode 0600 takes effect only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail_and_exit(err, fmt::format("open {}: {}", path, base::errno_text(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      // close may change errno, so the write error is saved before it.
      int saved = errno;
      ::close(fd);
      fail_and_exit(err, fmt::format("write {}: {}", path, base::errno_text(saved)));
    }
    // A write may take fewer bytes than asked; the loop goes on from the first unwritten one.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0)
    fail_and_exit(err, fmt::format("close {}: {}", path, base::errno_text(errno)));
}

// A short text of a value for warnings: strings bare, an error's text, other values as compact JSON
// (never throws: bytes that are not UTF-8 are replaced).
std::string warning_text(const Value& v) {
  if (v.data().is_string()) return v.data().get<std::string>();
  return v.data().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps what follows the last slash: "src/log/log.cpp" gives "log.cpp", and a name without a slash
// stays whole.
std::string base_name(std::string_view file) {
  auto slash = file.find_last_of('/');
  return std::string(slash == std::string_view::npos ? file : file.substr(slash + 1));
}

}  // namespace

std::string_view line_type_name(LineType type) {
  switch (type) {
    case LineType::Info:
      return "INFO";
    case LineType::Warn:
      return "WARN";
    case LineType::Error:
      return "ERROR";
    case LineType::Success:
      return "SUCCESS";
    case LineType::Output:
      return "OUTPUT";
  }
  // Reached only for a value outside the enumerators. With no default label, compilers can warn
  // when a new line type has no case here.
  return "";
}

std::string_view line_type_indicator(LineType type) {
  switch (type) {
    case LineType::Info:
      return "[i] ";
    case LineType::Warn:
      return "[!] ";
    case LineType::Error:
      return "[x] ";
    case LineType::Success:
      return "[ok] ";
    case LineType::Output:
      return "";
  }
  return "";
}

// Works in two passes: the first checks and sorts the pairs, the second renders them. `err` and
// `latest` point into `key_values` instead of copying, so the list must stay unchanged until the
// text is built.
std::string flatten(std::string_view prefix, const KeyValues& key_values) {
  // Checked first because the loop reads key_values[i + 1] without a further bounds test.
  if (key_values.size() % 2 != 0) {
    throw base::Error("log entry cannot have odd number off keyAndValues");
  }
  std::string message;
  const base::Error* err = nullptr;
  std::vector<std::string> order;
  std::vector<const Value*> latest;
  for (size_t i = 0; i < key_values.size(); i += 2) {
    const Value& key = key_values[i];
    const Value& value = key_values[i + 1];
    if (!key.is_string()) {
      throw base::Error("WARNING: key is not a string: " + warning_text(key));
    }
    const std::string& k = key.as_string();
    if (k == "msg") {
      if (!value.is_string()) {
        throw base::Error("WARNING: the msg value is not of type string: " + warning_text(value));
      }
      // A repeated "msg" overwrites the earlier one, which lets print put the real message last.
      message = value.as_string();
    } else if (k == "error") {
      if (!value.is_error()) {
        throw base::Error("WARNING: the error value is not of type error: " + warning_text(value));
      }
      err = &value.as_error();
    } else {
      // `order` and `latest` are parallel arrays. The pairs a=1, b=2, a=3 leave a at index 0 with
      // its value replaced, giving " a=3 b=2".
      size_t pos = 0;
      while (pos < order.size() && order[pos] != k) ++pos;
      if (pos == order.size()) {
        order.push_back(k);
        latest.push_back(&value);
      } else {
        latest[pos] = &value;
      }
    }
  }

  std::string text;
  if (!prefix.empty()) {
    text += '[';
    text += prefix;
    text += "] ";
  }
  text += message;
  if (err != nullptr) {
    if (!message.empty()) text += ": ";
    text += err->message();
  }
  for (size_t i = 0; i < order.size(); ++i) {
    std::string serialised;
    try {
      // This dump is strict, unlike the one in warning_text: a string that is not valid UTF-8
      // makes it throw.
      serialised = latest[i]->to_json().dump();
    } catch (const std::exception& e) {
      throw base::wrap(e, "Failed to marshal {}");
    }
    text += ' ';
    text += order[i];
    text += '=';
    text += serialised;
  }
  // The empty test must come first, since back() on an empty string is undefined. Text already
  // ending in a line break gets no second one.
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

std::string format_header(std::chrono::system_clock::time_point now,
                          const std::optional<std::pair<std::string, int>>& caller) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long offset = tm.tm_gmtoff;
  // Every zone at offset zero gets "Z", not just UTC itself.
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken out before the division. An offset of -12600 seconds becomes 12600, so 3
    // hours and 210 % 60 = 30 minutes, printed as "-03:30".
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset / 60) % 60);
  }
  out += ' ';
  if (caller) {
    out += fmt::format("[{}:{}] ", caller->first.empty() ? "???" : caller->first,
                       caller->first.empty() ? 1 : caller->second);
  }
  return out;
}

std::optional<std::int32_t> parse_threshold(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Signs, blanks and suffixes are refused here, so "+3", " 3" and "3x" all give nothing.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsing into 64 bits lets the range test see values too big for 32: 4294967296 is refused,
  // while 3000000000 passes and is then held at 2147483647.
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() ||
      value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  // A 32-bit unsigned value above the signed range would turn negative and silence every logger;
  // hold it at the largest threshold instead.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t threshold_from_env(std::ostream& err) {
  auto value = base::get_env(kLogLevelEnv);
  if (!value || value->empty()) return kDefaultThreshold;
  if (auto parsed = parse_threshold(*value)) return *parsed;
  err << "invalid value " << base::quote(*value) << " for " << kLogLevelEnv << '\n';
  return kDefaultThreshold;
}

// Copying the logger copies the threshold pointer, not the number, so the copy still follows later
// changes to the shared threshold.
Logger Logger::clone_with_level(std::int32_t level) const {
  Logger copy = *this;
  copy.level_ = level;
  return copy;
}

Logger Logger::with_call_depth(int depth) const {
  Logger copy = *this;
  copy.call_depth_ = depth;
  return copy;
}

// Names nest with a slash: "fetch" followed by "git" gives the prefix "fetch/git".
Logger Logger::with_name(std::string_view name) const {
  Logger copy = *this;
  if (copy.prefix_.empty()) {
    copy.prefix_ = std::string(name);
  } else {
    copy.prefix_ += '/';
    copy.prefix_ += name;
  }
  return copy;
}

Logger Logger::with_values(const KeyValues& key_values) const {
  Logger copy = *this;
  // Pairs are appended without merging or checking. flatten later settles repeated keys in favour
  // of the last one and tests the length of the combined list.
  copy.values_.insert(copy.values_.end(), key_values.begin(), key_values.end());
  return copy;
}

Logger Logger::with_show_caller(bool show) const {
  Logger copy = *this;
  copy.show_caller_ = show;
  return copy;
}

// The threshold is read afresh on each call. With a threshold of 3, level 3 is shown and level 4
// is not.
bool Logger::enabled() const { return !threshold_ || *threshold_ >= level_; }

void Logger::error(const base::Error& err, std::string_view message, const KeyValues& key_values,
                   std::source_location loc) const {
  print(message, &err, LineType::Error, key_values, loc);
}

void Logger::fatal(const base::Error& err, std::string_view message, const KeyValues& key_values,
                   std::source_location loc) const {
  print(message, &err, LineType::Error, key_values, loc);
  // The process ends even when the logger is not enabled. The flushes cover streams set by the
  // user of the Writer, which std::exit need not flush.
  writer().out().flush();
  writer().err().flush();
  std::exit(1);
}

void Logger::info(std::string_view message, const KeyValues& key_values,
                  std::source_location loc) const {
  print(message, nullptr, LineType::Info, key_values, loc);
}

void Logger::success(std::string_view message, const KeyValues& key_values,
                     std::source_location loc) const {
  print(message, nullptr, LineType::Success, key_values, loc);
}

void Logger::warning(std::string_view message, const KeyValues& key_values,
                     std::source_location loc) const {
  print(message, nullptr, LineType::Warn, key_values, loc);
}

void Logger::print(std::string_view message, const base::Error* err, LineType type,
                   const KeyValues& key_values, std::source_location loc) const {
  // The indicator becomes part of the message, so it follows the prefix: name "fetch" and message
  // "ready" give "[fetch] [i] ready" at type Info.
  std::string line_message(line_type_indicator(type));
  line_message += message;

  KeyValues all;
  all.reserve(values_.size() + key_values.size() + 4);
  // The order decides which duplicate wins in flatten: values of this call override the logger's
  // own, and the "msg" and "error" added below override both.
  all.insert(all.end(), values_.begin(), values_.end());
  all.insert(all.end(), key_values.begin(), key_values.end());
  all.emplace_back("msg");
  all.emplace_back(std::move(line_message));
  if (err != nullptr) {
    all.emplace_back("error");
    all.emplace_back(*err);
  }

  std::optional<std::pair<std::string, int>> caller;
  if (show_caller_) {
    caller.emplace(base_name(loc.file_name() ? loc.file_name() : ""), static_cast<int>(loc.line()));
  }
  std::string header = format_header(std::chrono::system_clock::now(), caller);

  std::string body;
  try {
    body = flatten(prefix_, all);
  } catch (const base::Error& e) {
    // Level 0 passes both file tests, so the warning reaches the configured files whatever this
    // logger's level; the terminal still follows enabled().
    writer().write("", e.message() + "\n", enabled(), 0, LineType::Warn);
  }
  writer().write(header, body, enabled(), level_, type);
}

void Writer::set_verbosity(std::int32_t v) {
  // The writer's own value may go down while the limit stays: 6 and then 2 leaves verbosity_ at 2
  // and the limit at 6.
  verbosity_ = v;
  if (v > g_file_verbosity_limit) g_file_verbosity_limit = v;
}

std::ostream& Writer::out() const { return stdout_ ? *stdout_ : std::cout; }
std::ostream& Writer::err() const { return stderr_ ? *stderr_ : std::cerr; }

size_t Writer::write(std::string_view header, std::string_view line, bool enabled,
                     std::int32_t level, LineType type) {
  std::string full;
  full.reserve(header.size() + line.size());
  full += header;
  full += line;
  // The files get the header whatever show_timestamp_ says, and neither test looks at `enabled` or
  // quiet_. With the limit at 4, a level 5 line goes to the audit file but not to the log file.
  if (!audit_file_.empty() && level < 9) append_to_file(audit_file_, full, err());
  if (!log_file_.empty() && level <= g_file_verbosity_limit) append_to_file(log_file_, full, err());

  // A view of `full` or `line`, not a copy; both live until the function returns.
  std::string_view terminal =
      (show_timestamp_ && type != LineType::Output) ? std::string_view(full) : line;
  if (!quiet_ && enabled) {
    std::ostream& stream = type == LineType::Output ? out() : err();
    stream.write(terminal.data(), static_cast<std::streamsize>(terminal.size()));
    stream.flush();
  }
  // The length is returned even when quiet mode or the threshold kept the text off the terminal.
  return terminal.size();
}

std::int32_t file_verbosity_limit() { return g_file_verbosity_limit; }

Writer& writer() {
  // Built on first use, so it is ready even when another static initializer asks for it.
  static Writer instance;
  return instance;
}

Logger& default_logger() {
  // The environment is read once, here; later changes to the variable have no effect. Calling
  // writer() inside this initializer completes the Writer first, so it is destroyed after the
  // logger.
  static Logger instance(std::make_shared<std::int32_t>(threshold_from_env(writer().err())));
  return instance;
}

void fatal(const base::Error& err, std::string_view message, const KeyValues& key_values,
           std::source_location loc) {
  // Passing `loc` on keeps the original call site as the caller shown, not this wrapper.
  default_logger().fatal(err, message, key_values, loc);
}

}  // namespace logging

namespace logging {
namespace {
// The default logger (and so the threshold warning) exists from start-up on, as in every run.
[[maybe_unused]] const bool g_started = (default_logger(), true);
}  // namespace
}  // namespace logging
