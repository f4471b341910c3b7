#pragma once
// Helpers for the App pass tests: a command runner that runs the stand-in tools for real but plays
// `plon` itself (scripted output, exit status, delay and the metadata file), so deploy outcomes can
// be chosen without a cluster.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/exec/cmd_runner.h"

namespace pkg::app::testing {

struct PlonScript {
  std::map<std::string, int> exit_codes{};  // by command ("deploy", "delete", "inspect")
  std::string deploy_stdout =
      "Changes\n\n1:02:03PM: ---- applying 1 changes [0/1 done] ----   \n1:02:03PM: create "
      "configmap/web (v1) namespace: apps\n\nSucceeded\n";
  std::string stderr_text{};
  // While deploying: the output up to the applying line is written, then the tool waits this long
  // before the rest.
  std::chrono::milliseconds deploy_delay{0};
  std::vector<std::string> namespaces{"apps"};
  bool write_meta = true;
  bool killed = false;  // the tool dies of a signal
};

class PipelineRunner : public exec::CmdRunner {
 public:
  std::optional<exec::ProcessError> run(const proc::Command& command) override {
    return run_with_cancel(command, {});
  }
  std::optional<exec::ProcessError> run_with_cancel(const proc::Command& command,
                                                    std::stop_token cancel) override {
    {
      std::lock_guard lock(mu);
      names.push_back(command.name + (command.args.empty() ? "" : " " + command.args[0]));
    }
    if (command.name != "plon") return real_.run_with_cancel(command, std::move(cancel));
    const std::string verb = command.args.empty() ? "" : command.args[0];
    {
      std::lock_guard lock(mu);
      plon_commands.push_back(command);
      if (verb == "deploy") deployed = command.stdin_data.value_or("");
    }
    auto out = [&](std::string_view s) {
      if (command.stdout_writer && !s.empty()) command.stdout_writer(s);
    };
    if (verb == "deploy") {
      const std::string& text = script.deploy_stdout;
      // Up to the line that announces applying, then the delay, then the rest.
      const auto applying = text.find(" ---- applying ");
      const auto nl = text.find('\n', applying == std::string::npos ? 0 : applying);
      out(text.substr(0, nl + 1));
      if (script.deploy_delay.count() > 0) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (cv.wait_for(lock, cancel, script.deploy_delay, [] { return false; }) ||
            cancel.stop_requested())
          return exec::ProcessError("Process was canceled");
      }
      out(text.substr(nl + 1));
      for (std::size_t i = 0; i + 1 < command.args.size(); ++i) {
        if (command.args[i] == "--app-metadata-file-output" && script.write_meta) {
          std::string meta =
              "labelKey: plon.r7mq.io/app\nlabelValue: \"42\"\nlastChange:\n"
              "  namespaces:\n";
          for (const auto& ns : script.namespaces) meta += "  - " + ns + "\n";
          meta += "usedGKs:\n- Group: \"\"\n  Kind: ConfigMap\n";
          std::ofstream(command.args[i + 1]) << meta;
        }
      }
    } else if (verb == "inspect") {
      out("Resources in app 'web.app'\n\napps  web  ConfigMap  plon  ok  -\n\n1 resources\n");
    } else if (verb == "delete") {
      out("Changes\n1:02:03PM: ---- applying 1 changes [0/1 done] ----\nSucceeded\n");
    }
    if (!script.stderr_text.empty() && command.stderr_writer)
      command.stderr_writer(script.stderr_text);
    if (script.killed) return exec::ProcessError("signal: killed");
    if (auto it = script.exit_codes.find(verb); it != script.exit_codes.end() && it->second != 0)
      return exec::ProcessError("exit status " + std::to_string(it->second), it->second);
    return std::nullopt;
  }

  int count(const std::string& name) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& c : names) n += c == name;
    return n;
  }

  PlonScript script;
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<proc::Command> plon_commands;
  std::string deployed;

 private:
  exec::PlainCmdRunner real_;
};

}  // namespace pkg::app::testing
