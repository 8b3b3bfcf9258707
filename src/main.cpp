// pontis-remote: one executable for every role of the host side.
#include <string>
#include <vector>

#include "entry/roles.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return pontis::entry::dispatch(args);
}
