/*
 * Passes the command line to the shared test entry point and returns its result.
 */
#include "runtime/ipc/test_support.h"

int main(int argc, char** argv) {
  return quiltra::runtime::testing::child_role_or_test_main(argc, argv);
}
