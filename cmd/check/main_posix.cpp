// gavozum-check for Linux: the report on standard output, a usage or load
// error on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "check/check.h"

int main(int argc, char** argv) {
  std::string out, err;
  int code = gavo::check::RunCheck(std::vector<std::string>(argv, argv + argc), out, err,
                                   {.drop_privileges = true});
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return code;
}
