// bench-app-tail-latency: how long an App status change takes from the moment the sandbox stores
// it to the moment the App tailer has printed it. A sandbox (HTTPS, in this process) holds one App;
// the tailer follows it over HTTPS as the waiting commands do; the program stores N status changes
// one after another, each adding one line to the deploy output, and for each measures from just
// before the store's write to the moment the tailer's UI receives that line. Prints the median,
// the 90th percentile and the extremes.
//
//   bench-app-tail-latency [--changes N] [--gap-ms MS]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apis/meta.h"
#include "base/error.h"
#include "kube/http_client.h"
#include "kube/typed.h"
#include "plugin/ui/writer_ui.h"
#include "sandbox/server.h"
#include "trisk/cmd/app/app_tailer.h"

namespace {

using Clock = std::chrono::steady_clock;
using kube::Json;

// Records when each "step-N" line reaches the UI.
class TimingUI : public plugin::ui::WrappingUI {
 public:
  explicit TimingUI(std::size_t n)
      : WrappingUI(std::make_shared<plugin::ui::WriterUI>(out_, out_, in_)), seen_(n + 1) {}

  void begin_line(std::string_view t) override { record(t); }
  void print_line(std::string_view t) override { record(t); }
  void end_line(std::string_view t) override { record(t); }
  void print_block(std::string_view t) override { record(t); }
  void print_error_block(std::string_view t) override { record(t); }
  void print_table(const plugin::ui::Table&) override {}

  // When line `i` arrived; waits at most `timeout`.
  std::optional<Clock::time_point> wait_for(std::size_t i, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return seen_[i].has_value(); })) return std::nullopt;
    return seen_[i];
  }

 private:
  void record(std::string_view text) {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (std::size_t pos = text.find("| step-"); pos != std::string_view::npos;
         pos = text.find("| step-", pos + 1)) {
      std::size_t i = std::stoul(std::string(text.substr(pos + 7, 8)));
      if (i < seen_.size() && !seen_[i]) seen_[i] = now;
    }
    cv_.notify_all();
  }

  std::ostringstream out_;
  std::istringstream in_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::optional<Clock::time_point>> seen_;
};

std::string stdout_lines(std::size_t upto) {
  std::string s = "started";
  for (std::size_t i = 1; i <= upto; ++i) s += fmt::format("\nstep-{}", i);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  try {
    std::size_t changes = 50;
    int gap_ms = 100;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--changes" && i + 1 < argc) {
        changes = std::stoul(argv[++i]);
      } else if (arg == "--gap-ms" && i + 1 < argc) {
        gap_ms = std::stoi(argv[++i]);
      } else {
        throw base::Error("usage: bench-app-tail-latency [--changes N] [--gap-ms MS]");
      }
    }
    dir = std::filesystem::temp_directory_path() /
          fmt::format("bench-app-tail-latency-{}", ::getpid());
    std::filesystem::create_directories(dir);
    sandbox::Options options;
    options.kubeconfig_path = (dir / "kubeconfig").string();
    options.namespace_name = "bench";
    sandbox::Server server(options);
    server.start();

    kube::RestConfig config;
    config.host = server.url();
    config.bearer_token = server.token();
    config.ca_data = server.ca_pem();
    auto client = kube::new_http_client(config);
    auto store = server.store();

    // The controller's side: the App and its status are written straight into the store.
    const std::string ns = "bench";
    auto base_time = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    Json app = store->create(kube::gvrs::kApps, ns,
                             {{"apiVersion", "plonctrl.r7mq.io/v1alpha1"},
                              {"kind", "App"},
                              {"metadata", {{"name", "web"}, {"namespace", ns}}},
                              {"spec", {{"syncPeriod", "10m0s"}}}});
    auto write_status = [&](std::size_t step) {
      app["status"] = {
          {"observedGeneration", app["metadata"].value("generation", 1)},
          {"conditions", {{{"type", "Reconciling"}, {"status", "True"}}}},
          {"deploy",
           {{"exitCode", 0},
            {"finished", false},
            {"stdout", stdout_lines(step)},
            {"startedAt", apis::Time{base_time}.rfc3339()},
            // A new update time with each change, as the controller writes it.
            {"updatedAt", apis::Time{base_time + std::chrono::seconds(step)}.rfc3339()}}}};
      app = store->update_status(kube::gvrs::kApps, ns, app);
    };
    write_status(0);

    auto ui = std::make_shared<TimingUI>(changes);
    trisk::cmd::app::AppTailer tailer(ns, "web", ui, kube::PlonCtrlClientset(client),
                                      {.IgnoreNotExists = true});
    std::string tail_error;
    std::jthread tail([&] {
      try {
        tailer.tail_app_status();
      } catch (const std::exception& e) {
        tail_error = e.what();
      }
    });
    // Let the informer list and open its watch.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<double> ms;
    for (std::size_t i = 1; i <= changes; ++i) {
      auto before = Clock::now();
      write_status(i);
      auto printed = ui->wait_for(i, std::chrono::seconds(10));
      if (!printed) throw base::errorf("change {} was not printed within 10 s", i);
      ms.push_back(std::chrono::duration<double, std::milli>(*printed - before).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    tailer.stop();
    tail.join();
    kube::close_idle_connections();
    server.stop();
    if (!tail_error.empty()) throw base::Error("tail: " + tail_error);

    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
      return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * (sorted.size() - 1)))];
    };
    double median = sorted.size() % 2 == 1
                        ? sorted[sorted.size() / 2]
                        : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    std::cout << fmt::format(
        "App status change stored -> printed by the tailer, {} changes: median {:.2f} ms, "
        "90th percentile {:.2f} ms, min {:.2f} ms, max {:.2f} ms\n",
        sorted.size(), median, at(0.9), sorted.front(), sorted.back());
    std::filesystem::remove_all(dir);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    if (!dir.empty()) std::filesystem::remove_all(dir);
    return 1;
  }
}
