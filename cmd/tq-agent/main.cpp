#include <iostream>

#include "cmd/tq-agent/root.h"

int main(int argc, char** argv) {
  auto commands = tq::cli::Commands();
  return tq::cli::Execute(commands, argc, argv, std::cout, std::cerr);
}
