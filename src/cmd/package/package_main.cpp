// jex-package: the `package` plugin of jex.
#include "cmd/package/adapter.h"

int main(int argc, char** argv) {
  cli::Args args(argv + 1, argv + argc);
  return cmd::package::run_main(cmd::package::descriptor(), args);
}
