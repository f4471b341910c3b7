// jex-package: the `package` plugin of jex.
#include "base/timefmt.h"
#include "cmd/package/adapter.h"

int main(int argc, char** argv) {
  // Process-wide state is set before the commands start their threads.
  base::init_time_zone();
  cli::Args args(argv + 1, argv + argc);
  return cmd::package::run_main(cmd::package::descriptor(), args);
}
