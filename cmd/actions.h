// The product's command forms: the real installer, service host, dump and
// message boxes plugged into the portable command line.
#pragma once

#include "cmd/cli.h"

namespace gavo::cmd {

Actions ProductActions();

}  // namespace gavo::cmd
