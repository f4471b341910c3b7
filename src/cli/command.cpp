#include "cli/command.h"
#include "cli/completion.h"
#include "cli/docs.h"
