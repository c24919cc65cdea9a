// Entry point of the Linux build: the same command forms as on Windows, with
// message-box texts on standard error.
#include <string>
#include <vector>

#include "cmd/actions.h"

int main(int argc, char** argv) {
  return gavo::cmd::RunCommandLine(std::vector<std::string>(argv, argv + argc),
                                   gavo::cmd::ProductActions());
}
