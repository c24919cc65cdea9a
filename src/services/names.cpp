#include "services/names.h"

#include "conf/name.h"

namespace gavo::services {

Result<std::string> ServiceNameOfZum(std::string_view name) {
  // The name becomes part of a service name and of registry keys; anything
  // outside the configuration-name rules is refused before it gets there.
  if (!conf::ZumNameIsValid(std::string(name)))
    return Fail(gavo::Error::Msg("Zum name is not valid"));
  std::string service(kServiceNamePrefix);
  service += name;
  return service;
}

}  // namespace gavo::services
