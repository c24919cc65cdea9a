#include "manager/eventlog.h"

namespace gavo::manager::eventlog {

// The journal already holds the service's own start and stop lines.
void Report(Event, const std::vector<std::string>&) {}

}  // namespace gavo::manager::eventlog
