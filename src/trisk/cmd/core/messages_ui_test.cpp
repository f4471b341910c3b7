#include "trisk/cmd/core/messages_ui.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "plugin/ui/layers.h"
#include "plugin/ui/writer_ui.h"

namespace trisk::cmd::core {
namespace {

// The real chain of a command over string streams.
struct Chain {
  std::ostringstream out, err;
  std::istringstream in;
  std::shared_ptr<plugin::ui::ConfUI> ui =
      std::make_shared<plugin::ui::ConfUI>(std::make_shared<plugin::ui::PaddingUI>(
          std::make_shared<plugin::ui::WriterUI>(out, err, in)));
};

// A wait's section messages on one thread and a tailer's log lines with details on another, as
// `installed delete` prints them: every log line is followed by its own details, nothing is cut,
// and the output is what the same sequence printed from one thread gives.
TEST(MessagesUIThreads, SectionsAndLogLinesFromTwoThreads) {
  constexpr int kEach = 500;
  const Clock::time_point now = Clock::now();
  const auto clock = [now] { return now; };
  const std::string stamp = base::format_clock(now) + ": ";
  const std::string details = "\t    | first\n\t    | second";

  Chain c;
  {
    StatusLoggingUI status(c.ui, clock);
    std::jthread tailer([&] {
      for (int i = 0; i < kEach; ++i) {
        status.print_log_line("Deploying " + std::to_string(i), "first\nsecond", false, now);
      }
    });
    DedupingMessagesUI sections(std::make_shared<PlainMessagesUI>(c.ui, clock), clock);
    for (int i = 0; i < kEach; ++i) {
      sections.notify_section("Waiting " + std::to_string(i));
      sections.notify_section("Waiting " + std::to_string(i));  // dropped as a repeat
    }
  }

  std::vector<std::string> lines;
  std::istringstream printed(c.out.str());
  for (std::string line; std::getline(printed, line);) lines.push_back(line);
  // The pieces in the order they came out: a section, or a log line's index.
  std::vector<std::pair<bool, int>> pieces;
  int next_section = 0, next_log = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == stamp + "Waiting " + std::to_string(next_section)) {
      pieces.emplace_back(true, next_section++);
    } else if (lines[i] == stamp + "Deploying " + std::to_string(next_log) + " ") {
      ASSERT_LT(i + 2, lines.size());
      ASSERT_EQ(lines[i + 1] + "\n" + lines[i + 2], details) << "after line " << i;
      pieces.emplace_back(false, next_log++);
      i += 2;
    } else {
      FAIL() << "cut or out of order at line " << i << ": '" << lines[i] << "'";
    }
  }
  EXPECT_EQ(next_section, kEach);
  EXPECT_EQ(next_log, kEach);

  Chain replay;
  StatusLoggingUI status(replay.ui, clock);
  PlainMessagesUI sections(replay.ui, clock);
  for (const auto& [section, i] : pieces) {
    if (section) {
      sections.notify_section("Waiting " + std::to_string(i));
    } else {
      status.print_log_line("Deploying " + std::to_string(i), "first\nsecond", false, now);
    }
  }
  EXPECT_EQ(c.out.str(), replay.out.str());
}

// Messages printed as a group stay together while another thread prints.
TEST(MessagesUIThreads, NotifiedGroupStaysTogether) {
  constexpr int kGroups = 300, kOthers = 3000;
  const Clock::time_point now = Clock::now();
  const auto clock = [now] { return now; };
  const std::string stamp = base::format_clock(now) + ": ";
  std::vector<std::string> group;
  for (int i = 0; i < 20; ++i) group.push_back("message " + std::to_string(i));

  Chain c;
  {
    PlainMessagesUI messages(c.ui, clock);
    std::jthread other([&] {
      for (int i = 0; i < kOthers; ++i) c.ui->print_line("other");
    });
    for (int i = 0; i < kGroups; ++i) messages.notify(group);
  }
  std::vector<std::string> lines;
  std::istringstream printed(c.out.str());
  for (std::string line; std::getline(printed, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  int groups = 0, others = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "other") {
      ++others;
      continue;
    }
    for (size_t k = 0; k < group.size(); ++k) {
      ASSERT_LT(i + k, lines.size());
      ASSERT_EQ(lines[i + k], stamp + group[k]) << "group cut at line " << i + k;
    }
    ++groups;
    i += group.size() - 1;
  }
  EXPECT_EQ(groups, kGroups);
  EXPECT_EQ(others, kOthers);
}

}  // namespace
}  // namespace trisk::cmd::core
