/*
 * Drives one logger through its levels, a prefix and a traced operation, then matches everything
 * written to standard output against a single pattern.
 */
#include "trisk/cmd/core/ui_logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "plugin/ui/writer_ui.h"

namespace trisk::cmd::core {
namespace {

TEST(UILogger, Lines) {
  std::ostringstream out, err;
  std::istringstream in;
  auto ui = std::make_shared<plugin::ui::WriterUI>(out, err, in);
  UILogger logger(ui);
  // Debug is still off, so this line must leave no trace in the output.
  logger.debug("hidden {}", 1);
  logger.info("count={}", 3);
  logger.set_debug(true);
  // The new logger copies the debug setting, so `set_debug` has to come first for the traced lines
  // to appear.
  UILogger prefixed = logger.new_prefixed("fetch");
  prefixed.error("failed: {}", "x");
  UIFuncLogger fn = prefixed.debug_func("Step");
  fn.finish();
  const std::string t = "[0-9]{2}:[0-9]{2}:[0-9]{2}[AP]M: ";
  const std::regex want(t + "info: count=3\n" + t + "error: fetch: failed: x\n" + t +
                        "debug: fetch: Step: start\n" + t + "debug: fetch: Step: end \\(.+\\)\n");
  EXPECT_TRUE(std::regex_match(out.str(), want)) << out.str();
}

}  // namespace
}  // namespace trisk::cmd::core
